"""The `parser` submodule: basic, schema and enum parsers, streaming partial JSON, repair models and
the repairing parsers."""

import asyncio

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import guest
from nuvro_agents._native import parser as p

AgentError = n.errors.AgentError
TOOL = "tool invocation failed: "


def run(coro):
    return asyncio.run(coro)


async def outcome(start):
    """The value awaited from start(), or ("err", exception type name, text)."""
    try:
        return await start()
    except Exception as exc:  # noqa: BLE001 - the error is what is being checked
        return ("err", type(exc).__name__, str(exc))


def parse(parser, raw):
    return run(outcome(lambda: parser.parse(raw)))


# ---- basic parsers ----------------------------------------------------------------------------------

@pytest.mark.parametrize("make, raw, expected", [
    (p.JsonParser, '```json\n{"b": 1, "a": [true, null, 1.5]}\n```', {"a": [True, None, 1.5], "b": 1}),
    (p.JsonParser, " 42 ", 42),
    (p.XmlParser, "<name> Alice </name><age>30</age>", {"age": "30", "name": "Alice"}),
    (p.YamlParser, "# c\nname: Bob\ntime: 10:30\nnote\n: v\nempty:", {"empty": "", "name": "Bob", "time": "10:30"}),
    (p.CommaListParser, " a, b,,c ,\n", ["a", "b", "c"]),
    (p.CommaListParser, "", []),
])
def test_basic_parsers_give_python_values_directly_and_through_to_parser(make, raw, expected):
    parser = make()
    got = parse(parser, raw)
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, dict):
        assert list(got) == sorted(expected)
    lifted = parser.to_parser()
    assert type(lifted) is p.Parser and repr(lifted) == "Parser(handle)"
    assert parse(lifted, raw) == expected
    assert lifted.format_instructions() == parser.format_instructions()


@pytest.mark.parametrize("make, raw, message", [
    (p.JsonParser, '```{"a":1}```', "json parse: EOF while parsing a value at line 1 column 0"),
    (p.JsonParser, 'Here it is: {"a": 1}', "json parse: "),
    (p.JsonParser, "", "json parse: "),
    (p.XmlParser, "<a x=1>v</a>", "xml parse: no tags found"),
    (p.XmlParser, "a < b", "xml parse: no tags found"),
    (p.YamlParser, "# only\nnothing here", "yaml parse: no key/value pairs"),
])
def test_parse_failures_raise_agent_error_with_the_tool_display(make, raw, message):
    kind, name, text = parse(make(), raw)
    assert (kind, name) == ("err", "AgentError")
    assert text.startswith(TOOL + message)


def test_instruction_texts_and_default_reprs_of_the_basic_classes():
    texts = {
        p.XmlParser: "Wrap each field in matching XML tags, e.g. <name>Alice</name>.",
        p.JsonParser: "Respond with a single valid JSON value.",
        p.YamlParser: "Reply with one key: value pair per line.",
        p.CommaListParser: "Reply with a comma-separated list of values.",
    }
    for cls, text in texts.items():
        obj = cls()
        assert obj.format_instructions() == text
        assert repr(obj).startswith(f"<nuvro_agents._native.parser.{cls.__name__} object at ")
    assert p.JsonParser.to_parser.__doc__ == (
        "Lift into the unified `Parser` handle so it can be passed to\n"
        "`output_fixing_parser` / `retry_with_error_parser`.")


def test_raw_must_be_a_str_and_the_error_names_it():
    with pytest.raises(TypeError, match="^argument 'raw': 'bytes' object cannot be converted to 'PyString'$"):
        p.JsonParser().parse(b"1")


def test_deep_nesting_gets_the_reader_depth_error():
    kind, _, text = parse(p.JsonParser(), "[" * 1_000_000)
    assert kind == "err" and text.startswith(TOOL + "json parse: recursion limit exceeded")


def test_many_parses_of_one_parser_run_at_once():
    parser = p.JsonParser().to_parser()

    async def main():
        return await asyncio.gather(*(parser.parse(f"[{i}]") for i in range(50)))

    assert run(main()) == [[i] for i in range(50)]


# ---- schema and enum parsers ------------------------------------------------------------------------

PERSON = {"type": "object", "required": ["name", "age"]}


@pytest.mark.parametrize("schema, raw, expected", [
    (PERSON, '{"name": "x"}', ("err", "missing required field 'age'")),
    (PERSON, "[1]", ("err", "expected object")),
    (PERSON, '{"name": "x", "age": "old"}', {"age": "old", "name": "x"}),
    ({"type": "object", "required": [1]}, '{"": 0}', {"": 0}),
    ({"type": "integer"}, "-5", -5),
    ({"type": "integer"}, "5.0", ("err", "expected integer")),
    ({"type": "integer"}, str(2**64 - 1), ("err", "expected integer")),
    ({"type": ["object", "null"]}, '"s"', "s"),
])
def test_json_schema_parser_checks_the_top_level(schema, raw, expected):
    got = parse(p.JsonSchemaParser(schema), raw)
    if isinstance(expected, tuple):
        assert got == ("err", "AgentError", TOOL + expected[1])
    else:
        assert got == expected


def test_schema_instructions_are_the_pretty_schema_between_fences():
    expected = 'Respond with JSON matching this schema:\n```\n{\n  "a": [],\n  "b": 1\n}\n```'
    assert p.JsonSchemaParser({"b": 1, "a": []}).format_instructions() == expected
    schema = {"b": 1, "a": []}
    made = p.schema_parser(schema)
    schema["c"] = 2  # the hint was rendered when the parser was made
    assert made.format_instructions() == expected
    assert type(made) is p.Parser


def test_schema_parser_reads_any_json_without_checking():
    made = p.schema_parser({"type": "object"})
    assert parse(made, "[1, 2]") == [1, 2]
    kind, _, text = parse(made, "{")
    assert kind == "err" and text.startswith(TOOL + "schema parse: ")


@pytest.mark.parametrize("build", [p.JsonSchemaParser, p.schema_parser])
def test_schema_conversion_errors_pass_unchanged(build):
    with pytest.raises(TypeError, match="is not JSON serializable"):
        build({"x": object()})
    deep = []
    for _ in range(200):
        deep = [deep]
    with pytest.raises(RuntimeError, match="recursion limit exceeded"):
        build(deep)


def test_enum_parser_trims_folds_ascii_and_answers_the_listed_spelling():
    yes_no = p.enum_parser(["Yes", "No"])
    assert parse(yes_no, "  yes \n") == "Yes"
    assert parse(p.enum_parser(["A", "a"]), "a") == "A"
    assert parse(yes_no, "YES!") == ("err", "AgentError", TOOL + '"YES!" not one of ["Yes", "No"]')
    assert parse(p.enum_parser([]), "x") == ("err", "AgentError", TOOL + '"x" not one of []')
    assert yes_no.format_instructions() == "Reply with exactly one of: Yes, No"
    assert parse(p.enum_parser(("ok",)), "OK") == "ok"


@pytest.mark.parametrize("variants, message", [
    ("Yes", "argument 'variants': Can't extract `str` to `Vec`"),
    (["Yes", 1], "argument 'variants': 'int' object cannot be converted to 'PyString'"),
    (5, "argument 'variants': 'int' object cannot be converted to 'Sequence'"),
])
def test_enum_parser_takes_a_sequence_of_str(variants, message):
    with pytest.raises(TypeError) as info:
        p.enum_parser(variants)
    assert str(info.value) == message


# ---- streaming partial JSON --------------------------------------------------------------------------

@pytest.mark.parametrize("chunks, results", [
    (['{"a": 1', ', "b": [1, 2', "]}"], [{"a": 1}, None, {"a": 1, "b": [1, 2]}]),
    (['[{"a": 1'], [[{"a": 1}]]),
    (['{"a": "op'], [None]),
    (['{"a":1}{"b":2', "}"], [{"a": 1}, None]),
    (["tru", "e"], [None, True]),
    (["null"], [None]),
    (['{"s": "ok", "n": {"x": 1'], [{"n": {"x": 1}, "s": "ok"}]),
    (['{"s": "a\\\\", "n": {"x": 1'], [None]),
])
def test_feed_reads_the_whole_buffer_after_every_chunk(chunks, results):
    s = p.StreamingPartialJsonParser()
    assert [s.feed(c) for c in chunks] == results


def test_finish_ends_the_stream_whether_it_returns_or_raises():
    done = p.StreamingPartialJsonParser()
    assert done.feed('{"a": [1') is None  # braces are closed before brackets
    assert done.feed("]") == {"a": [1]}
    assert done.finish() == {"a": [1]}

    empty = p.StreamingPartialJsonParser()
    assert empty.feed("   ") is None
    with pytest.raises(AgentError) as info:
        empty.finish()
    assert str(info.value) == TOOL + "streaming json: no parseable content"

    for s in (done, empty):
        for call in (lambda: s.feed("1"), s.finish):
            with pytest.raises(ValueError, match="^parser already finished$"):
                call()


def test_feed_takes_a_str_and_survives_deep_openers():
    s = p.StreamingPartialJsonParser()
    with pytest.raises(TypeError, match="^argument 'chunk': "):
        s.feed(1)
    assert s.feed("[" * 1_000_000) is None
    assert s.feed("]" * 10) is None


# The value grows with the stream. Reading the whole buffer anew (what the parser does while
# json.loads is not json's own) is the reference for every feed, key order included.
GROWING_TEXTS = [
    '{"items": {"r0": {"id": 0, "tags": ["a", "b"]}, "r10": {"id": 10}, "r2": {"id": 2.5e1, "ok": true}}, "total": 3}',
    '[{"id": 1, "name": "item \\"1\\""}, {"id": 2, "note": null}, [1, [2, [3, {"k": -0.5',
    '{"k": 1, "k": {"z": 2}, "b": {"k": [3, 4], "a": "\\u00e9"}}',
    '{"a": 1} and then {"b": 2',
    '\u3000 {"a": [1, 2], "b": {"c": {}}, "d": []}\u3000',
    '{"bad": 01, "x": {"y": 1',
]


def test_each_value_built_along_the_stream_is_the_buffer_read_whole(monkeypatch):
    import json
    stock = json.loads
    for text in GROWING_TEXTS:
        for size in (1, 3, 16):
            pieces = [text[i:i + size] for i in range(0, len(text), size)]
            s = p.StreamingPartialJsonParser()
            got = [s.feed(piece) for piece in pieces]
            with monkeypatch.context() as m:
                m.setattr(json, "loads", lambda t: stock(t))
                want = [p.StreamingPartialJsonParser().feed(text[:i + size]) for i in range(0, len(text), size)]
            assert got == want, (text, size)
            assert [json.dumps(v) for v in got] == [json.dumps(v) for v in want], (text, size)


def test_values_handed_out_are_not_changed_by_later_feeds_or_each_other():
    s = p.StreamingPartialJsonParser()
    first = s.feed('{"m": {"b": [1, {"x": 1}], "d": 1')
    assert first == {"m": {"b": [1, {"x": 1}], "d": 1}}
    second = s.feed(', "a": [2')
    assert second is None  # braces are closed before brackets
    third = s.feed(']')
    assert list(third["m"]) == ["a", "b", "d"]  # keys in byte order, as every dict from the engine
    assert first == {"m": {"b": [1, {"x": 1}], "d": 1}}
    # Every dict and list is new in every value: what the caller does to them does not reach the
    # next value, members complete in the text included.
    third["m"]["new"] = 1
    third["m"]["d"] = 0
    third["m"]["b"][1]["x"] = 0
    third["extra"] = 2
    fourth = s.feed(', "c": 3')
    assert fourth == {"m": {"a": [2], "b": [1, {"x": 1}], "c": 3, "d": 1}}
    assert fourth["m"]["b"] is not third["m"]["b"] and fourth["m"]["b"][1] is not first["m"]["b"][1]
    assert s.finish() == {"m": {"a": [2], "b": [1, {"x": 1}], "c": 3, "d": 1}}

    rows = p.StreamingPartialJsonParser()
    got = rows.feed('[[1, 2], [3')
    got[1].append(4)
    got.append("x")
    assert rows.feed(', 5') == [[1, 2], [3, 5]]

    prose = p.StreamingPartialJsonParser()
    once = prose.feed('{"a": [1]} and')
    once["b"] = 2
    assert prose.feed(" more") == {"a": [1]}


def containers(value):
    """Every dict and list in `value`, by id."""
    found, todo = {}, [value]
    while todo:
        v = todo.pop()
        if isinstance(v, (dict, list)):
            found[id(v)] = v
            todo.extend(v.values() if isinstance(v, dict) else v)
    return found


def at(value, path):
    for step in path:
        value = value[step]
    return value


def spoil(container):
    if isinstance(container, dict):
        container["spoiled"] = True
    else:
        container.append("spoiled")


# A first text, the path to a container complete in it, and what comes next (None: finish()).
FRESH_CASES = {
    "dict member": ('{"done": {"x": [1]}, "open": {"y": 2', ("done",), ', "z": 3'),
    "list element": ('[{"a": 1}, [2, 3], [4', (1,), ", 5"),
    "nested": ('{"m": {"b": [1, {"x": [1]}], "d": 1', ("m", "b", 1, "x"), ', "e": 2'),
    "whole text": ('{"a": {"b": [1]}}', ("a", "b"), "  "),
    "complete prefix": ('{"a": {"b": [1]}} and', ("a",), " more"),
    "finish()": ('{"done": {"x": [1]}, "open": {"y": 2', ("done", "x"), None),
}


@pytest.mark.parametrize("first, path, then", FRESH_CASES.values(), ids=FRESH_CASES)
def test_every_result_has_containers_of_its_own(first, path, then):
    def next_value(s):
        return s.finish() if then is None else s.feed(then)

    s = p.StreamingPartialJsonParser()
    r1 = s.feed(first)
    r2 = next_value(s)
    shared = containers(r1).keys() & containers(r2).keys()
    assert not shared, [containers(r1)[i] for i in shared]

    # What a caller does to one result does not show in the next.
    s = p.StreamingPartialJsonParser()
    spoil(at(s.feed(first), path))
    clean = p.StreamingPartialJsonParser()
    clean.feed(first)
    assert next_value(s) == next_value(clean)


@pytest.mark.parametrize("enabled", [True, False])
def test_feed_and_finish_leave_the_collector_as_they_found_it(enabled):
    import gc
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        s = p.StreamingPartialJsonParser()
        assert s.feed('[{"a": [1]}') == [{"a": [1]}] and gc.isenabled() is enabled
        assert s.finish() == [{"a": [1]}] and gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_a_replaced_json_loads_makes_the_values_while_it_is_in_place(monkeypatch):
    import json
    s = p.StreamingPartialJsonParser()
    assert s.feed('{"a": 1') == {"a": 1}
    with monkeypatch.context() as m:
        m.setattr(json, "loads", lambda t: ("loads", t))
        assert s.feed(', "b": {"c": 2') == ("loads", '{"a":1,"b":{"c":2}}')
    assert s.feed(', "d": 3}}') == {"a": 1, "b": {"c": 2, "d": 3}}


# ---- repair models and repairing parsers -------------------------------------------------------------

class Scripted:
    """A repair model answering from a list (the last answer repeats) and recording its calls."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    def repair(self, original, hint):
        self.calls.append((original, hint))
        return self.answers[min(len(self.calls), len(self.answers)) - 1]


def model_of(obj, key="m"):
    guest.register_repair_model_factory(key, obj)
    return p.repair_model_from_factory(key)


def fixing(model, limit=None, inner=None):
    inner = inner or p.JsonParser().to_parser()
    args = () if limit is None else (limit,)
    return p.output_fixing_parser(inner, model_of(model), *args)


def retrying(model, limit=None):
    args = () if limit is None else (limit,)
    return p.retry_with_error_parser(p.JsonParser().to_parser(), model_of(model), "P", *args)


FAIL_BAD = ("err", "AgentError", TOOL + "json parse: expected value at line 1 column 1")


@pytest.mark.parametrize("build", [fixing, retrying], ids=["fixing", "retrying"])
@pytest.mark.parametrize("raw, answers, limit, expected, repairs", [
    ("[1]", ("unused",), None, [1], 0),
    ("bad", ("[2]",), None, [2], 1),
    ("bad", ("bad",), None, FAIL_BAD, 3),
    ("bad", ("bad",), 0, FAIL_BAD, 1),
    ("bad", ("bad",), 1, FAIL_BAD, 1),
    # The answer to the last repair call is parsed as well.
    ("bad", ("bad", "bad", '{"ok": true}'), 3, {"ok": True}, 3),
    ("bad", ("7",), 0, 7, 1),
    # The largest limit; one outside the 32-bit range is refused (test_integer_arguments).
    ("bad", ("bad", "[3]"), 2**32 - 1, [3], 2),
])
def test_the_repair_loop(empty_registry, build, raw, answers, limit, expected, repairs):
    model = Scripted(*answers)
    assert parse(build(model, limit), raw) == expected
    assert len(model.calls) == repairs


def test_output_fixing_hint_carries_the_instructions_and_the_failed_text(empty_registry):
    model = Scripted("oops", "[1]")
    assert parse(fixing(model), "X") == [1]
    head = ("Output below failed format instructions. Re-emit corrected output.\n\nFormat:\n"
            "Respond with a single valid JSON value.\n\nFailed output:\n")
    assert model.calls == [("X", head + "X"), ("oops", head + "oops")]


def test_retry_hint_carries_the_prompt_and_the_full_error_display(empty_registry):
    model = Scripted("1")
    made = p.retry_with_error_parser(p.JsonParser().to_parser(), model_of(model), "Give a number", 3)
    assert parse(made, "{") == 1
    _, _, error = parse(p.JsonParser(), "{")
    assert model.calls == [("{", "Original prompt:\nGive a number\n\nError on previous output:\n" + error +
                            "\n\nReply again, conforming to the prompt.")]
    assert error.startswith(TOOL + "json parse: ")


def test_repairing_parsers_take_their_instructions_from_inner(empty_registry):
    inner = p.enum_parser(["Yes", "No"])
    for made in (p.output_fixing_parser(inner, model_of(Scripted("x"))),
                 p.retry_with_error_parser(inner, model_of(Scripted("x")), "P")):
        assert made.format_instructions() == "Reply with exactly one of: Yes, No"
        assert repr(made) == "Parser(handle)"


class AsyncFixer:
    async def repair(self, original, hint):
        await asyncio.sleep(0)
        return "[9]"


class RaisingFixer:
    def repair(self, original, hint):
        raise ValueError("no")


class AsyncRaisingFixer:
    async def repair(self, original, hint):
        raise ValueError("late")


class FiveFixer:
    def repair(self, original, hint):
        return 5


class ClassFixer:
    def repair(self, original, hint):
        return "[1]"


@pytest.mark.parametrize("target, expected", [
    (AsyncFixer(), [9]),
    (RaisingFixer(), ("err", "AgentError", "internal: py repair: ValueError: no")),
    (AsyncRaisingFixer(), ("err", "AgentError", "internal: await: ValueError: late")),
    (FiveFixer(), ("err", "AgentError",
                   "internal: py repair result: TypeError: 'int' object cannot be converted to 'PyString'")),
    (ClassFixer, ("err", "AgentError", "internal: py repair: TypeError: ")),
    (lambda: ClassFixer(), [1]),
    (42, ("err", "AgentError", "internal: py repair: AttributeError: 'int' object has no attribute 'repair'")),
])
def test_guest_repair_models(empty_registry, target, expected):
    got = parse(fixing(target), "bad")
    if isinstance(expected, tuple):
        assert got[:2] == expected[:2] and got[2].startswith(expected[2]), got
    else:
        assert got == expected


def test_a_factory_is_called_once_per_repair_model_and_its_instance_kept(empty_registry):
    made = []

    def factory():
        fixer = Scripted("bad")
        made.append(fixer)
        return fixer

    model = model_of(factory)
    assert parse(p.output_fixing_parser(p.JsonParser().to_parser(), model, 2), "bad")[0] == "err"
    assert run(outcome(lambda: model.repair("a", "b"))) == "bad"
    assert len(made) == 1 and len(made[0].calls) == 3
    model_of(factory)
    assert len(made) == 1, "a factory is not called at lookup"


def test_repair_model_repair_and_repr(empty_registry):
    model = model_of(Scripted("fixed"))
    assert repr(model) == "RepairModel(handle)"
    assert run(outcome(lambda: model.repair("orig", "hint"))) == "fixed"
    with pytest.raises(TypeError, match="^argument 'hint': "):
        model.repair("orig", None)


def test_repair_model_lookup_tries_both_kinds(empty_registry):
    with pytest.raises(KeyError) as info:
        p.repair_model_from_factory("k")
    assert info.value.args[0] == 'no guest factory registered under ("parser:repair_model", "k")'
    p._test_register_fallback_repair_model("k", Scripted("[5]"))
    assert parse(fixing_with(p.repair_model_from_factory("k")), "bad") == [5]
    guest.register_repair_model_factory("k", Scripted("[6]"))
    assert parse(fixing_with(p.repair_model_from_factory("k")), "bad") == [6]


def fixing_with(model):
    return p.output_fixing_parser(p.JsonParser().to_parser(), model)


@pytest.mark.parametrize("call, message", [
    (lambda m: p.output_fixing_parser(p.JsonParser(), m), "argument 'inner': 'JsonParser' object cannot be converted to 'Parser'"),
    (lambda m: p.output_fixing_parser(p.JsonParser().to_parser(), "m"), "argument 'repair': 'str' object cannot be converted to 'RepairModel'"),
    (lambda m: p.output_fixing_parser(p.JsonParser().to_parser(), m, "3"), "argument 'max_attempts': "),
    (lambda m: p.output_fixing_parser(p.JsonParser().to_parser(), m, None), "argument 'max_attempts': "),
    (lambda m: p.retry_with_error_parser(p.JsonParser().to_parser(), m, 1), "argument 'original_prompt': "),
])
def test_repairing_parser_arguments(empty_registry, call, message):
    model = model_of(Scripted("x"))
    with pytest.raises(TypeError) as info:
        call(model)
    assert str(info.value).startswith(message)
