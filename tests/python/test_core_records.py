"""The record classes of `core`: MemoryKind, MemoryNamespace, MemoryItem, MemoryChunk, TokenUsage, FinishReason."""

import time

import pytest

from nuvro_agents._native import core

KINDS = ["episodic", "semantic", "working", "scratchpad"]
REASONS = ["stop", "length", "tool_calls", "content_filter", "error"]


def item(**kw):
    args = dict(id="m1", kind=core.MemoryKind.episodic(), namespace=core.MemoryNamespace.agent("a1"), payload={})
    args.update(kw)
    return core.MemoryItem(**args)


# ---- MemoryKind and FinishReason ---------------------------------------------------------------

@pytest.mark.parametrize("name", KINDS)
def test_a_memory_kind_made_from_its_name_equals_the_static_maker_and_shows_it_quoted(name):
    k = core.MemoryKind(name)
    assert k == getattr(core.MemoryKind, name)()
    assert k.name == name
    assert repr(k) == f'MemoryKind("{name}")'
    assert type(getattr(core.MemoryKind, name)()) is core.MemoryKind


@pytest.mark.parametrize("cls, name, message", [
    (core.MemoryKind, "Episodic", 'unknown memory kind: "Episodic"'),
    (core.MemoryKind, " episodic", 'unknown memory kind: " episodic"'),
    (core.MemoryKind, 'say "x"\n', r'unknown memory kind: "say \"x\"\n"'),
    (core.FinishReason, "STOP", 'unknown finish reason: "STOP"'),
    (core.FinishReason, "", 'unknown finish reason: ""'),
    (core.FinishReason, "stop\u200b", r'unknown finish reason: "stop\u{200b}"'),
])
def test_an_unknown_name_raises_value_error_with_the_quoted_name(cls, name, message):
    with pytest.raises(ValueError) as e:
        cls(name)
    assert e.value.args == (message,)


def test_memory_kinds_compare_by_kind_and_are_unhashable():
    assert core.MemoryKind("working") != core.MemoryKind("semantic")
    assert core.MemoryKind("episodic") != "episodic"
    assert not (core.MemoryKind("episodic") == "episodic")
    with pytest.raises(TypeError):
        core.MemoryKind("episodic") < core.MemoryKind("working")
    with pytest.raises(TypeError, match="unhashable"):
        hash(core.MemoryKind.episodic())


@pytest.mark.parametrize("name", REASONS)
def test_a_finish_reason_holds_its_name_and_compares_by_it(name):
    r = core.FinishReason(name)
    assert r == core.FinishReason(name)
    assert r.name == name
    assert repr(r) == f'FinishReason("{name}")'
    assert hash(r) == hash(core.AgentId(name))
    assert [x for x in REASONS if core.FinishReason(x) == r] == [name]


def test_a_finish_reason_hashes_like_an_identifier_of_its_name_in_every_process():
    assert hash(core.FinishReason("stop")) == -2849643228900782911
    assert {core.FinishReason("stop"): 1}[core.FinishReason("stop")] == 1
    assert core.FinishReason("stop") != "stop"
    with pytest.raises(TypeError):
        core.FinishReason("stop") <= core.FinishReason("error")


@pytest.mark.parametrize("cls", [core.MemoryKind, core.FinishReason])
def test_the_name_constructors_name_their_argument_in_type_errors(cls):
    with pytest.raises(TypeError, match=r"^argument 'name': 'int' object cannot be converted to 'PyString'$"):
        cls(1)
    with pytest.raises(TypeError, match=rf"^{cls.__name__}.__new__\(\) missing 1 required positional argument: 'name'$"):
        cls()


# ---- MemoryNamespace ---------------------------------------------------------------------------

@pytest.mark.parametrize("scope", ["agent", "team", "org"])
def test_a_namespace_carries_its_scope_and_identifier(scope):
    ns = getattr(core.MemoryNamespace, scope)("id \"1\"")
    assert (ns.scope, ns.id) == (scope, 'id "1"')
    assert repr(ns) == f'MemoryNamespace({scope}="id \\"1\\"")'
    assert getattr(core.MemoryNamespace, scope)(id="").id == ""


def test_namespaces_compare_by_identity_and_the_static_makers_show_their_signatures():
    a, b = core.MemoryNamespace.agent("a1"), core.MemoryNamespace.agent("a1")
    assert a != b and a == a
    assert hash(a) != hash(b) or a is b
    assert core.MemoryNamespace.agent.__text_signature__ == "(id)"
    assert "agent" in core.MemoryNamespace.scope.__doc__ and "discriminator" in core.MemoryNamespace.scope.__doc__
    with pytest.raises(TypeError, match=r"^argument 'id': "):
        core.MemoryNamespace.team(3)
    with pytest.raises(TypeError, match="^No constructor defined for MemoryNamespace$"):
        core.MemoryNamespace()


# ---- MemoryItem --------------------------------------------------------------------------------

def test_an_item_keeps_what_it_was_made_with():
    it = item(id="m\n1", kind=core.MemoryKind.semantic(), namespace=core.MemoryNamespace.team("t"),
              payload={"b": [1, 2.5, None, True], "a": "x"}, timestamp_ms=42, tags=("x", "y"))
    assert it.id == "m\n1"
    assert it.kind == core.MemoryKind.semantic()
    assert (it.namespace.scope, it.namespace.id) == ("team", "t")
    assert it.payload == {"a": "x", "b": [1, 2.5, None, True]}
    assert it.tags == ["x", "y"]
    assert it.timestamp_ms == 42
    assert repr(it) == r'MemoryItem(id="m\n1", kind="semantic", ns_scope="team", ts=42)'


def test_an_item_without_a_timestamp_takes_the_current_time_in_milliseconds():
    before = time.time_ns() // 1_000_000
    ts = item().timestamp_ms
    after = time.time_ns() // 1_000_000
    assert before <= ts <= after
    assert item(timestamp_ms=None).timestamp_ms >= before


@pytest.mark.parametrize("given", [0, -5, 2**63 - 1, -2**63, True])
def test_an_item_keeps_any_signed_64_bit_timestamp(given):
    assert item(timestamp_ms=given).timestamp_ms == int(given)


def test_every_read_of_an_attribute_gives_a_new_object_that_does_not_reach_the_item():
    it = item(payload={"k": [1]}, tags=["t"])
    it.payload["k"].append(2)
    it.tags.append("u")
    assert it.payload == {"k": [1]} and it.tags == ["t"]
    assert it.payload is not it.payload
    first, second = it.namespace, it.namespace
    assert first is not second and first != second
    assert (first.scope, first.id) == (second.scope, second.id)
    assert it.kind is not it.kind and it.kind == it.kind
    assert item().tags == []


def test_the_item_copies_its_namespace():
    ns = core.MemoryNamespace.org("o1")
    it = item(namespace=ns)
    assert it.namespace is not ns and it.namespace.id == "o1"


@pytest.mark.parametrize("kw, error, message", [
    (dict(id=1), TypeError, r"^argument 'id': 'int' object cannot be converted to 'PyString'$"),
    (dict(kind="episodic"), TypeError, r"^argument 'kind': 'str' object cannot be converted to 'MemoryKind'$"),
    (dict(namespace=None), TypeError,
     r"^argument 'namespace': 'NoneType' object cannot be converted to 'MemoryNamespace'$"),
    (dict(timestamp_ms=1.5), TypeError, r"^argument 'timestamp_ms': 'float' object cannot be interpreted"),
    (dict(timestamp_ms=2**63), OverflowError, r"^(?!argument)"),
    (dict(tags="ab"), TypeError, r"^argument 'tags': Can't extract `str` to `Vec`$"),
    (dict(tags=5), TypeError, r"^argument 'tags': 'int' object cannot be converted to 'Sequence'$"),
    (dict(tags=["a", 1]), TypeError, r"^argument 'tags': 'int' object cannot be converted to 'PyString'$"),
    (dict(payload={1, 2}), TypeError, r"^Object of type set is not JSON serializable$"),
    (dict(payload=float("nan")), RuntimeError, r"^a NaN float is not valid JSON$"),
])
def test_a_bad_argument_raises_its_error_and_makes_no_item(kw, error, message):
    with pytest.raises(error, match=message):
        item(**kw)


def test_arguments_are_checked_in_order_id_kind_namespace_timestamp_tags_payload():
    bad = dict(id=1, kind=None, namespace=None, timestamp_ms="x", tags="x", payload={1})
    order = ["id", "kind", "namespace", "timestamp_ms", "tags"]
    for i, name in enumerate(order):
        kw = {k: v for k, v in bad.items() if k in order[i:] or k == "payload"}
        with pytest.raises(TypeError, match=rf"^argument '{name}': "):
            item(**kw)
    with pytest.raises(TypeError, match="not JSON serializable"):
        item(payload={1})


def test_the_payload_is_converted_only_after_every_other_argument_passed():
    calls = []

    class Loud:
        def __iter__(self):
            calls.append("tags")
            return iter(["x"])

        def __len__(self):
            return 1

        def __getitem__(self, i):
            return "x"

    class Payload:
        pass

    with pytest.raises(TypeError, match="not JSON serializable"):
        item(tags=Loud(), payload=Payload())
    assert calls == ["tags"]


# ---- MemoryChunk -------------------------------------------------------------------------------

def test_a_chunk_stores_its_score_as_a_32_bit_float_and_shows_three_decimals():
    c = core.MemoryChunk("doc1", "some text", 0.1, 12)
    assert c.score == 0.10000000149011612
    assert repr(c) == 'MemoryChunk(source_id="doc1", score=0.100, est_tokens=12)'
    assert (c.source_id, c.text, c.estimated_tokens) == ("doc1", "some text", 12)
    assert core.MemoryChunk("d", "t", 1, 0).score == 1.0
    assert core.MemoryChunk(source_id="d", text="t", score=-2.5, estimated_tokens=2**32 - 1).estimated_tokens == 2**32 - 1


@pytest.mark.parametrize("args, error, message", [
    (("d", "t", "0.5", 1), TypeError, r"^argument 'score': must be real number, not str$"),
    (("d", "t", 0.5, -1), OverflowError, r"^out of range integral type conversion attempted$"),
    (("d", "t", 0.5, 2**32), OverflowError, r"^out of range integral type conversion attempted$"),
    (("d", "t", 0.5, 1.0), TypeError, r"^argument 'estimated_tokens': "),
    (("d", b"t", 0.5, 1), TypeError, r"^argument 'text': 'bytes' object cannot be converted to 'PyString'$"),
    (("d", "t", 0.5), TypeError, r"^MemoryChunk.__new__\(\) missing 1 required positional argument: 'estimated_tokens'$"),
])
def test_a_bad_chunk_argument_raises(args, error, message):
    with pytest.raises(error, match=message):
        core.MemoryChunk(*args)


# ---- TokenUsage --------------------------------------------------------------------------------

def test_token_usage_defaults_to_zero_and_totals_input_and_output_only():
    u = core.TokenUsage()
    assert (u.input_tokens, u.output_tokens, u.reasoning_tokens, u.cached_tokens, u.total_tokens) == (0, 0, 0, 0, 0)
    u = core.TokenUsage(10, 20, 5, 7)
    assert u.total_tokens == 30
    assert repr(u) == "TokenUsage(input=10, output=20, reasoning=5, cached=7)"
    assert core.TokenUsage(cached_tokens=3).cached_tokens == 3
    assert core.TokenUsage(10, 20) != core.TokenUsage(10, 20)


def test_token_usage_total_does_not_wrap_at_32_bits():
    m = 2**32 - 1
    assert core.TokenUsage(m, m).total_tokens == 2 * m


@pytest.mark.parametrize("kw, error, message", [
    (dict(input_tokens=-1), OverflowError, r"^out of range integral type conversion attempted$"),
    (dict(output_tokens=2**32), OverflowError, r"^out of range integral type conversion attempted$"),
    (dict(reasoning_tokens="1"), TypeError, r"^argument 'reasoning_tokens': "),
    (dict(tokens=1), TypeError, r"^TokenUsage.__new__\(\) got an unexpected keyword argument 'tokens'$"),
])
def test_a_bad_count_raises(kw, error, message):
    with pytest.raises(error, match=message):
        core.TokenUsage(**kw)


@pytest.mark.parametrize("cls", ["MemoryItem", "MemoryChunk", "TokenUsage"])
def test_records_without_value_equality_compare_by_identity(cls):
    make = {"MemoryItem": item, "MemoryChunk": lambda: core.MemoryChunk("d", "t", 0.5, 1),
            "TokenUsage": core.TokenUsage}[cls]
    a, b = make(), make()
    assert a == a and a != b
    assert len({a, b}) == 2
