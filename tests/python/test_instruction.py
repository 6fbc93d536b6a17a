"""The `instruction` submodule: prompt templates, rendered messages and instructions, and the task,
behaviour and instruction strategies (static or served by a registered Python object)."""

import asyncio
import math

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import instruction as I

MT = I.MessageTemplate


# ---- string templates ------------------------------------------------------------------------

@pytest.mark.parametrize("text, vars, expected", [
    ("Hi {name}, {name}!", {"name": "Ann"}, "Hi Ann, Ann!"),
    ("{a}|{b}|{c}|{d}|{e}|{f}", {"a": 3, "b": True, "c": None, "d": [1, "a"], "e": {"b": 1, "a": 2}, "f": 0.5},
     '3|true|null|[1,"a"]|{"a":2,"b":1}|0.5'),
    ("{{x}}", {"x": 1}, "{1}"),
    ("{missing} and { name }", {"name": "x"}, "{missing} and { name }"),
    ("{ name }", {" name ": "x"}, "x"),
    ("{}", {"": "e"}, "e"),
    ("a {x} b", {}, "a {x} b"),
    ("{x}", {"x": "<{x}>"}, "<{x}>"),
    # the value text of an earlier name is open to later ones (byte order of names)
    ("{a}", {"b": "B", "a": "{b}"}, "B"),
    ("{b}", {"b": "{a}", "a": "A"}, "{a}"),
    ("héllo {x}", {"x": "wörld"}, "héllo wörld"),
    ("{big}", {"big": 2 ** 64 - 1}, "18446744073709551615"),
    # byte order of the UTF-8 names: "z" before "é"; all-str and mixed dicts alike
    ("{z}{é}", {"é": "E", "z": "{é}"}, "EE"),
    ("{z}{é}|{n}", {"é": "E", "z": "{é}", "n": 1}, "EE|1"),
])
def test_string_render(text, vars, expected):
    assert I.StringTemplate(text).render(vars) == expected


def test_string_render_takes_a_dict_subclass():
    class D(dict):
        pass
    assert I.StringTemplate("{x}").render(D(x="y")) == "y"


def test_string_render_takes_str_subclasses_as_str():
    class S(str):
        pass
    assert I.StringTemplate("{x}{y}").render({"x": S("a"), S("y"): "b"}) == "ab"


@pytest.mark.parametrize("vars", [{"x": "\ud800"}, {"\ud800": "x", "y": "z"}])
def test_string_render_leaves_text_that_is_not_utf8_to_the_bridge(vars):
    with pytest.raises(RuntimeError, match=r"^a str with a lone surrogate \(U\+D800\) is not valid JSON$"):
        I.StringTemplate("{x}").render(vars)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: I.StringTemplate("x").render([1]), TypeError, "argument 'vars': 'list' object cannot be converted to 'PyDict'"),
    (lambda: I.StringTemplate(1), TypeError, "argument 'text': 'int' object cannot be converted to 'PyString'"),
    (lambda: I.StringTemplate("x").render({"s": {1}}), TypeError, "Object of type set is not JSON serializable"),
    (lambda: I.StringTemplate("x").render({"n": math.nan}), RuntimeError, None),
    (lambda: I.ChatPromptTemplate().render(None), TypeError, "argument 'vars': 'NoneType' object cannot be converted to 'PyDict'"),
    (lambda: I.ChatPromptTemplate().with_partial("k", {1}), TypeError, "Object of type set is not JSON serializable"),
    (lambda: I.ChatPromptTemplate().with_partial(1, "v"), TypeError, "argument 'key': 'int' object cannot be converted to 'PyString'"),
    (lambda: I.ChatPromptTemplate.from_messages("abc"), TypeError, "argument 'messages': Can't extract `str` to `Vec`"),
    (lambda: I.ChatPromptTemplate.from_messages(5), TypeError, "argument 'messages': 'int' object cannot be converted to 'Sequence'"),
    (lambda: I.ChatPromptTemplate.from_messages([MT.user("a"), "b"]), TypeError,
     "argument 'messages': 'str' object cannot be converted to 'MessageTemplate'"),
    (lambda: I.RenderedMessage(1, "c"), TypeError, "argument 'role': 'int' object cannot be converted to 'PyString'"),
    (lambda: I.RenderedMessage("user", None), TypeError, "argument 'content': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda: MT.placeholder(3), TypeError, "argument 'key': 'int' object cannot be converted to 'PyString'"),
    (lambda: MT(), TypeError, "No constructor defined for MessageTemplate"),
    (lambda: I.MessagesPlaceholder(), TypeError, "No constructor defined for MessageTemplate"),
])
def test_bad_arguments_raise_before_anything_is_rendered(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value) == text


# ---- chat templates --------------------------------------------------------------------------

def rendered(messages):
    return [(m.role, m.content) for m in messages]


def test_chat_render_variables_override_partials():
    t = I.ChatPromptTemplate.from_messages([MT.system("S {name}"), MT.user("U {name}"), MT.assistant("A")])
    t = t.with_partial("name", "P")
    assert rendered(t.render({"name": "V"})) == [("system", "S V"), ("user", "U V"), ("assistant", "A")]
    assert rendered(t.render({})) == [("system", "S P"), ("user", "U P"), ("assistant", "A")]


def test_placeholder_adds_one_message_per_element_without_rendering_contents():
    t = I.ChatPromptTemplate.from_messages((MT.placeholder("history"), I.MessagesPlaceholder.user("{name}")))
    history = [{"role": "assistant", "content": "a"}, {"role": "bogus", "content": "b"}, {"content": 3},
               "bare", {"role": "tool", "content": "{name}"}]
    assert rendered(t.render({"history": history, "name": "N"})) == [
        ("assistant", "a"), ("user", "b"), ("user", ""), ("user", ""), ("tool", "{name}"), ("user", "N")]


@pytest.mark.parametrize("vars", [{}, {"h": "text"}, {"h": {"role": "user", "content": "x"}}, {"h": None}, {"h": 1}])
def test_placeholder_without_a_list_adds_nothing(vars):
    t = I.ChatPromptTemplate.from_messages([MT.system("s"), MT.placeholder("h"), MT.user("u")])
    assert rendered(t.render(vars)) == [("system", "s"), ("user", "u")]


def test_with_partial_returns_a_new_template_and_leaves_the_receiver():
    base = I.ChatPromptTemplate.from_messages([MT.user("{x}")])
    derived = base.with_partial("x", "one")
    again = derived.with_partial("x", [1])
    assert rendered(base.render({})) == [("user", "{x}")]
    assert rendered(derived.render({})) == [("user", "one")]
    assert rendered(again.render({})) == [("user", "[1]")]
    assert derived is not base and type(derived) is I.ChatPromptTemplate


def test_render_returns_a_new_list_each_time():
    t = I.ChatPromptTemplate.from_messages([MT.user("u")])
    a, b = t.render({}), t.render({})
    assert type(a) is list and a is not b and all(type(m) is I.RenderedMessage for m in a)


def test_from_messages_copies_its_argument():
    msgs = [MT.user("a")]
    t = I.ChatPromptTemplate.from_messages(msgs)
    msgs.append(MT.user("b"))
    assert repr(t) == "ChatPromptTemplate(messages=1)"


# ---- builder ---------------------------------------------------------------------------------

def test_builder_methods_return_none_and_build_empties_the_builder():
    b = I.ChatPromptTemplateBuilder()
    assert [b.system("S {p}"), b.placeholder("h"), b.user("U"), b.assistant("A"), b.partial("p", "x"),
            b.partial("p", "y")] == [None] * 6
    t = b.build()
    assert repr(t) == "ChatPromptTemplate(messages=4)"
    assert rendered(t.render({"h": [{"content": "c"}]})) == [("system", "S y"), ("user", "c"), ("user", "U"),
                                                             ("assistant", "A")]
    empty = b.build()
    assert repr(empty) == "ChatPromptTemplate(messages=0)" and rendered(empty.render({"p": 1})) == []


def test_builder_keeps_the_default_repr_and_its_docstring():
    b = I.ChatPromptTemplateBuilder()
    assert repr(b).startswith("<nuvro_agents._native.instruction.ChatPromptTemplateBuilder object at 0x")
    assert I.ChatPromptTemplateBuilder.__doc__.endswith(
        "Builder factory pattern: `builder().system(...).user(...).build()`.")
    assert not hasattr(I, "builder")


def test_builder_refuses_bad_values_and_keeps_what_it_had():
    b = I.ChatPromptTemplateBuilder()
    b.user("{x}")
    with pytest.raises(TypeError):
        b.partial("x", {1})
    with pytest.raises(TypeError):
        b.system(None)
    assert rendered(b.build().render({})) == [("user", "{x}")]


# ---- messages and representations -------------------------------------------------------------

@pytest.mark.parametrize("role, expected", [
    ("system", "system"), ("assistant", "assistant"), ("tool", "tool"), ("user", "user"),
    ("System", "user"), ("", "user"), ("bogus", "user"),
])
def test_rendered_message_role_from_text(role, expected):
    m = I.RenderedMessage(role, "x")
    assert m.role == expected and m.content == "x"
    d = m.to_dict()
    assert d == {"role": expected, "content": "x"} and list(d) == ["role", "content"]


@pytest.mark.parametrize("obj, text", [
    (I.StringTemplate('a"b'), 'StringTemplate("a\\"b")'),
    (I.StringTemplate("t\n\x01"), 'StringTemplate("t\\n\\u{1}")'),
    (MT.system("s"), 'MessageTemplate(system, "s")'),
    (MT.user("u"), 'MessageTemplate(user, "u")'),
    (MT.assistant("a\\"), 'MessageTemplate(assistant, "a\\\\")'),
    (MT.placeholder("h"), 'MessageTemplate(placeholder, key="h")'),
    (I.RenderedMessage("assistant", "é"), "RenderedMessage(role=assistant, chars=1)"),
    (I.RenderedMessage("user", "héllo"), "RenderedMessage(role=user, chars=5)"),
    (I.ChatPromptTemplate(), "ChatPromptTemplate(messages=0)"),
    (I.ChatPromptTemplate.from_messages([MT.user("a")] * 3), "ChatPromptTemplate(messages=3)"),
    (I.RenderedInstructions("héllo", 3), "RenderedInstructions(estimated_tokens=3, chars=5)"),
    (I.task_static("x"), "TaskStrategy(handle)"),
    (I.behavior_static("x"), "BehaviorStrategy(handle)"),
])
def test_reprs(obj, text):
    assert repr(obj) == text


def test_messages_placeholder_is_the_message_template_class():
    assert I.MessagesPlaceholder is I.MessageTemplate
    assert repr(I.MessagesPlaceholder.placeholder("k")) == 'MessageTemplate(placeholder, key="k")'


# ---- rendered instructions ---------------------------------------------------------------------

@pytest.mark.parametrize("args, exc, text", [
    ((1, 0), TypeError, "argument 'system_prompt': 'int' object cannot be converted to 'PyString'"),
    (("p", "3"), TypeError, None),
    (("p", -1), OverflowError, "out of range integral type conversion attempted"),
    (("p", 2 ** 32), OverflowError, "out of range integral type conversion attempted"),
])
def test_rendered_instructions_refuses_bad_arguments(args, exc, text):
    with pytest.raises(exc) as info:
        I.RenderedInstructions(*args)
    if text:
        assert str(info.value) == text


def test_rendered_instructions_attributes():
    r = I.RenderedInstructions(system_prompt="P", estimated_tokens=2 ** 32 - 1)
    assert (r.system_prompt, r.estimated_tokens) == ("P", 2 ** 32 - 1)


# ---- strategies ------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["task_from_factory", "behavior_from_factory", "instruction_strategy_from_factory"])
def test_factories_raise_the_registry_key_error(name, empty_registry):
    kind = {"task_from_factory": "strategy:task", "behavior_from_factory": "strategy:behavior",
            "instruction_strategy_from_factory": "instruction"}[name]
    with pytest.raises(KeyError) as info:
        getattr(I, name)("k")
    assert info.value.args[0] == f'no guest factory registered under ("{kind}", "k")'
    with pytest.raises(TypeError, match="^argument 'key': "):
        getattr(I, name)(1)


def test_registration_order():
    assert I.__all__ == ["RenderedInstructions", "RenderedMessage", "StringTemplate", "MessageTemplate",
                         "ChatPromptTemplate", "ChatPromptTemplateBuilder", "Example", "ExampleSelector",
                         "FewShotChatTemplate", "InstructionStrategy", "TaskStrategy", "BehaviorStrategy",
                         "length_based_selector", "semantic_similarity_selector",
                         "instruction_strategy_from_factory", "task_static", "behavior_static",
                         "task_from_factory", "behavior_from_factory", "MessagesPlaceholder"]


CTX = {"agent_id": "a1", "team_id": "t1", "user": "hi", "history": [("user", "x"), ("tool", "y")]}
CTX_DICT = {"agent_id": "a1", "team_id": "t1",
            "turn": {"user": "hi", "history": [{"role": "user", "content": "x"}, {"role": "tool", "content": "y"}]}}


async def attempt(aw):
    """["ok", value] or ["err", "Type: text"]; rendered instructions as [prompt, count]."""
    try:
        r = await aw
    except Exception as e:  # noqa: BLE001 - the failure is what is compared
        return ["err", f"{type(e).__name__}: {e}"]
    return ["ok", [r.system_prompt, r.estimated_tokens] if isinstance(r, I.RenderedInstructions) else r]


class Answers:
    """A guest whose `resolve` and `render` record their arguments and answer `answer` (raised when
    it is an exception)."""

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def _answer(self, *args):
        self.calls.append(list(args))
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer

    resolve = render = _answer


class AsyncAnswers(Answers):
    async def resolve(self, *args):
        await asyncio.sleep(0)
        return self._answer(*args)

    render = resolve


@pytest.mark.asyncio
async def test_static_strategies_answer_their_text_whatever_the_context_and_budget():
    for ctx, remaining in [(None, 0), (CTX, 0), (CTX, 2 ** 32 - 1)]:
        assert await I._test_resolve(I.task_static("Write tests"), ctx, remaining) == "Write tests"
        assert await I._test_resolve(I.behavior_static("Be brief"), ctx, remaining) == "Be brief"


@pytest.mark.asyncio
@pytest.mark.parametrize("kind, make", [("task", I.task_from_factory), ("behavior", I.behavior_from_factory)])
async def test_text_guests_get_the_context_and_the_remaining_budget(kind, make, empty_registry):
    g = n.guest
    plain, coro = Answers("t"), AsyncAnswers("async text")
    g.register_strategy_factory(kind, "plain", plain)
    g.register_strategy_factory(kind, "coro", coro)
    assert await I._test_resolve(make("plain"), CTX, 42) == "t"
    assert await I._test_resolve(make("coro")) == "async text"
    assert plain.calls == [[CTX_DICT, {"remaining": 42}]]
    assert coro.calls == [[{"agent_id": "", "turn": {"user": "", "history": []}}, {"remaining": 0}]]


@pytest.mark.asyncio
@pytest.mark.parametrize("kind, make, noun", [("task", I.task_from_factory, "task"),
                                              ("behavior", I.behavior_from_factory, "behavior")])
@pytest.mark.parametrize("guest, expected", [
    (Answers(42), " result: TypeError: 'int' object cannot be converted to 'PyString'"),
    (Answers(None), " result: TypeError: 'NoneType' object cannot be converted to 'PyString'"),
    (Answers(ValueError("boom")), ": ValueError: boom"),
    (5, ": AttributeError: 'int' object has no attribute 'resolve'"),
    (lambda: 5, ": AttributeError: 'int' object has no attribute 'resolve'"),
])
async def test_text_guest_failures_name_the_step(kind, make, noun, guest, expected, empty_registry):
    n.guest.register_strategy_factory(kind, "k", guest)
    assert await attempt(I._test_resolve(make("k"))) == ["err", f"AgentError: internal: {noun} resolve{expected}"]


@pytest.mark.asyncio
async def test_a_failing_coroutine_keeps_the_await_error_unprefixed(empty_registry):
    n.guest.register_strategy_factory("task", "k", AsyncAnswers(ValueError("boom")))
    status, text = await attempt(I._test_resolve(I.task_from_factory("k")))
    assert status == "err" and text.startswith("AgentError: internal: await: ") and "ValueError: boom" in text


@pytest.mark.asyncio
async def test_a_factory_is_called_once_per_adapter_on_first_need(empty_registry):
    made = []

    class Counter:
        def __init__(self):
            self.n = 0

        def resolve(self, ctx, budget):
            self.n += 1
            return str(self.n)

    def factory():
        made.append(1)
        return Counter()

    n.guest.register_strategy_factory("task", "f", factory)
    h = I.task_from_factory("f")
    assert made == []
    assert [await I._test_resolve(h) for _ in range(3)] == ["1", "2", "3"]
    assert len(made) == 1
    assert await I._test_resolve(I.task_from_factory("f")) == "1"
    assert len(made) == 2


@pytest.mark.asyncio
async def test_a_class_with_the_method_is_used_as_it_is(empty_registry):
    class AsClass:
        inits = 0

        def __init__(self):
            AsClass.inits += 1

        @staticmethod
        def resolve(ctx, budget):
            return "class"

    n.guest.register_strategy_factory("behavior", "c", AsClass)
    assert await I._test_resolve(I.behavior_from_factory("c")) == "class"
    assert AsClass.inits == 0


@pytest.mark.asyncio
async def test_a_handle_keeps_its_object_after_the_registry_changes(empty_registry):
    g = n.guest
    g.register_strategy_factory("task", "k", Answers("kept"))
    h = I.task_from_factory("k")
    g.register_strategy_factory("task", "k", Answers("other"))
    g.clear_factories()
    assert await I._test_resolve(h) == "kept"


class D(dict):
    pass


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, expected", [
    (I.RenderedInstructions("R", 7), ["ok", ["R", 7]]),
    ({"system_prompt": "P"}, ["ok", ["P", 0]]),
    (D(system_prompt="Q", estimated_tokens=5), ["ok", ["Q", 5]]),
    ({"system_prompt": "M", "estimated_tokens": 2 ** 32 - 1}, ["ok", ["M", 2 ** 32 - 1]]),
    ({"system_prompt": "B", "estimated_tokens": True}, ["ok", ["B", 1]]),
    ({"estimated_tokens": 1}, ["err", " result: KeyError: \"missing 'system_prompt'\""]),
    ("P", ["err", " result: TypeError: 'str' object cannot be converted to 'PyDict'"]),
    ([("system_prompt", "P")], ["err", " result: TypeError: 'list' object cannot be converted to 'PyDict'"]),
    ({"system_prompt": "P", "estimated_tokens": -1},
     ["err", " result: OverflowError: out of range integral type conversion attempted"]),
    ({"system_prompt": "P", "estimated_tokens": 2 ** 32},
     ["err", " result: OverflowError: out of range integral type conversion attempted"]),
    ({"system_prompt": 1}, ["err", " result: TypeError: 'int' object cannot be converted to 'PyString'"]),
    ({"system_prompt": "P", "estimated_tokens": "1"},
     ["err", " result: TypeError: 'str' object cannot be interpreted as an integer"]),
    ({"system_prompt": "P", "estimated_tokens": 1.0},
     ["err", " result: TypeError: 'float' object cannot be interpreted as an integer"]),
    (ValueError("boom"), ["err", ": ValueError: boom"]),
])
async def test_instruction_guest_results(answer, expected, empty_registry):
    # A coroutine that raises fails at the await instead (tested above).
    guests = [("plain", Answers(answer))] + ([] if isinstance(answer, Exception) else [("coro", AsyncAnswers(answer))])
    for name, guest in guests:
        n.guest.register_strategy_factory("instruction", name, guest)
        got = await attempt(I._test_render(I.instruction_strategy_from_factory(name), CTX, 9))
        if expected[0] == "ok":
            assert got == expected
        else:
            assert got == ["err", "AgentError: internal: instruction render" + expected[1]]
        assert guest.calls == [[CTX_DICT, {"remaining": 9}]]


@pytest.mark.asyncio
async def test_instruction_lookup_prefers_the_strategy_kind_then_falls_back(empty_registry):
    n.guest.register_strategy_factory("instruction", "a", Answers({"system_prompt": "strategy kind"}))
    I._test_register_instruction("a", Answers({"system_prompt": "plain kind"}))
    I._test_register_instruction("b", Answers({"system_prompt": "plain kind"}))
    assert repr(I.instruction_strategy_from_factory("a")) == "InstructionStrategy(handle)"
    assert (await I._test_render(I.instruction_strategy_from_factory("a"))).system_prompt == "strategy kind"
    assert (await I._test_render(I.instruction_strategy_from_factory("b"))).system_prompt == "plain kind"
