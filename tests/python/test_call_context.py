"""Reading the `ctx` argument into a call context, and version strings.

No public routine of the module takes `ctx` alone yet, so these run through the frame's test hooks,
which exist only when NUVRO_AGENTS_TEST_HOOKS=1 is set at import: every case is evaluated in one
fresh interpreter and its outcome compared here.
"""

import ast
import json
import os
import textwrap

import pytest

DEFAULTS = {"agent_id": None, "tokens": 1000000, "reserved": 0, "time_ms": 3600000,
            "money_micro_usd": 1000000000, "iterations": 1000, "trace": [], "extensions": 0}
OUT_OF_RANGE = "out of range integral type conversion attempted"

# id -> (expression over `cc` (the call-context hook) and `ver` (the version hook), expected outcome).
# An outcome is a dict of context fields that differ from DEFAULTS, a tuple for a version, or
# (exception name, message) for a failure.
CASES = {
    "absent": ("cc()", {}),
    "none": ("cc(None)", {}),
    "empty dict": ("cc({})", {}),
    "a list": ("cc([])", ("ValueError", "ctx must be a dict or None")),
    "a str": ("cc('tokens')", ("ValueError", "ctx must be a dict or None")),
    "a mapping that is not a dict": ("cc(types.MappingProxyType({'tokens': 1}))",
                                     ("ValueError", "ctx must be a dict or None")),
    "every key": ("cc({'agent_id': 'a1', 'tokens': 10, 'time_ms': 20, 'money_usd': 1.5, 'iterations': 3,"
                  " 'trace': ['x']})",
                  {"agent_id": "a1", "tokens": 10, "time_ms": 20, "money_micro_usd": 1500000, "iterations": 3,
                   "trace": ["x"]}),
    "second of each pair wins": ("cc({'token_budget': 20, 'tokens': 10, 'time_budget_ms': 2, 'time_ms': 1,"
                                 " 'money_budget_usd': 2, 'money_usd': 1, 'iteration_budget': 9, 'iterations': 8})",
                                 {"tokens": 20, "time_ms": 2, "money_micro_usd": 2000000, "iterations": 9}),
    "second key None keeps the first": ("cc({'tokens': 10, 'token_budget': None})", {"tokens": 10}),
    "every key None": ("cc(dict.fromkeys(['agent_id', 'tokens', 'token_budget', 'time_ms', 'time_budget_ms',"
                       " 'money_usd', 'money_budget_usd', 'iterations', 'iteration_budget', 'trace']))", {}),
    "unknown keys ignored": ("cc({'Tokens': 'x', 'budget': object(), 1: 2})", {}),
    "limits of the widths": ("cc({'tokens': 2**32 - 1, 'time_ms': 2**64 - 1, 'iterations': 0})",
                             {"tokens": 2**32 - 1, "time_ms": 2**64 - 1, "iterations": 0}),
    "bool and __index__ are ints": ("cc({'tokens': True, 'iterations': Idx(7)})", {"tokens": 1, "iterations": 7}),
    "money truncates toward zero": ("cc({'money_usd': 8.2})", {"money_micro_usd": 8199999}),
    "money from an int": ("cc({'money_usd': 0})", {"money_micro_usd": 0}),
    "money negative": ("cc({'money_usd': -1})", {"money_micro_usd": 0}),
    "money NaN": ("cc({'money_usd': float('nan')})", {"money_micro_usd": 0}),
    "money saturates": ("cc({'money_usd': 1e300})", {"money_micro_usd": 2**64 - 1}),
    "money via __float__": ("cc({'money_usd': Flt(0.25)})", {"money_micro_usd": 250000}),
    "trace from a tuple": ("cc({'trace': ('a', 'b')})", {"trace": ["a", "b"]}),
    "tokens negative": ("cc({'tokens': -1})", ("OverflowError", OUT_OF_RANGE)),
    "tokens 2**32": ("cc({'tokens': 4294967296})", ("OverflowError", OUT_OF_RANGE)),
    "tokens beyond 64 bits": ("cc({'tokens': 2**63})", ("OverflowError", "Python int too large to convert to C long")),
    "tokens a float": ("cc({'tokens': 1.5})", ("TypeError", "'float' object cannot be interpreted as an integer")),
    "iterations a str": ("cc({'iterations': '3'})", ("TypeError", "'str' object cannot be interpreted as an integer")),
    "time negative": ("cc({'time_ms': -1})", ("OverflowError", "can't convert negative int to unsigned")),
    "time 2**64": ("cc({'time_budget_ms': 2**64})", ("OverflowError", "int too big to convert")),
    "money a str": ("cc({'money_usd': '1'})", ("TypeError", "must be real number, not str")),
    "agent id not a str": ("cc({'agent_id': 5})", ("TypeError", "'int' object cannot be converted to 'PyString'")),
    "trace a str": ("cc({'trace': 'ab'})", ("TypeError", "Can't extract `str` to `Vec`")),
    "trace not a sequence": ("cc({'trace': {'a'}})", ("TypeError", "'set' object cannot be converted to 'Sequence'")),
    "trace item not a str": ("cc({'trace': ['a', 2]})", ("TypeError", "'int' object cannot be converted to 'PyString'")),
    "first failure in key order wins": ("cc({'trace': 'x', 'tokens': -1, 'agent_id': 1})",
                                        ("TypeError", "'int' object cannot be converted to 'PyString'")),
    "a bad first key of a pair fails even when the second is good": ("cc({'tokens': -1, 'token_budget': 5})",
                                                                      ("OverflowError", OUT_OF_RANGE)),
    "a dict subclass is read with plain lookups": ("cc(Sub({'tokens': 5}))", {"tokens": 5}),
    "version": ("ver('1.2.3')", (1, 2, 3, "", "")),
    "version with pre-release": ("ver('1.2.3-rc.1')", (1, 2, 3, "rc.1", "")),
    "version with build": ("ver('1.2.3+build.5')", (1, 2, 3, "", "build.5")),
    "version 1.2": ("ver('1.2')", ("ValueError", None)),
    "version v1.2.3": ("ver('v1.2.3')", ("ValueError", None)),
    "version 01.2.3": ("ver('01.2.3')", ("ValueError", None)),
    "version with a leading blank": ("ver(' 1.2.3')", ("ValueError", None)),
    "version with a trailing blank": ("ver('1.2.3 ')", ("ValueError", None)),
    "version with an empty pre-release": ("ver('1.2.3-')", ("ValueError", None)),
}

PROBE = textwrap.dedent("""
    import json, sys, types
    from nuvro_agents._native import context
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

    out = {}
    for name, expr in json.loads(sys.stdin.read()).items():
        try:
            out[name] = ["ok", repr(eval(expr))]
        except Exception as e:
            out[name] = ["err", type(e).__name__, str(e)]
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def outcomes(run_with_test_hooks):
    r = run_with_test_hooks(PROBE, 120, input=json.dumps({k: v[0] for k, v in CASES.items()}))
    return json.loads(r.stdout)


@pytest.mark.parametrize("name", list(CASES))
def test_ctx_and_version_reading(outcomes, name):
    expected = CASES[name][1]
    got = outcomes[name]
    if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[0], str) and \
            expected[0].endswith("Error"):
        assert got[0] == "err", got
        assert got[1] == expected[0]
        if expected[1] is not None:
            assert got[2] == expected[1]
        else:
            assert got[2]  # the parser's description of the fault
        return
    assert got[0] == "ok", got
    value = ast.literal_eval(got[1])
    if isinstance(expected, dict):
        assert value == {**DEFAULTS, **expected}
    else:
        assert value == expected


def test_the_hooks_are_absent_without_the_variable():
    import nuvro_agents._native as n
    if os.environ.get("NUVRO_AGENTS_TEST_HOOKS") == "1":
        pytest.skip("the hooks were asked for")
    assert not [x for x in dir(n.context) if x.startswith("_test")]
    assert n.context.__all__ == ["ContextFragment", "RenderedContext", "assemble"]
