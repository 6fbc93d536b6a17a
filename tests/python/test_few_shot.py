"""Few-shot examples, the length and semantic example selectors and FewShotChatTemplate."""
import math

import pytest

import nuvro_agents._native as n

I = n.instruction
MT = I.MessageTemplate
AgentError = n.errors.AgentError


def ex(tokens=0, query="", **vars):
    return I.Example(vars, tokens, query)


def test_example_defaults_repr_and_fresh_vars():
    e = I.Example()
    assert (e.vars, e.estimated_tokens, e.query_text) == ({}, 0, "")
    assert repr(e) == 'Example(query="", estimated_tokens=0)'
    e = I.Example({"b": 1, "a": [2]}, estimated_tokens=3, query_text='say "hi"')
    assert list(e.vars) == ["a", "b"]
    assert repr(e) == 'Example(query="say \\"hi\\"", estimated_tokens=3)'
    v = e.vars
    v["a"].append(9)
    assert e.vars == {"a": [2], "b": 1} and e.vars is not e.vars
    assert I.Example.__text_signature__ == "(vars=None, estimated_tokens=0, query_text=...)"


@pytest.mark.parametrize("call, exc, match", [
    (lambda: I.Example([1]), TypeError, "vars"),
    (lambda: I.Example({}, -1), OverflowError, None),
    (lambda: I.Example({}, 2 ** 32), OverflowError, None),
    (lambda: I.Example({"x": float("nan")}), RuntimeError, None),  # the JSON bridge's error
    (lambda: I.length_based_selector("abc", 1), TypeError, "Can't extract `str` to `Vec`"),
    (lambda: I.length_based_selector([1], 1), TypeError, "examples"),
    (lambda: I.semantic_similarity_selector([], 5, "q", 1), TypeError, "Embedder"),
    (lambda: I.semantic_similarity_selector([], n.embed.mock_embedder(2), 1, 1), TypeError, "query_key"),
    (lambda: I.FewShotChatTemplate(I.ChatPromptTemplate(), "sel", I.ChatPromptTemplate()), TypeError, "selector"),
    (lambda: I.ExampleSelector(), TypeError, "No constructor defined for ExampleSelector"),
])
def test_argument_errors(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


def test_unregistered_embedder_key(empty_registry):
    with pytest.raises(KeyError, match="embedder"):
        I.semantic_similarity_selector([], "nope", "q", 1)


def two_turn():
    return I.ChatPromptTemplate.from_messages([MT.user("Q: {q}"), MT.assistant("A: {a}")])


async def render(selector, vars=None, formatter=None):
    formatter = formatter or I.ChatPromptTemplate.from_messages([MT.system("sys {name}"), MT.user("{q}")])
    return await I.FewShotChatTemplate(formatter, selector, two_turn()).render(vars or {})


@pytest.mark.parametrize("limit, want", [(7, ["1", "2"]), (6, ["1"]), (2, []), (8, ["1", "2", "3"])])
def test_length_selector_stops_at_the_first_example_that_does_not_fit(arun, limit, want):
    sel = I.length_based_selector([ex(3, a="1"), ex(4, a="2"), ex(1, a="3")], limit)
    got = arun(lambda: render(sel, {"q": "Q"}))
    assert len(got) == 2 * len(want) + 2
    assert repr(sel) == "ExampleSelector(handle)"


def test_length_selector_at_zero_takes_leading_zero_sized_examples(arun):
    sel = I.length_based_selector([ex(0, a="x"), ex(0, a="y"), ex(1), ex(0)], 0)
    got = arun(lambda: render(sel))
    assert [m["content"] for m in got[:4]] == ["Q: {q}", "A: x", "Q: {q}", "A: y"]


def test_render_order_and_variable_scopes(arun):
    sel = I.length_based_selector([ex(q="1", a="one"), ex(q="2", a="two", name="leak")], 10)
    got = arun(lambda: render(sel, {"q": "real", "name": "N", "a": "caller"}))
    assert got == [
        {"role": "user", "content": "Q: 1"}, {"role": "assistant", "content": "A: one"},
        {"role": "user", "content": "Q: 2"}, {"role": "assistant", "content": "A: two"},
        {"role": "system", "content": "sys N"}, {"role": "user", "content": "real"},
    ]
    assert [list(d) for d in got] == [["role", "content"]] * 6


def test_example_template_partials_fill_what_the_example_lacks(arun):
    tmpl = two_turn().with_partial("a", "default")
    sel = I.length_based_selector([ex(q="x")], 10)
    few = I.FewShotChatTemplate(I.ChatPromptTemplate(), sel, tmpl)
    assert arun(lambda: few.render({"a": "caller"})) == [
        {"role": "user", "content": "Q: x"}, {"role": "assistant", "content": "A: default"}]
    assert repr(few) == "FewShotChatTemplate"


class TableEmbedder:
    def __init__(self, table, fail_at=None):
        self.table = table
        self.seen = []
        self.fail_at = fail_at

    def embed(self, text):
        self.seen.append(text)
        if len(self.seen) == self.fail_at:
            raise ValueError("third")
        return self.table[text]


def semantic(embedder, examples, top_k, key="q"):
    n.guest.register_embedder_factory("table", embedder)
    return I.semantic_similarity_selector(examples, "table", key, top_k)


def picked(arun, sel, vars):
    got = arun(lambda: render(sel, vars, formatter=I.ChatPromptTemplate()))
    return [m["content"] for m in got if m["role"] == "assistant"]


def test_semantic_selector_ranks_by_cosine(empty_registry, arun):
    nan = float("nan")
    table = {"query": [1.0, 0.0], "near": [0.9, 0.1], "far": [-1.0, 0.0], "zero": [0.0, 0.0],
             "short": [1.0], "same": [0.9, 0.1], "nan": [nan, 1.0]}
    e = TableEmbedder(table)
    examples = [ex(query=k, a=k) for k in ["far", "nan", "zero", "near", "short", "same"]]
    sel = semantic(e, examples, 10)
    # near/same tie and keep list order; zero, short score 0; NaN after every number.
    assert picked(arun, sel, {"q": "query"}) == ["A: near", "A: same", "A: zero", "A: short", "A: far", "A: nan"]
    assert e.seen == ["query", "far", "nan", "zero", "near", "short", "same"]
    assert picked(arun, semantic(e, examples, 2), {"q": "query"}) == ["A: near", "A: same"]


def test_semantic_selector_at_top_k_zero_still_embeds_everything(empty_registry, arun):
    e = TableEmbedder({"query": [1.0], "a": [1.0], "b": [1.0]})
    assert picked(arun, semantic(e, [ex(query="a"), ex(query="b")], 0), {"q": "query"}) == []
    assert e.seen == ["query", "a", "b"]


@pytest.mark.parametrize("vars", [{}, {"q": 5}, {"q": None}, {"other": "x"}])
def test_semantic_selector_needs_a_string_query_before_embedding(empty_registry, arun, vars):
    e = TableEmbedder({})
    with pytest.raises(AgentError, match="^internal: missing var 'q'$"):
        arun(lambda: render(semantic(e, [ex(query="a")], 1), vars))
    assert e.seen == []


def test_semantic_selector_fails_with_the_embedder(empty_registry, arun):
    e = TableEmbedder({"query": [1.0], "a": [1.0], "b": [1.0]}, fail_at=3)
    with pytest.raises(AgentError, match="^internal: py embedder: ValueError: third$"):
        arun(lambda: render(semantic(e, [ex(query="a"), ex(query="b")], 1), {"q": "query"}))


def test_semantic_selector_takes_an_embedder_object(arun):
    e = n.embed.mock_embedder(8)
    sel = I.semantic_similarity_selector([ex(query="abc", a="x"), ex(query="zzz", a="y")], e, "q", 1)
    assert picked(arun, sel, {"q": "abc"}) == ["A: x"]


def test_render_vars_must_be_a_dict():
    few = I.FewShotChatTemplate(I.ChatPromptTemplate(), I.length_based_selector([], 1), I.ChatPromptTemplate())
    with pytest.raises(TypeError, match="vars"):
        few.render([1])
    with pytest.raises(RuntimeError):
        few.render({"x": math.inf})
