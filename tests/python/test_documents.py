"""The two Python views of the document record: `ingest.Document` and `retriever.Document`."""

import math

import pytest

from nuvro_agents._native import ingest, retriever


@pytest.mark.parametrize("cls, body", [(ingest.Document, "text"), (retriever.Document, "page_content")])
def test_construction_defaults_and_fields(cls, body):
    d = cls("a", "body")
    assert (d.id, d.text, d.metadata, d.score) == ("a", "body", None, 0.0)
    assert getattr(d, body) == "body"
    d = cls(id="x", metadata={"b": [1, {"d": None, "c": True}], "a": 1}, score=0.1, **{body: "é"})
    assert d.score == 0.10000000149011612
    assert d.metadata == {"a": 1, "b": [1, {"c": True, "d": None}]} and list(d.metadata) == ["a", "b"]
    meta = d.metadata
    meta["a"] = 2
    assert d.metadata["a"] == 1  # a fresh object on every read


@pytest.mark.parametrize("cls", [ingest.Document, retriever.Document])
@pytest.mark.parametrize("args, exc, text", [
    ((1, "b"), TypeError, "argument 'id'"),
    (("a", None), TypeError, "argument '"),
    (("a", "b", object()), TypeError, "not JSON serializable"),
    (("a", "b", None, "high"), TypeError, "argument 'score'"),
])
def test_argument_errors(cls, args, exc, text):
    with pytest.raises(exc, match=text):
        cls(*args)


def test_representations():
    assert repr(ingest.Document('i"d', "héllo", score=0.5)) == 'Document(id="i\\"d", text_len=6, score=0.500)'
    assert repr(retriever.Document("a", "b", score=1)) == 'Document(id="a", page_content="b", score=1.000)'
    assert repr(retriever.Document("a", 'say "hi"\n')) == 'Document(id="a", page_content="say \\"hi\\"\\n", score=0.000)'


def test_a_nan_score_is_kept():
    assert math.isnan(retriever.Document("a", "b", score=math.nan).score)


def test_retriever_document_carries_its_docstring_and_ingest_documents_have_none():
    assert retriever.Document.__doc__.endswith(
        "Document \u2014 the unit a retriever returns. `page_content` is the\n"
        "textual body, `metadata` is an arbitrary JSON-shaped dict.")
    assert ingest.Document.__text_signature__ == "(id, text, metadata=None, score=0.0)"
