"""The guest registry: registration by kind and key, listing, clearing, GuestHandle and lookups."""

import gc
import weakref

import pytest

import nuvro_agents._native as n

g = n.guest

# The 23 registration functions taking (key, target), in the submodule's order, with their kinds.
SIMPLE = [
    ("register_persona_factory", "persona"), ("register_skill_factory", "skill"),
    ("register_parser_factory", "parser"), ("register_scorer_factory", "scorer"),
    ("register_memory_factory", "memory"), ("register_embedder_factory", "embedder"),
    ("register_callable_factory", "callable"), ("register_retriever_factory", "retriever"),
    ("register_loader_factory", "loader"), ("register_splitter_factory", "splitter"),
    ("register_kv_cache_factory", "kv_cache"), ("register_long_store_factory", "long_store"),
    ("register_tracer_factory", "tracer"), ("register_conversation_agent_factory", "conversation_agent"),
    ("register_diarizer_factory", "diarizer"), ("register_vad_factory", "vad"),
    ("register_phonemizer_factory", "phonemizer"), ("register_journal_factory", "journal"),
    ("register_repair_model_factory", "repair_model"), ("register_persona_reconciler_factory", "persona_reconciler"),
    ("register_inference_client_factory", "inference_client"), ("register_ann_index_factory", "ann_index"),
    ("register_agent_sdk_factory", "agent_sdk"),
]
CLASSES = ["GuestHandle", "GuestInstruction", "GuestMemoryStrategy", "GuestSkillStrategy", "GuestPersona",
           "GuestMemoryStore", "GuestEmbedder"]
FUNCTIONS = (["register_tool_factory", "register_strategy_factory"] + [f for f, _ in SIMPLE] +
             ["list_factories", "clear_factories", "build_guest_toolset"])
LATER = ["build_guest_instruction_strategy", "build_guest_memory_strategy", "build_guest_skill_strategy",
         "build_guest_persona", "build_guest_memory_store", "build_guest_embedder",
         "register_loop_strategy_factory", "register_termination_factory"]


pytestmark = pytest.mark.usefixtures("empty_registry")


def descriptor(name="t"):
    return n.tool.ToolDescriptor(f"id-{name}", name, "a tool")


def test_the_submodule_holds_its_classes_then_its_functions_in_order():
    names = [x for x in g.__all__ if not x.startswith("_test")]
    assert names[:len(CLASSES) + len(FUNCTIONS)] == CLASSES + FUNCTIONS
    assert set(names[len(CLASSES) + len(FUNCTIONS):]) <= set(LATER)
    for name in FUNCTIONS:
        assert getattr(g, name).__module__ == "guest"


@pytest.mark.parametrize("function,kind", SIMPLE)
def test_each_registration_function_stores_under_its_own_kind(function, kind):
    fn = getattr(g, function)
    assert fn.__text_signature__ == "(key, target)"
    h = fn("k1", object())
    assert type(h) is g.GuestHandle
    assert (h.kind, h.key) == (kind, "k1")
    assert g.list_factories(kind) == ["k1"]
    h2 = fn(key="k2", target=None)  # any target is accepted, None included
    assert sorted(g.list_factories(kind)) == ["k1", "k2"]
    assert h2.key == "k2"


def test_a_strategy_is_stored_under_the_composed_kind():
    h = g.register_strategy_factory("instruction", "k", object())
    assert (h.kind, h.key) == ("strategy:instruction", "k")
    assert g.list_factories("strategy:instruction") == ["k"]
    assert g.list_factories("instruction") == []
    assert g.register_strategy_factory("", "e", 1).kind == "strategy:"
    assert g.register_strategy_factory.__text_signature__ == "(kind, key, target)"


def test_registering_twice_under_one_kind_and_key_keeps_one_entry():
    a = g.register_skill_factory("s", "first")
    b = g.register_skill_factory("s", "second")
    assert g.list_factories("skill") == ["s"]
    assert repr(a) == repr(b) == 'GuestHandle(kind="skill", key="s")'
    assert a is not b
    g.register_memory_factory("s", "other kind")
    assert g.list_factories("skill") == ["s"] and g.list_factories("memory") == ["s"]


def test_listing_a_kind_without_entries_gives_an_empty_list():
    g.register_vad_factory("v", 1)
    assert g.list_factories("nothing") == []
    assert g.list_factories("VAD") == []  # kinds are compared byte for byte


def test_tool_listing_merges_both_maps_and_clearing_counts_a_described_tool_twice():
    g.register_tool_factory("plain", object())
    g.register_tool_factory("described", object(), descriptor())
    assert sorted(g.list_factories("tool")) == ["described", "plain"]
    assert g.clear_factories() == 3
    assert g.clear_factories() == 0
    assert g.list_factories("tool") == []


def test_a_tool_registered_without_a_descriptor_is_listed_but_cannot_be_built():
    g.register_tool_factory("t", object())
    assert g.list_factories("tool") == ["t"]
    with pytest.raises(KeyError) as e:
        g.build_guest_toolset("set", "1.0.0", ["t"])
    assert e.value.args == ('no guest tool registered with key "t"',)


ARGUMENT_ERRORS = [
    ("register_skill_factory(1, 'x')", "argument 'key': 'int' object cannot be converted to 'PyString'"),
    ("register_skill_factory('k')", "register_skill_factory() missing 1 required positional argument: 'target'"),
    ("register_strategy_factory(1, 'k', 'x')", "argument 'kind': 'int' object cannot be converted to 'PyString'"),
    ("register_strategy_factory('s', 2, 'x')", "argument 'key': 'int' object cannot be converted to 'PyString'"),
    ("register_tool_factory(b'k', 'x')", "argument 'key': 'bytes' object cannot be converted to 'PyString'"),
    ("register_tool_factory('k', 'x', {'name': 'n'})",
     "argument 'descriptor': 'dict' object cannot be converted to 'ToolDescriptor'"),
    ("list_factories(None)", "argument 'kind': 'NoneType' object cannot be converted to 'PyString'"),
    ("clear_factories(1)", "guest.clear_factories() takes no arguments (1 given)"),
]


@pytest.mark.parametrize("call,message", ARGUMENT_ERRORS)
def test_wrong_arguments_fail_with_the_argument_error_and_store_nothing(call, message):
    with pytest.raises(TypeError) as e:
        eval(call, {}, {name: getattr(g, name) for name in FUNCTIONS})
    assert str(e.value) == message
    assert g.clear_factories() == 0


def test_the_handle_shows_kind_and_key_in_quoted_form_and_cannot_be_changed():
    h = g.register_strategy_factory('a"b\\c', "x\ty\n\u0301", None)
    assert repr(h) == 'GuestHandle(kind="strategy:a\\"b\\\\c", key="x\\ty\\n\\u{301}")'
    assert h.kind == 'strategy:a"b\\c'
    with pytest.raises(AttributeError):
        h.key = "other"
    with pytest.raises(TypeError, match="No constructor defined for GuestHandle"):
        g.GuestHandle()
    assert g.GuestHandle.__doc__ == ("Shared handle returned to Python after registration. Holds the\n"
                                     "user's class/instance + a stable string key.")


def test_a_built_tool_keeps_its_target_alive_after_the_registry_lets_go():
    class Target:
        def invoke(self, args, ctx):
            return None
    t = Target()
    ref = weakref.ref(t)
    g.register_tool_factory("t", t, descriptor())
    built = g.build_guest_toolset("set", "1.0.0")
    del t
    g.clear_factories()
    gc.collect()
    assert ref() is not None
    del built
    gc.collect()
    assert ref() is None


def test_lookups_find_the_latest_target_or_fail_with_the_quoted_pair(empty_registry):
    def look(kind, key):
        try:
            return ["ok", g._test_lookup(kind, key)]
        except KeyError as e:
            return ["KeyError", e.args[0]]
    out = {}
    g.register_skill_factory("s", "first")
    g.register_skill_factory("s", "second")
    out["replaced"] = look("skill", "s")
    out["other kind"] = look("memory", "s")
    g.register_strategy_factory("tool", "k", "strategy target")
    out["composed kind"] = look("strategy:tool", "k")
    out["quoted"] = look('k"1', "x\n")
    g.register_loader_factory("", "empty key")
    out["empty key"] = look("loader", "")
    g.clear_factories()
    out["after clearing"] = look("skill", "s")
    assert out == {
        "replaced": ["ok", "second"],
        "other kind": ["KeyError", 'no guest factory registered under ("memory", "s")'],
        "composed kind": ["ok", "strategy target"],
        "quoted": ["KeyError", 'no guest factory registered under ("k\\"1", "x\\n")'],
        "empty key": ["ok", "empty key"],
        "after clearing": ["KeyError", 'no guest factory registered under ("skill", "s")'],
    }
