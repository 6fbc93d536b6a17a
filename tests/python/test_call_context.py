"""Reading the `ctx` argument into a call context, and version strings.

No public routine of the module takes `ctx` alone yet, so these run through the `context` test
seams of the dev build.
"""

import types

import pytest

from nuvro_agents._native import context

DEFAULTS = {"agent_id": None, "tokens": 1000000, "reserved": 0, "time_ms": 3600000,
            "money_micro_usd": 1000000000, "iterations": 1000, "trace": [], "extensions": 0}
OUT_OF_RANGE = "out of range integral type conversion attempted"

cc, ver = context._test_call_context, context._test_parse_version


class Idx:
    def __init__(self, v): self.v = v
    def __index__(self): return self.v


class Flt:
    def __init__(self, v): self.v = v
    def __float__(self): return self.v


class Sub(dict):
    def __getitem__(self, k): raise AssertionError("__getitem__ consulted")
    def __missing__(self, k): raise AssertionError("__missing__ consulted")
    def get(self, k, d=None): raise AssertionError("get consulted")


# id -> (a call of `cc` (the call-context seam) or `ver` (the version seam), expected outcome).
# An outcome is a dict of context fields that differ from DEFAULTS, a tuple for a version, or
# (exception name, message) for a failure.
CASES = {
    'absent': (lambda: cc(), {}),
    'none': (lambda: cc(None), {}),
    'empty dict': (lambda: cc({}), {}),
    'a list': (lambda: cc([]), ("ValueError", "ctx must be a dict or None")),
    'a str': (lambda: cc('tokens'), ("ValueError", "ctx must be a dict or None")),
    'a mapping that is not a dict': (lambda: cc(types.MappingProxyType({'tokens': 1})),
                                    ("ValueError", "ctx must be a dict or None")),
    'every key': (lambda: cc({'agent_id': 'a1', 'tokens': 10, 'time_ms': 20, 'money_usd': 1.5, 'iterations': 3, 'trace': ['x']}),
                 {"agent_id": "a1", "tokens": 10, "time_ms": 20, "money_micro_usd": 1500000, "iterations": 3,
                   "trace": ["x"]}),
    'second of each pair wins': (lambda: cc({'token_budget': 20, 'tokens': 10, 'time_budget_ms': 2, 'time_ms': 1, 'money_budget_usd': 2, 'money_usd': 1, 'iteration_budget': 9, 'iterations': 8}),
                                {"tokens": 20, "time_ms": 2, "money_micro_usd": 2000000, "iterations": 9}),
    'second key None keeps the first': (lambda: cc({'tokens': 10, 'token_budget': None}), {"tokens": 10}),
    'every key None': (lambda: cc(dict.fromkeys(['agent_id', 'tokens', 'token_budget', 'time_ms', 'time_budget_ms', 'money_usd', 'money_budget_usd', 'iterations', 'iteration_budget', 'trace'])),
                      {}),
    'unknown keys ignored': (lambda: cc({'Tokens': 'x', 'budget': object(), 1: 2}), {}),
    'limits of the widths': (lambda: cc({'tokens': 2**32 - 1, 'time_ms': 2**64 - 1, 'iterations': 0}),
                            {"tokens": 2**32 - 1, "time_ms": 2**64 - 1, "iterations": 0}),
    'bool and __index__ are ints': (lambda: cc({'tokens': True, 'iterations': Idx(7)}),
                                   {"tokens": 1, "iterations": 7}),
    'money truncates toward zero': (lambda: cc({'money_usd': 8.2}), {"money_micro_usd": 8199999}),
    'money from an int': (lambda: cc({'money_usd': 0}), {"money_micro_usd": 0}),
    'money negative': (lambda: cc({'money_usd': -1}), {"money_micro_usd": 0}),
    'money NaN': (lambda: cc({'money_usd': float('nan')}), {"money_micro_usd": 0}),
    'money saturates': (lambda: cc({'money_usd': 1e300}), {"money_micro_usd": 2**64 - 1}),
    'money via __float__': (lambda: cc({'money_usd': Flt(0.25)}), {"money_micro_usd": 250000}),
    'trace from a tuple': (lambda: cc({'trace': ('a', 'b')}), {"trace": ["a", "b"]}),
    'tokens negative': (lambda: cc({'tokens': -1}), ("OverflowError", OUT_OF_RANGE)),
    'tokens 2**32': (lambda: cc({'tokens': 4294967296}), ("OverflowError", OUT_OF_RANGE)),
    'tokens beyond 64 bits': (lambda: cc({'tokens': 2**63}),
                             ("OverflowError", "Python int too large to convert to C long")),
    'tokens a float': (lambda: cc({'tokens': 1.5}),
                      ("TypeError", "'float' object cannot be interpreted as an integer")),
    'iterations a str': (lambda: cc({'iterations': '3'}),
                        ("TypeError", "'str' object cannot be interpreted as an integer")),
    'time negative': (lambda: cc({'time_ms': -1}), ("OverflowError", "can't convert negative int to unsigned")),
    'time 2**64': (lambda: cc({'time_budget_ms': 2**64}), ("OverflowError", "int too big to convert")),
    'money a str': (lambda: cc({'money_usd': '1'}), ("TypeError", "must be real number, not str")),
    'agent id not a str': (lambda: cc({'agent_id': 5}),
                          ("TypeError", "'int' object cannot be converted to 'PyString'")),
    'trace a str': (lambda: cc({'trace': 'ab'}), ("TypeError", "Can't extract `str` to `Vec`")),
    'trace not a sequence': (lambda: cc({'trace': {'a'}}),
                            ("TypeError", "'set' object cannot be converted to 'Sequence'")),
    'trace item not a str': (lambda: cc({'trace': ['a', 2]}),
                            ("TypeError", "'int' object cannot be converted to 'PyString'")),
    'first failure in key order wins': (lambda: cc({'trace': 'x', 'tokens': -1, 'agent_id': 1}),
                                       ("TypeError", "'int' object cannot be converted to 'PyString'")),
    'a bad first key of a pair fails even when the second is good': (lambda: cc({'tokens': -1, 'token_budget': 5}),
                                                                    ("OverflowError", OUT_OF_RANGE)),
    'a dict subclass is read with plain lookups': (lambda: cc(Sub({'tokens': 5})), {"tokens": 5}),
    'version': (lambda: ver('1.2.3'), (1, 2, 3, "", "")),
    'version with pre-release': (lambda: ver('1.2.3-rc.1'), (1, 2, 3, "rc.1", "")),
    'version with build': (lambda: ver('1.2.3+build.5'), (1, 2, 3, "", "build.5")),
    'version 1.2': (lambda: ver('1.2'), ("ValueError", None)),
    'version v1.2.3': (lambda: ver('v1.2.3'), ("ValueError", None)),
    'version 01.2.3': (lambda: ver('01.2.3'), ("ValueError", None)),
    'version with a leading blank': (lambda: ver(' 1.2.3'), ("ValueError", None)),
    'version with a trailing blank': (lambda: ver('1.2.3 '), ("ValueError", None)),
    'version with an empty pre-release': (lambda: ver('1.2.3-'), ("ValueError", None)),
}

@pytest.mark.parametrize("name", list(CASES))
def test_ctx_and_version_reading(name):
    call, expected = CASES[name]
    if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[0], str) and \
            expected[0].endswith("Error"):
        with pytest.raises(Exception) as info:
            call()
        assert type(info.value).__name__ == expected[0]
        if expected[1] is not None:
            assert str(info.value) == expected[1]
        else:
            assert str(info.value)  # the parser's description of the fault
        return
    value = call()
    if isinstance(expected, dict):
        assert value == {**DEFAULTS, **expected}
    else:
        assert value == expected


def test_the_seams_stay_out_of_all():
    assert [x for x in dir(context) if x.startswith("_test")]
    assert context.__all__ == ["ContextFragment", "RenderedContext", "assemble"]
