import pytest

from nuvro_agents._native import ingest


def doc(text, id="d", metadata=None):
    return ingest.Document(id, text, metadata)


@pytest.mark.parametrize(
    "make, text, want",
    [
        (lambda: ingest.recursive_character_splitter(10, 3), "aaaa bbbb cccc dddd", ["aaaa bbbb", "bbbcccc dddd"]),
        (lambda: ingest.recursive_character_splitter(3, 0), "\n\nabc", ["abc"]),
        (lambda: ingest.recursive_character_splitter(5, 0), "", [""]),
        # Only separators: every piece is empty, and an empty piece never makes a chunk alone.
        (lambda: ingest.recursive_character_splitter(1, 0), "\n\n", []),
        (lambda: ingest.recursive_character_splitter(0, 0), " ", []),
        (lambda: ingest.recursive_character_splitter(0, 0), "\n\n\n", []),
        (lambda: ingest.recursive_character_splitter(2, 0), "\n\n", ["\n\n"]),
        (lambda: ingest.recursive_character_splitter(1, 0), "\n\nx", ["x"]),
        (lambda: ingest.recursive_character_splitter(2, 0), "€€€", ["€", "€", "€"]),
        (lambda: ingest.recursive_character_splitter(2, 0), "ééé", ["é", "é", "é"]),
        (lambda: ingest.token_splitter(2, 1), "a b c d e", ["a b", "b c", "c d", "d e"]),
        (lambda: ingest.token_splitter(0, 0), "a b c", ["", "", ""]),
        (lambda: ingest.markdown_header_splitter(), "intro\n# A\ntext a\n## B\n#### deep\nb\n",
         ["intro\n", "# A\ntext a\n", "# B\n#### deep\nb\n"]),
        (lambda: ingest.code_splitter(ingest.CodeLang.Python), "import os\n\ndef a():\n    pass\n",
         ["import os\n\n", "def a():\n    pass\n"]),
    ],
)
def test_split_texts(make, text, want):
    assert [c.text for c in make().split(doc(text))] == want


def test_chunks_carry_ids_and_metadata():
    chunks = ingest.token_splitter(1, 0).split(doc("x y", id="p", metadata={"k": [1]}))
    assert [c.id for c in chunks] == ["p#tk0", "p#tk1"]
    assert all(c.metadata == {"k": [1]} and c.score == 0.0 for c in chunks)


@pytest.mark.parametrize("metadata", [None, {"k": [1]}])
@pytest.mark.parametrize("size, overlap", [(4, 0), (6, 2)])
def test_recursive_chunks_match_split_all(metadata, size, overlap):
    # split() builds its list straight from the engine; split_all() goes through the plain path.
    s = ingest.recursive_character_splitter(size, overlap)
    d = doc("ab cd\n\nεφ χψ. gh ij 😀k", id="p", metadata=metadata)
    chunks = s.split(d)
    assert len(chunks) > 2
    assert [c.id for c in chunks] == [f"p#chunk{i}" for i in range(len(chunks))]
    assert all(c.metadata == metadata and c.score == 0.0 for c in chunks)
    assert [(c.id, c.text) for c in chunks] == [(c.id, c.text) for c in s.split_all([d])]


def test_split_all_concatenates_and_refuses_str():
    s = ingest.token_splitter(5, 0)
    got = s.split_all([doc("a b", id="1"), doc("", id="2"), doc("c", id="3")])
    assert [c.id for c in got] == ["1#tk0", "3#tk0"]
    assert s.split_all([]) == []
    with pytest.raises(TypeError):
        s.split_all("ab")
    assert repr(s) == "Splitter(handle)"


@pytest.mark.parametrize("bad", [1, "Python", None])
def test_code_splitter_needs_a_lang(bad):
    with pytest.raises(TypeError):
        ingest.code_splitter(bad)


def test_negative_sizes_are_refused():
    with pytest.raises((OverflowError, TypeError, ValueError)):
        ingest.token_splitter(-1, 0)
