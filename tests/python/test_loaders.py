import pytest

import nuvro_agents._native as n

ingest = n.ingest
AgentError = n.errors.AgentError



@pytest.fixture
def files(tmp_path):
    def write(name, content):
        p = tmp_path / name
        p.write_bytes(content.encode() if isinstance(content, str) else content)
        return str(p)

    return write


@pytest.mark.asyncio
async def test_text_and_markdown_loaders(files):
    a = files("a.md", "one\r\ntwo\n")
    docs = await ingest.text_loader([a]).load()
    assert [(d.id, d.text, d.metadata) for d in docs] == [(a, "one\r\ntwo\n", {"path": a})]
    md = await ingest.markdown_loader([a]).load()
    assert list(md[0].metadata) == ["kind", "path"]
    assert md[0].metadata["kind"] == "markdown"


@pytest.mark.asyncio
async def test_csv_loader_numbers_lines(files):
    p = files("data.csv", "id,text,tag\n1,hello,x\n2,world\n3,bye,z\n")
    docs = await ingest.csv_loader([p]).load()
    assert [(d.id, d.text) for d in docs] == [(p + "#0", "hello"), (p + "#2", "bye")]
    assert docs[0].metadata == {"id": "1", "tag": "x", "text": "hello"}
    other = await ingest.csv_loader([p], text_field="tag").load()
    assert [d.text for d in other] == ["x", "z"]


@pytest.mark.asyncio
async def test_json_loader_ignores_pointer(files):
    p = files("d.json", '[{"id": 7, "text": "a", "metadata": [1]}, "x"]')
    docs = await ingest.json_loader([p], pointer="/x").load()
    assert [(d.id, d.text, d.metadata) for d in docs] == [("", "a", [1]), ("", "", None)]


@pytest.mark.parametrize(
    "make",
    [lambda p: ingest.csv_loader(p, text_field=None), lambda p: ingest.json_loader(p, pointer=5)],
)
def test_bad_argument_types(make):
    with pytest.raises(TypeError):
        make(["x"])


@pytest.mark.asyncio
async def test_failures_raise_and_drop_everything(files, tmp_path):
    a = files("a.txt", "x")
    missing = str(tmp_path / "missing.txt")
    with pytest.raises(AgentError, match="^internal: read .*missing.txt: "):
        await ingest.text_loader([a, missing]).load()
    bad = files("bad.txt", b"\xff")
    with pytest.raises(AgentError, match="stream did not contain valid UTF-8"):
        await ingest.text_loader([bad]).load()
    obj = files("o.json", '{"id": "a"}')
    with pytest.raises(AgentError, match="not a JSON array"):
        await ingest.json_loader([obj]).load()
    assert repr(ingest.text_loader([])) == "Loader(handle)"
