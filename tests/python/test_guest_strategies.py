"""The guest strategy and knowledge adapters: GuestInstruction, GuestSkillStrategy,
GuestMemoryStrategy, GuestPersona, GuestEmbedder and GuestMemoryStore.

No operation of the module takes these handles back, so their operations are driven through the
`strategy._test_guest` seam: one fixture runs every scenario and keeps what each saw, in JSON
form.
"""

import contextlib
import json
import os
import sys
import tempfile

import pytest

from nuvro_agents._native import guest as g


class _Text:
    text = ""


@contextlib.contextmanager
def captured_stderr():
    """What is written to file descriptor 2 meanwhile (the engine logs there, below sys.stderr)."""
    got = _Text()
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile(mode="w+b") as f:
        os.dup2(f.fileno(), 2)
        try:
            yield got
        finally:
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
            f.seek(0)
            got.text = f.read().decode("utf-8", "replace")

class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no")


# Some scenarios hand back a coroutine where a plain value is read, on purpose.
pytestmark = pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")


def _scenarios():
    """Every scenario in turn; what each saw, keyed by name."""

    import asyncio, json
    import nuvro_agents._native as n
    s, g, core = n.strategy, n.guest, n.core
    out = {}
    CTX = {"agent_id": "a1", "org_id": "o1", "user": "hi", "history": [("assistant", "x")]}

    async def run(handle, op, arg=None, **kw):
        try:
            r = s._test_guest(handle, op, arg, **kw)
            return ["ok", await r if asyncio.isfuture(r) else r]
        except Exception as e:
            return ["err", f"{type(e).__name__}: {e}"]

    class Answer:
        """Answers every method with a fixed value and records its arguments."""
        def __init__(self, value):
            self.value, self.calls = value, []
        def _answer(self, *args):
            self.calls.append(list(args))
            return self.value
        render = applicable = retrieve = store = resolve = embed = embed_batch = put = list = _answer

    def guest(kind, key, value, build):
        obj = Answer(value)
        if kind.startswith("strategy:"):
            g.register_strategy_factory(kind[9:], key, obj)
        else:
            getattr(g, f"register_{kind}_factory")(key, obj)
        return build(key), obj

    def chunks(v):
        return [[c.source_id, c.text, c.score, c.estimated_tokens] for c in v]

    PERSONA = {"identity": "I", "salient_traits": [], "style": {}, "metadata": {}, "estimated_tokens": 3}
    ITEM = {"id": "m", "kind": "episodic", "namespace": {"scope": "agent", "id": "a"}}

    async def main():
        # Instructions.
        h, obj = guest("strategy:instruction", "i", {}, g.build_guest_instruction_strategy)
        out["render_empty"] = await run(h, "render", ctx=CTX, remaining=7, reserved=2)
        out["render_args"] = obj.calls
        for name, value in [("render_tokens", {"system_prompt": "P", "estimated_tokens": 2**32 + 5}),
                            ("render_float", {"estimated_tokens": 5.0}), ("render_bool", {"estimated_tokens": True}),
                            ("render_str", "text")]:
            h, _ = guest("strategy:instruction", name, value, g.build_guest_instruction_strategy)
            out[name] = await run(h, "render")

        # Skills.
        for name, value in [("skills", [{"id": "a"}, {"id": "b", "name": "B", "priority": -1},
                                        {"id": "c", "priority": 256}, {"id": "d", "priority": 300},
                                        {"id": "e", "priority": 1.0}]),
                            ("skills_empty", []), ("skills_number_id", [{"id": "a"}, {"id": 7}]),
                            ("skills_not_object", [{"id": "a"}, [1]]), ("skills_dict", {"id": "a"})]:
            h, _ = guest("strategy:skill", name, value, g.build_guest_skill_strategy)
            r = await run(h, "applicable")
            out[name] = [[x.id, x.name, x.priority] for x in r[1]] if r[0] == "ok" else r

        # Memory strategy.
        h, obj = guest("strategy:memory", "m", [{}, {"source_id": "s", "text": "t", "score": 2,
                                                     "estimated_tokens": 9}, {"score": "x"}],
                       g.build_guest_memory_strategy)
        r = await run(h, "retrieve")
        out["retrieve"] = chunks(r[1])
        item = core.MemoryItem("i1", core.MemoryKind("working"), core.MemoryNamespace.org("o"), [1, {"b": 2}],
                               timestamp_ms=12, tags=["t"])
        out["store_none"] = await run(h, "store", item)
        out["store_args"] = [[list(args[0]), args[0]] for args in obj.calls[1:]]
        h, _ = guest("strategy:memory", "set", {1, 2}, g.build_guest_memory_strategy)
        out["store_set"] = await run(h, "store", item)
        h, _ = guest("strategy:memory", "chunk_str", ["c"], g.build_guest_memory_strategy)
        out["retrieve_not_object"] = await run(h, "retrieve")

        # Persona.
        h, _ = guest("persona", "p1", PERSONA, g.build_guest_persona)
        out["persona"] = await run(h, "resolve")
        out["persona_repr"] = [repr(h), h.key]
        g.register_persona_factory("p1", Answer({"identity": "other"}))
        out["persona_kept"] = (await run(h, "resolve"))[1]["identity"]
        h, _ = guest("persona", "p_list", ["L", [["t", 1, "d"]], [None, None, 4], ["static"], 1], g.build_guest_persona)
        out["persona_list"] = await run(h, "resolve")
        missing = dict(PERSONA)
        del missing["estimated_tokens"]
        for name, value in [("persona_missing", missing), ("persona_none", None),
                            ("persona_extra", dict(PERSONA, extra={"ignored": True}))]:
            h, _ = guest("persona", name, value, g.build_guest_persona)
            out[name] = await run(h, "resolve")

        # Failures in the call itself.
        class Raises:
            def render(self, ctx, budget):
                raise ValueError("x")
        class AsyncRaises:
            async def render(self, ctx, budget):
                raise ValueError("x")
        class RaisesBadStr:
            def render(self, ctx, budget):
                raise BadStr()
        class AsyncOk:
            async def render(self, ctx, budget):
                await asyncio.sleep(0)
                return {"system_prompt": "async"}
        for name, obj in [("raises", Raises()), ("async_raises", AsyncRaises()), ("bad_str", RaisesBadStr()),
                          ("async_ok", AsyncOk()), ("int_target", 5)]:
            g.register_strategy_factory("instruction", name, obj)
            out["call_" + name] = await run(g.build_guest_instruction_strategy(name), "render")

        # Lookups.
        g.register_memory_factory("store_only", Answer([]))
        misses = {}
        for name, f in [("instruction", g.build_guest_instruction_strategy), ("skill", g.build_guest_skill_strategy),
                        ("memory", g.build_guest_memory_strategy), ("persona", g.build_guest_persona),
                        ("store", g.build_guest_memory_store), ("embedder", g.build_guest_embedder)]:
            try:
                f("store_only" if name == "memory" else 'k"1')
            except KeyError as e:
                misses[name] = e.args[0]
        g.register_strategy_factory("memory", "strategy_only", Answer([]))
        try:
            g.build_guest_memory_store("strategy_only")
        except KeyError as e:
            misses["store_from_strategy"] = e.args[0]
        out["misses"] = misses

        # Embedder.
        class Dim:
            def __init__(self, d):
                self.d = d
            def dim(self):
                return self.d
        dims = []
        for d in [384, -1, 3.5, "s", True]:
            g.register_embedder_factory("d", Dim(d))
            dims.append((await run(g.build_guest_embedder("d"), "dim"))[1])
        async def coro_dim():
            return 4
        class CoroDim:
            def dim(self):
                return coro_dim()
        g.register_embedder_factory("d", CoroDim())
        dims.append((await run(g.build_guest_embedder("d"), "dim"))[1])
        made = []
        def factory():
            made.append(1)
            return Dim(8)
        g.register_embedder_factory("f", factory)
        dims.append((await run(g.build_guest_embedder("f"), "dim"))[1])
        out["dims"], out["dim_factory_made"] = dims, len(made)
        for name, value in [("embed", [1, -2, 0.5]), ("embed_empty", []), ("embed_bad", [1, "x"]),
                            ("embed_str", "v")]:
            h, _ = guest("embedder", name, value, g.build_guest_embedder)
            out[name] = await run(h, "embed", "text")
        for name, value in [("batch_short", [[1], [2]]), ("batch_bad", [[1], 2]), ("batch_dict", {})]:
            h, obj = guest("embedder", name, value, g.build_guest_embedder)
            out[name] = await run(h, "embed_batch", ["a", "b", "c"])
        out["batch_args"] = obj.calls

        # Memory store.
        ns = core.MemoryNamespace.agent("a")
        items = [dict(ITEM, id="1", payload={"x": 1}, timestamp_ms=-5, tags=["a", 1, "b"]),
                 dict(ITEM, id="2", timestamp_ms=2**63), dict(ITEM, id="3", timestamp_ms=1.5),
                 dict(ITEM, id="4")]
        h, obj = guest("memory", "ms", items, g.build_guest_memory_store)
        r = await run(h, "list", (ns, 10))
        out["list"] = [[i.id, i.kind.name, i.namespace.scope, i.payload, i.timestamp_ms, i.tags] for i in r[1]]
        out["list_args"] = obj.calls
        r = await run(h, "list", (ns, 2))
        out["list_limited"] = [i.id for i in r[1]]
        out["list_zero"] = (await run(h, "list", (ns, 0)))[1]
        for name, value in [("list_capital", [dict(ITEM, kind="Episodic")]),
                            ("list_no_ns", [ITEM, {"id": "2", "kind": "semantic"}]),
                            ("list_bad_scope", [dict(ITEM, namespace={"scope": "Agent", "id": "a"})]),
                            ("list_not_object", [3]), ("list_no_id", [{"kind": "episodic"}]),
                            ("list_not_array", {"a": 1})]:
            h, _ = guest("memory", name, value, g.build_guest_memory_store)
            out[name] = await run(h, "list", (ns, 5))
        h, obj = guest("memory", "put", 5, g.build_guest_memory_store)
        out["put"] = await run(h, "put", item)
        out["put_args"] = obj.calls

    asyncio.run(main())
    return out


@pytest.fixture(scope="module")
def seen():
    g.clear_factories()
    try:
        with captured_stderr() as err:
            out = _scenarios()
    finally:
        g.clear_factories()
    return json.loads(json.dumps(out)), err.text


def test_render_reads_two_keys_with_saturating_counts(seen):
    out, _ = seen
    assert out["render_empty"] == ["ok", {"system_prompt": "", "estimated_tokens": 0}]
    assert out["render_tokens"] == ["ok", {"system_prompt": "P", "estimated_tokens": 2**32 - 1}]
    assert out["render_float"] == out["render_bool"] == ["ok", {"system_prompt": "", "estimated_tokens": 0}]
    assert out["render_str"] == ["err", 'AgentError: strategy resolution failed: guest instruction render_str: '
                                        'expected object, got "text"']


def test_strategy_calls_get_the_context_and_both_budget_counts(seen):
    out, _ = seen
    assert out["render_args"] == [[
        {"agent_id": "a1", "org_id": "o1", "turn": {"user": "hi", "history": [{"role": "assistant", "content": "x"}]}},
        {"remaining": 7, "reserved": 2}]]


def test_skill_refs_default_their_priority_and_the_first_bad_element_ends_the_read(seen):
    out, _ = seen
    assert out["skills"] == [["a", "", 5], ["b", "B", 5], ["c", "", 255], ["d", "", 255], ["e", "", 5]]
    assert out["skills_empty"] == []
    prefix = "AgentError: strategy resolution failed: guest skill "
    assert out["skills_number_id"] == ["err", prefix + "skills_number_id: skill ref missing id"]
    assert out["skills_not_object"] == ["err", prefix + "skills_not_object: expected skill ref object, got [1]"]
    assert out["skills_dict"] == ["err", prefix + 'skills_dict: expected array, got {"id":"a"}']


def test_memory_strategy_reads_chunks_and_stores_an_item_dict(seen):
    out, _ = seen
    assert out["retrieve"] == [["", "", 0.0, 0], ["s", "t", 2.0, 9], ["", "", 0.0, 0]]
    assert out["retrieve_not_object"][1].endswith('chunk_str: expected chunk object, got "c"')
    assert out["store_none"] == ["ok", None]
    assert out["store_args"] == [[["id", "kind", "namespace", "payload", "timestamp_ms", "tags"],
                                  {"id": "i1", "kind": "working", "namespace": {"scope": "org", "id": "o"},
                                   "payload": [1, {"b": 2}], "timestamp_ms": 12, "tags": ["t"]}]]
    assert out["store_set"] == ["err", "AgentError: strategy resolution failed: guest memory set: "
                                       "TypeError: Object of type set is not JSON serializable"]


def test_persona_results_are_read_as_rendered_persona_records(seen):
    out, _ = seen
    empty_style = {"tone": None, "register": None, "verbosity": None}
    empty_meta = {"framework": None, "clearance": None, "compartments": []}
    assert out["persona"] == ["ok", {"identity": "I", "salient_traits": [], "style": empty_style,
                                     "metadata": empty_meta, "estimated_tokens": 3}]
    assert out["persona_extra"] == out["persona"]
    assert out["persona_list"] == ["ok", {
        "identity": "L", "salient_traits": [{"label": "t", "weight": 1.0, "description": "d"}],
        "style": {"tone": None, "register": None, "verbosity": 4},
        "metadata": {"framework": "static", "clearance": None, "compartments": []}, "estimated_tokens": 1}]
    shape = "AgentError: strategy resolution failed: guest persona {}: invalid RenderedPersona shape: {}"
    assert out["persona_missing"] == ["err", shape.format("persona_missing", "missing field `estimated_tokens`")]
    assert out["persona_none"] == ["err", shape.format("persona_none",
                                                       "invalid type: null, expected struct RenderedPersona")]


def test_a_built_handle_keeps_the_object_it_was_built_from(seen):
    out, _ = seen
    assert out["persona_repr"] == ["GuestPersona(key=p1)", "p1"]
    assert out["persona_kept"] == "I"


def test_call_failures_show_the_display_form_of_the_python_exception(seen):
    out, _ = seen
    prefix = "AgentError: strategy resolution failed: guest instruction "
    assert out["call_raises"] == ["err", prefix + "raises: ValueError: x"]
    assert out["call_async_raises"] == ["err", prefix + "async_raises: RuntimeError: ValueError: x"]
    assert out["call_bad_str"] == ["err", prefix + "bad_str: BadStr: <exception str() failed>"]
    assert out["call_async_ok"] == ["ok", {"system_prompt": "async", "estimated_tokens": 0}]
    assert out["call_int_target"] == ["err", prefix + "int_target: TypeError: guest target is not callable and "
                                                      "has no `render` method"]


def test_lookups_name_what_they_missed_and_kinds_do_not_mix(seen):
    out, _ = seen
    assert out["misses"] == {
        "instruction": 'no instruction strategy registered with key "k\\"1"',
        "skill": 'no skill strategy registered with key "k\\"1"',
        "memory": 'no memory strategy registered with key "store_only"',
        "persona": 'no persona registered with key "k\\"1"',
        "store": 'no memory store registered with key "k\\"1"',
        "embedder": 'no embedder registered with key "k\\"1"',
        "store_from_strategy": 'no memory store registered with key "strategy_only"',
    }


def test_dim_is_asked_every_time_and_a_failure_gives_zero_and_one_line(seen):
    out, err = seen
    assert out["dims"] == [384, 0, 0, 0, 1, 0, 8]
    assert out["dim_factory_made"] == 1
    lines = [l for l in err.splitlines() if l.startswith("guest embedder d dim error: ")]
    assert len(lines) == 4
    assert lines[0] == "guest embedder d dim error: OverflowError: can't convert negative int to unsigned"
    assert lines[1].startswith("guest embedder d dim error: TypeError: ")


def test_embed_reads_numbers_and_reports_the_offending_json(seen):
    out, _ = seen
    prefix = "AgentError: inference call failed: guest embedder "
    assert out["embed"] == ["ok", [1.0, -2.0, 0.5]]
    assert out["embed_empty"] == ["ok", []]
    assert out["embed_bad"] == ["err", prefix + 'embed_bad: expected number, got "x"']
    assert out["embed_str"] == ["err", prefix + 'embed_str: expected array, got "v"']
    assert out["batch_short"] == ["ok", [[1.0], [2.0]]]
    assert out["batch_bad"] == ["err", prefix + "batch_bad: expected array, got 2"]
    assert out["batch_dict"] == ["err", prefix + "batch_dict: expected array, got {}"]
    assert out["batch_args"] == [[["a", "b", "c"]]]


def test_memory_store_list_reads_items_and_keeps_to_the_limit(seen):
    out, _ = seen
    assert out["list"] == [["1", "episodic", "agent", {"x": 1}, -5, ["a", "b"]],
                           ["2", "episodic", "agent", None, 0, []], ["3", "episodic", "agent", None, 0, []],
                           ["4", "episodic", "agent", None, 0, []]]
    assert out["list_args"][0] == [{"scope": "agent", "id": "a"}, 10]
    assert out["list_limited"] == ["1", "2"]
    assert out["list_zero"] == []


def test_memory_store_list_failures_are_value_errors_of_the_first_bad_item(seen):
    out, _ = seen
    prefix = "AgentError: memory operation failed: guest memory_store "
    assert out["list_capital"] == ["err", prefix + "list_capital: ValueError: unknown memory kind Episodic"]
    assert out["list_no_ns"] == ["err", prefix + "list_no_ns: ValueError: memory item missing namespace"]
    assert out["list_bad_scope"] == ["err", prefix + 'list_bad_scope: ValueError: unknown namespace scope "Agent"']
    assert out["list_not_object"] == ["err", prefix + "list_not_object: ValueError: memory item must be an object"]
    assert out["list_no_id"] == ["err", prefix + "list_no_id: ValueError: memory item missing id"]
    assert out["list_not_array"] == ["err", prefix + 'list_not_array: expected array, got {"a":1}']
    assert out["put"] == ["ok", None]
    assert out["put_args"][0][0]["id"] == "i1"


def test_guest_handle_classes_have_no_constructor():
    for name in ["GuestInstruction", "GuestMemoryStrategy", "GuestSkillStrategy", "GuestPersona",
                 "GuestMemoryStore", "GuestEmbedder"]:
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            getattr(g, name)()


def test_build_functions_take_a_str_key():
    with pytest.raises(TypeError, match="^argument 'key': "):
        g.build_guest_embedder(1)
    with pytest.raises(TypeError):
        g.build_guest_persona()
