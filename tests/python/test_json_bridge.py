"""Values crossing between Python and engine JSON, seen through `MemoryItem.payload`.

Into the engine a value goes through `json.dumps` with its defaults and the engine's strict reader;
back out through the engine's compact writer and `json.loads`, so dicts come back with sorted keys.
"""

import asyncio
import math
import os
import subprocess
import sys
import textwrap

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import core


def through(value):
    return core.MemoryItem("i", core.MemoryKind.episodic(), core.MemoryNamespace.agent("a"), value).payload


def nested(depth):
    v = []
    for _ in range(depth - 1):
        v = [v]
    return v


@pytest.mark.parametrize("given, back", [
    ({"b": 1, "a": 2}, {"a": 2, "b": 1}),
    ({1: "x", 2.5: "y", False: "f", None: "n"}, {"1": "x", "2.5": "y", "false": "f", "null": "n"}),
    ({1: "int", "1": "str"}, {"1": "str"}),
    ({"1": "str", 1: "int"}, {"1": "int"}),
    ((1, (2, 3)), [1, [2, 3]]),
    (True, True),
    (None, None),
    ("é\u2028\x00\"\\😀", "é\u2028\x00\"\\😀"),
    (2**64 - 1, 2**64 - 1),
    (-2**63, -2**63),
    (1.0, 1.0),
    (0.1, 0.1),
    (5e-324, 5e-324),
    (1e300, 1e300),
], ids=repr)
def test_values_come_back_as_json_dumps_wrote_them(given, back):
    got = through(given)
    assert got == back
    assert type(got) is type(back)


def test_dict_keys_come_back_in_byte_order_of_their_utf8_text():
    got = through({"é": 1, "z": 2, "Z": 3, "😀": 4, "\uffff": 5, "": 6, "a": {"y": 1, "x": 2}})
    assert list(got) == ["", "Z", "a", "z", "é", "\uffff", "😀"]
    assert list(got["a"]) == ["x", "y"]


@pytest.mark.parametrize("given", [2**64, -2**63 - 1, 10**30])
def test_integers_beyond_64_bits_come_back_as_floats(given):
    got = through(given)
    assert type(got) is float and got == float(given)


def test_negative_zero_keeps_its_sign():
    assert math.copysign(1.0, through(-0.0)) == -1.0


NAN = "a NaN float is not valid JSON"
INF = "an infinite float (inf) is not valid JSON"
NEG_INF = "an infinite float (-inf) is not valid JSON"
BIG_INT = "an int beyond the range of a double is not valid JSON"


def lone(code_point):
    return f"a str with a lone surrogate (U+{code_point}) is not valid JSON"


@pytest.mark.parametrize("given, message", [
    (float("nan"), NAN),
    (float("inf"), INF),
    ([1, float("-inf")], NEG_INF),
    ({"k": float("nan")}, NAN),
])
def test_non_finite_floats_fail_with_a_runtime_error_naming_them(given, message):
    with pytest.raises(RuntimeError) as e:
        through(given)
    assert e.value.args == (message,)


def test_nesting_of_127_levels_passes_and_128_fails():
    assert through(nested(127)) == nested(127)
    with pytest.raises(RuntimeError, match=r"^recursion limit exceeded at line 1 column 128$"):
        through(nested(128))
    with pytest.raises(RuntimeError, match="recursion limit exceeded"):
        through({"a": nested(127)})
    # What the reader meets first is what the error names.
    with pytest.raises(RuntimeError, match=r"^recursion limit exceeded at line 1 column 128$"):
        through([nested(128), float("nan")])
    with pytest.raises(RuntimeError, match=rf"^{NAN}$"):
        through([float("nan"), nested(128)])
    with pytest.raises(RuntimeError, match=r"^recursion limit exceeded at line 1 column 128$"):
        through([nested(128), 10**400])
    with pytest.raises(RuntimeError, match=rf"^{BIG_INT}$"):
        through([10**400, nested(128)])


@pytest.mark.parametrize("given, error, message", [
    ({1, 2}, TypeError, "Object of type set is not JSON serializable"),
    (b"x", TypeError, "Object of type bytes is not JSON serializable"),
    ({(1, 2): 3}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
    (object(), TypeError, "Object of type object is not JSON serializable"),
])
def test_errors_of_json_dumps_pass_unchanged(given, error, message):
    with pytest.raises(error) as e:
        through(given)
    assert type(e.value) is error and str(e.value) == message


def test_a_circular_structure_fails_with_the_value_error_of_json_dumps():
    x = []
    x.append(x)
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        through(x)


def test_a_dumps_result_that_is_not_a_str_is_a_type_error():
    code = textwrap.dedent("""
        import json
        json.dumps = lambda obj: b"{}"   # before the module first needs it
        from nuvro_agents._native import core
        try:
            core.MemoryItem("i", core.MemoryKind.episodic(), core.MemoryNamespace.agent("a"), {})
        except TypeError as e:
            print("TypeError", e)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                       env=os.environ.copy())
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("TypeError "), r.stdout


def test_a_large_payload_survives_the_round_trip():
    big = {f"k{i:05}": [i, str(i) * 10, {"f": i / 7}] for i in range(5000)}
    assert through(big) == big


class S(str):
    pass


class I(int):
    pass


class F(float):
    def __repr__(self):
        return "F!"


class D(dict):
    pass


class L(list):
    pass


@pytest.mark.parametrize("given, message", [
    ("\ud800", lone("D800")),
    ({"\udfff": 1}, lone("DFFF")),
    (["ok", S("a\ud83d")], lone("D83D")),
    ("\ude00\ud83d", lone("DE00")),  # a trailing surrogate before a leading one pairs with nothing
    ({S("k"): ["\ud83d\ude00", "x\udc00"]}, lone("DC00")),
    (F("nan"), NAN),
    (L([D(a=(1, F("-inf")))]), NEG_INF),
    ([float("nan"), "\ud800"], NAN),
    (["\ud800", float("inf")], lone("D800")),
    ({float("nan"): "\udbff"}, lone("DBFF")),  # a NaN key is written as the text "NaN"
    pytest.param(10**400, BIG_INT, id="10**400"),
    pytest.param(-10**400, BIG_INT, id="-10**400"),
    pytest.param([1, {"a": 2**1024}], BIG_INT, id="[1, {'a': 2**1024}]"),
    pytest.param(L([I(10**400)]), BIG_INT, id="L([I(10**400)])"),
    pytest.param([10**400, float("nan")], BIG_INT, id="[10**400, nan]"),
    pytest.param([float("-inf"), -2**1024], NEG_INF, id="[-inf, -2**1024]"),
    pytest.param({"k": ["\udc00", 10**400]}, lone("DC00"), id="{'k': ['\\udc00', 10**400]}"),
], ids=repr)
def test_what_json_cannot_hold_fails_with_a_runtime_error_naming_the_first_such_value(given, message):
    with pytest.raises(RuntimeError) as e:
        through(given)
    assert e.value.args == (message,)


def run_workflow_step(value, folder):
    from nuvro_agents._native import workflow
    workflow.clear_workflow_registries()
    try:
        workflow.register_workflow_callable("v", type("V", (), {"call": lambda self, x, ctx: value})())
        runner = workflow.WorkflowRunner.from_dict(
            {"id": "w", "entry": "a", "steps": {"a": {"kind": "invoke", "callable_key": "v"}}})
        return asyncio.run(awaited(lambda: runner.run(None)))
    finally:
        workflow.clear_workflow_registries()


def invoke_guest_tool(value, folder):
    from nuvro_agents._native import agent_sdk, guest, tool
    guest.clear_factories()
    try:
        guest.register_tool_factory("v", type("V", (), {"invoke": lambda self, a, c: value})(),
                                    tool.ToolDescriptor("id-v", "v", "a tool"))
        return asyncio.run(awaited(lambda: agent_sdk.invoke_tool("v", {})))
    finally:
        guest.clear_factories()


async def awaited(make):
    return await make()  # made once the loop runs


# Each way a Python value goes into the engine: name -> (call(value, folder), the error text around
# the reason).
ENTRY_POINTS = {
    "call input": (lambda v, d: n.callable.Callable.identity().call_sync(v), "{}"),
    "callable result": (lambda v, d: n.callable.Callable.from_callable(lambda x, ctx: v).call_sync(None),
                        "internal: py callable result: RuntimeError: {}"),
    "memory payload": (lambda v, d: through(v), "{}"),
    "event log": (lambda v, d: n.host.EventLog(os.path.join(d, "events.jsonl")).emit("k", v), "{}"),
    "checkpoint": (lambda v, d: n.host.write_checkpoint(n.host.AgentPaths(d, "a"), "main", v), "{}"),
    "artifact": (lambda v, d: n.host.cache_artifact(n.host.HostPaths(d), "agent", "p", "1", v), "{}"),
    "workflow step result": (run_workflow_step, "workflow error: guest callable result: RuntimeError: {}"),
    "tool result": (invoke_guest_tool, "tool invocation failed: guest tool result: RuntimeError: {}"),
}


@pytest.mark.parametrize("value, reason", [
    ([1, {"a": 10**400}], BIG_INT),
    (-2**1024, BIG_INT),
    ({"x": [float("nan")]}, NAN),
    ("\ud800", lone("D800")),
], ids=["past a double", "negative past a double", "nan", "lone surrogate"])
@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_every_entry_point_names_the_value_json_cannot_hold(tmp_path, entry, value, reason):
    call, framed = ENTRY_POINTS[entry]
    with pytest.raises(Exception) as e:
        call(value, str(tmp_path))
    assert str(e.value) == framed.format(reason)


def test_a_surrogate_pair_in_a_str_is_read_as_the_character_it_encodes():
    assert through(["\ud83d\ude00"]) == ["😀"]


def deep_dict(depth):
    v = {}
    for _ in range(depth - 1):
        v = {"k": v}
    return v


def cycle():
    x = {"a": []}
    x["a"].append(x)
    return x


# Values both ways of converting must treat alike: plain values walked directly, and the ones the
# walk leaves to json.dumps (subclasses, NaN, cycles, deep nesting, strings that are not UTF-8).
SAME_EITHER_WAY = {
    "scalars": lambda: [None, True, False, 0, -1, 2**63 - 1, -2**63, 2**64 - 1, 1.5, -0.0, 5e-324, 1e308],
    "past 64 bits": lambda: [2**64, -2**63 - 1, 10**30, -10**30, 2**1023 * 3],
    "past a double": lambda: 10**400,
    "past the digit limit": lambda: 10**5000,
    "text": lambda: ["", "é\u2028\x00\"\\😀", "a" * 3000],
    "lone surrogate": lambda: "\ud800",
    "lone surrogate as key": lambda: {"\udfff": 1},
    "keys of each kind": lambda: {1: "i", -7: "n", 2.5: "f", 1e16: "e", -0.0: "z", True: "t", False: "f",
                                  None: "n", "k": "s"},
    "non-finite keys": lambda: {float("nan"): 1, float("inf"): 2, float("-inf"): 3},
    "huge int key": lambda: {2**70: 1},
    "repeated key text": lambda: {1: "int", "1": "str", True: "bool", "true": "text"},
    "tuple key": lambda: {(1, 2): 3},
    "tuples": lambda: (1, (2, (3, [])), ()),
    "nested 127": lambda: nested(127),
    "nested 128": lambda: nested(128),
    "deep dict": lambda: deep_dict(127),
    "deep dict 128": lambda: deep_dict(128),
    "nan": lambda: float("nan"),
    "nan inside": lambda: {"a": [1, {"b": float("-inf")}]},
    "cycle": cycle,
    "set": lambda: {1, 2},
    "bytes": lambda: [b"x"],
    "str subclass": lambda: S("x"),
    "int subclass": lambda: [I(5)],
    "float subclass": lambda: {"k": F(1.25)},
    "dict subclass": lambda: D(a=1),
    "list subclass": lambda: L([1, 2]),
    "str subclass key": lambda: {S("k"): 1},
    "bools among ints": lambda: [1, True, 0, False],
    "object": object,
    "payload": lambda: {"id": "m", "n": [i * 1.5 for i in range(20)], "t": {"x": None, "é": [True, "ü" * 9]}},
}


def shape(v):
    """The value with every type, float sign and key order spelt out."""
    if isinstance(v, dict):
        return ["dict", [[k, shape(x)] for k, x in v.items()]]
    if isinstance(v, list):
        return ["list", [shape(x) for x in v]]
    if isinstance(v, float):
        return ["float", repr(v), math.copysign(1.0, v)]
    return [type(v).__name__, v]


def outcome(fn, value):
    try:
        return ["ok", shape(fn(value))]
    except Exception as e:
        return ["err", type(e).__name__, str(e)]


@pytest.mark.parametrize("name", SAME_EITHER_WAY)
def test_the_direct_walk_gives_what_the_text_path_gives(name):
    from nuvro_agents._native import context
    value = SAME_EITHER_WAY[name]()
    direct = outcome(context._test_json_roundtrip, value)
    assert direct == outcome(context._test_json_roundtrip_text, value)
    # and both are what the public path gives
    assert direct == outcome(through, value)


def test_a_replaced_json_function_is_used_after_the_first_conversion():
    code = textwrap.dedent("""
        import json
        from nuvro_agents._native import core
        def item(v):
            return core.MemoryItem("i", core.MemoryKind.episodic(), core.MemoryNamespace.agent("a"), v)
        assert item({"a": 1}).payload == {"a": 1}
        dumps, loads = json.dumps, json.loads
        json.dumps = lambda obj: '"from dumps"'
        print(item({"a": 1}).payload)
        json.dumps = dumps
        json.loads = lambda text: ["from loads", text]
        print(item({"b": 2}).payload)
        json.loads = loads
        print(item({"c": 3}).payload)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                       env=os.environ.copy())
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["from dumps", "['from loads', '{\"b\":2}']", "{'c': 3}"]
