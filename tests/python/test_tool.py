"""The `tool` submodule: tool records, the streamed tool-call parser and the tool strategies."""

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import tool as t

AgentError = n.errors.AgentError


def test_the_submodule_lists_its_classes_then_its_functions():
    assert t.__all__ == ["ToolSchema", "ToolDescriptor", "Provider", "ParsedToolCall", "ToolCallParser", "ToolSet",
                         "HandoffTool", "RichTool", "ToolControl", "ToolReturn", "PermissionSpec", "handoff_tool",
                         "static_tool_strategy", "keyword_tool_strategy"]


# ---- schemas and descriptors ----------------------------------------------------------------


def test_a_schema_holds_any_json_value_and_shows_it_compactly():
    s = t.ToolSchema({"type": "object", "properties": {"b": {}, "a": {"type": "string"}}})
    assert repr(s) == 'ToolSchema({"properties":{"a":{"type":"string"},"b":{}},"type":"object"})'
    assert repr(t.ToolSchema([1, "x"])) == 'ToolSchema([1,"x"])'
    assert t.ToolSchema(3).to_dict() == 3
    assert repr(t.ToolSchema.empty_object()) == 'ToolSchema({"properties":{},"type":"object"})'
    with pytest.raises(TypeError, match="not JSON serializable"):
        t.ToolSchema(object())


def test_a_descriptor_without_a_schema_holds_the_empty_object_schema():
    d = t.ToolDescriptor("id1", 'say "hi"', "greets")
    assert (d.id, d.name, d.description) == ("id1", 'say "hi"', "greets")
    assert repr(d) == 'ToolDescriptor(id="id1", name="say \\"hi\\"")'
    schema = d.schema().to_dict()
    assert list(schema) == ["properties", "type"] and schema == {"properties": {}, "type": "object"}
    assert t.ToolDescriptor("i", "n", "d", t.ToolSchema({"x": 1})).schema().to_dict() == {"x": 1}
    with pytest.raises(TypeError, match="^argument 'schema': 'dict' object cannot be converted to 'ToolSchema'$"):
        t.ToolDescriptor("i", "n", "d", {"x": 1})


# ---- provider and the streamed parser -------------------------------------------------------------


def test_provider_names_and_equality():
    assert t.Provider("openai") == t.Provider("open_ai") == t.Provider.openai()
    assert t.Provider("anthropic") == t.Provider.anthropic() != t.Provider.openai()
    assert repr(t.Provider.openai()) == 'Provider("openai")' and t.Provider.anthropic().name == "anthropic"
    assert t.Provider.openai().__eq__(1) is NotImplemented
    with pytest.raises(TypeError):
        hash(t.Provider.openai())
    with pytest.raises(ValueError, match='^unknown provider: "OpenAI"$'):
        t.Provider("OpenAI")


def test_an_openai_stream_assembles_into_calls_in_index_order():
    p = t.ToolCallParser(t.Provider.openai())
    p.feed({"tool_calls": [{"index": 1, "id": "call_2", "function": {"name": "b", "arguments": "[1"}}]})
    p.feed({"tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                            "function": {"name": "get_", "arguments": ""}}]})
    p.feed({"tool_calls": [{"index": 0, "function": {"name": "weather", "arguments": '{"city":'}}]})
    p.feed({"tool_calls": [{"index": 0, "function": {"arguments": '"Paris"}'}}, {"index": 1, "function": {"arguments": "]"}}]})
    calls = p.finish()
    assert [(c.id, c.name, c.arguments_raw) for c in calls] == [
        ("call_1", "get_weather", '{"city":"Paris"}'), ("call_2", "b", "[1]")]
    assert calls[0].arguments() == {"city": "Paris"}
    assert repr(calls[0]) == 'ParsedToolCall(id="call_1", name="get_weather")'


def test_an_anthropic_stream_assembles_from_block_events():
    p = t.ToolCallParser(t.Provider("anthropic"))
    p.feed({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})
    p.feed({"type": "content_block_start", "index": 1,
            "content_block": {"type": "tool_use", "id": "tu", "name": "lookup", "input": {}}})
    p.feed({"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": '{"q":'}})
    p.feed({"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": "1}"}})
    calls = p.finish()
    assert [(c.id, c.name, c.arguments_raw) for c in calls] == [("", "", ""), ("tu", "lookup", '{"q":1}')]
    assert calls[0].arguments() is None


def test_feed_errors_are_agent_errors_and_leave_the_parser_usable():
    p = t.ToolCallParser(t.Provider.openai())
    with pytest.raises(AgentError, match="^tool invocation failed: openai: missing tool_calls$"):
        p.feed({"content": "hi"})
    with pytest.raises(AgentError, match="^tool invocation failed: openai: tool_call missing index$"):
        p.feed({"tool_calls": [{"index": 1.0}]})
    with pytest.raises(TypeError, match="not JSON serializable"):
        p.feed({"tool_calls": [object()]})
    p.feed({"tool_calls": []})
    assert p.finish() == []
    a = t.ToolCallParser(t.Provider.anthropic())
    with pytest.raises(AgentError, match="^tool invocation failed: anthropic: delta missing index$"):
        a.feed({"type": "message_start", "message": {}})


def test_a_finished_parser_refuses_both_methods():
    p = t.ToolCallParser(t.Provider.openai())
    p.finish()
    for call in (p.finish, lambda: p.feed({"tool_calls": []})):
        with pytest.raises(ValueError, match="^ToolCallParser: parser already finished$"):
            call()
    with pytest.raises(TypeError, match="^argument 'provider': 'str' object cannot be converted to 'Provider'$"):
        t.ToolCallParser("openai")


def test_malformed_arguments_raise_agent_error_with_the_reader_position():
    p = t.ToolCallParser(t.Provider.openai())
    p.feed({"tool_calls": [{"index": 0, "function": {"arguments": '{"a":'}}]})
    p.feed({"tool_calls": [{"index": 1, "function": {"arguments": "\u3000"}}]})
    bad, blank = p.finish()
    with pytest.raises(AgentError, match="^tool invocation failed: tool args parse: EOF while parsing a value "
                                         "at line 1 column 5$"):
        bad.arguments()
    assert blank.arguments() is None


# ---- tool sets, handoffs and rich tools ---------------------------------------------------------


def test_a_tool_set_built_from_python_has_no_tools():
    s = t.ToolSet("s", "1.0.0")
    assert repr(s) == 'ToolSet(id="s", version="1.0.0", tools=0)'
    assert (len(s), s.id, s.author, s.description) == (0, "s", None, "")
    assert t.ToolSet("s", "1.2.3-beta.1+build.7").version == "1.2.3-beta.1+build.7"
    with pytest.raises(ValueError):
        t.ToolSet("s", "1.2")


def test_a_handoff_tool_takes_its_target_from_a_callable_label():
    target = n.callable.Callable.from_callable(len, "billing")
    h = t.HandoffTool(target)
    d = h.descriptor()
    assert (d.id, d.name, d.description) == ("handoff_billing", "handoff_to_billing",
                                            "Hand off control to the billing agent.")
    assert d.schema().to_dict() == {"properties": {"payload": {}, "target": {"type": "string"}}, "type": "object"}
    assert h.default_target == "billing" and repr(h) == 'HandoffTool(target="billing")'
    assert repr(t.handoff_tool(target)) == 'ToolDescriptor(id="handoff_billing", name="handoff_to_billing")'
    with pytest.raises(TypeError, match="^argument 'target_agent': 'str' object cannot be converted to 'Callable'$"):
        t.HandoffTool("billing")


def test_a_rich_tool_exposes_its_descriptor_and_cannot_be_invoked():
    r = t.RichTool(t.ToolDescriptor("i", "n", "d"))
    assert repr(r) == 'RichTool(id="i", name="n")' and r.descriptor().name == "n"
    with pytest.raises(NotImplementedError, match="^RichTool.invoke_rich: register a guest tool factory"):
        r.invoke_rich({"any": 1})
    with pytest.raises(TypeError, match="missing 1 required positional argument: '_args'"):
        r.invoke_rich()


# ---- returns and controls ----------------------------------------------------------------------------


@pytest.mark.parametrize("make, kind, as_dict", [
    (lambda: t.ToolControl.handoff("x"), "handoff", {"Handoff": {"payload": None, "target": "x"}}),
    (lambda: t.ToolControl.handoff("x", {"n": 1}), "handoff", {"Handoff": {"payload": {"n": 1}, "target": "x"}}),
    (lambda: t.ToolControl.done([1]), "done", {"Done": [1]}),
    (lambda: t.ToolControl.update({"b": 1, "a": 2}), "update", {"Update": [["b", 1], ["a", 2]]}),
])
def test_controls_serialise_externally_tagged(make, kind, as_dict):
    ctrl = make()
    assert (ctrl.kind, ctrl.to_dict(), repr(ctrl)) == (kind, as_dict, f'ToolControl(kind="{kind}")')


@pytest.mark.parametrize("make, kind, as_dict", [
    (lambda: t.ToolReturn.content(None), "content", {"Content": None}),
    (lambda: t.ToolReturn.content_and_artifact("c", [1]), "content_and_artifact",
     {"ContentAndArtifact": {"artifact": [1], "content": "c"}}),
    (lambda: t.ToolReturn.command(t.ToolControl.done(2)), "command", {"Command": {"Done": 2}}),
])
def test_returns_serialise_externally_tagged(make, kind, as_dict):
    ret = make()
    assert (ret.kind, ret.to_dict(), repr(ret)) == (kind, as_dict, f'ToolReturn(kind="{kind}")')


def test_control_and_return_argument_errors():
    with pytest.raises(TypeError, match="^argument 'updates': 'list' object cannot be converted to 'PyDict'$"):
        t.ToolControl.update([("a", 1)])
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'PyString'$"):
        t.ToolControl.update({1: 1})
    with pytest.raises(TypeError, match="^argument 'target': "):
        t.ToolControl.handoff(1)
    with pytest.raises(TypeError, match="^argument 'ctrl': 'dict' object cannot be converted to 'ToolControl'$"):
        t.ToolReturn.command({"Done": 1})
    with pytest.raises(TypeError, match="No constructor defined for ToolReturn"):
        t.ToolReturn()


def test_permission_spec():
    assert repr(t.PermissionSpec()) == "PermissionSpec(depends_on=0, requires_explicit_grant=false)"
    p = t.PermissionSpec(["a", "b"], True)
    assert repr(p) == "PermissionSpec(depends_on=2, requires_explicit_grant=true)"
    assert (p.depends_on, p.requires_explicit_grant) == (["a", "b"], True)
    with pytest.raises(TypeError, match="^argument 'depends_on': Can't extract `str` to `Vec`$"):
        t.PermissionSpec("ab")
    with pytest.raises(TypeError, match="^argument 'depends_on': "):
        t.PermissionSpec(None)
    with pytest.raises(TypeError, match="^argument 'requires_explicit_grant': "):
        t.PermissionSpec(requires_explicit_grant=1)


# ---- strategies ----------------------------------------------------------------------------------------


def test_strategies_come_back_as_tool_strategy_handles():
    d = [t.ToolDescriptor("i1", "weather", ""), t.ToolDescriptor("i2", "news", "")]
    assert repr(t.static_tool_strategy(d)) == "ToolStrategyHandle"
    assert repr(t.static_tool_strategy([])) == "ToolStrategyHandle"
    assert repr(t.keyword_tool_strategy(d, {"weather": ["rain"], "unknown": ["x"]})) == "ToolStrategyHandle"
    assert type(t.static_tool_strategy(d)) is n.strategy.ToolStrategyHandle


def test_strategy_argument_errors():
    d = [t.ToolDescriptor("i1", "weather", "")]
    with pytest.raises(TypeError, match="^argument 'tools': Can't extract `str` to `Vec`$"):
        t.static_tool_strategy("weather")
    with pytest.raises(TypeError, match="^argument 'tools': 'str' object cannot be converted to 'ToolDescriptor'$"):
        t.static_tool_strategy(["weather"])
    with pytest.raises(TypeError, match="^argument 'keywords': 'list' object cannot be converted to 'PyDict'$"):
        t.keyword_tool_strategy(d, [])
    with pytest.raises(TypeError, match="^Can't extract `str` to `Vec`$"):
        t.keyword_tool_strategy(d, {"weather": "rain"})
