"""Host readers under hostile files: tiny YAML records that would grow without end, named pipes
where documents are expected, and documents too large to read."""

import os

import pytest

import nuvro_agents._native as n

host = n.host

LIMIT_VAR = "NUVRO_HOST_DOCUMENT_MAX_BYTES"
DEFAULT_LIMIT = 4 << 20

# Found by fuzzing the strict record reader: yaml-cpp's own loader allocates on these for ever.
HOSTILE = [
    b"!:d 42\xdb\xb9alpse\nad:+-4a,\xdb\xb9alse\nad:{cTRUenabl\n,",
    b"&d d-o6\n, z\t\t\t\td",
]


def cron_folder(d):
    (d / "ok.yaml").write_text("id: ok\nexpression: every:1s\ncall: 1\n")
    return lambda: [c.id for c in host.load_crons(d)]


def mcp_folder(d):
    (d / "ok.yaml").write_text("id: ok\ncommand: []\n")
    return lambda: [s.id for s in host.load_mcp_servers(d)]


FOLDERS = [pytest.param(cron_folder, id="crons"), pytest.param(mcp_folder, id="mcp")]


@pytest.mark.parametrize("folder", FOLDERS)
@pytest.mark.parametrize("text", HOSTILE)
def test_tiny_hostile_records_are_refused_at_once(tmp_path, folder, text):
    load = folder(tmp_path)
    (tmp_path / "bad.yaml").write_bytes(text)
    with pytest.raises(RuntimeError, match=f"^yaml error at {tmp_path / 'bad.yaml'}: "):
        load()


@pytest.mark.parametrize("text", HOSTILE)
def test_a_hostile_suite_is_refused_at_once(tmp_path, text):
    (tmp_path / "s.yaml").write_bytes(text)
    with pytest.raises(RuntimeError, match="^yaml error at "):
        host.load_suite_at(tmp_path / "s.yaml")


@pytest.mark.parametrize("folder", FOLDERS)
def test_entries_that_are_not_regular_files_are_skipped(tmp_path, folder):
    load = folder(tmp_path)
    os.mkfifo(tmp_path / "pipe.yaml")
    (tmp_path / "dir.yml").mkdir()
    os.symlink(tmp_path / "missing.yaml", tmp_path / "dangling.yaml")
    os.symlink(tmp_path / "ok.yaml", tmp_path / "link.yaml")
    assert load() == ["ok", "ok"]


# Each host document reader, with the path it reads.
def soul(root):
    (root / "agents" / "bot").mkdir(parents=True)
    (root / "agents" / "bot" / "agent.yaml").write_text("model: m\n")
    return root / "agents" / "bot" / "SOUL.md", lambda: host.AgentLoader(host.HostConfig.load(root)).load("bot")


def agent_yaml(root):
    (root / "agents" / "bot").mkdir(parents=True)
    return root / "agents" / "bot" / "agent.yaml", lambda: host.AgentLoader(host.HostConfig.load(root)).load("bot")


def config(root):
    return root / "config.yaml", lambda: host.HostConfig.load(root)


def markdown(root):
    return root / "doc.md", lambda: host.MarkdownDoc.read(root / "doc.md")


def agents_md(root):
    return root / "AGENTS.md", lambda: host.load_agents_md(root / "AGENTS.md")


def cron(root):
    (root / "crons").mkdir()
    return root / "crons" / "c.yaml", lambda: host.load_crons(root / "crons")


def mcp(root):
    (root / "mcp").mkdir()
    return root / "mcp" / "m.yaml", lambda: host.load_mcp_servers(root / "mcp")


def suite(root):
    return root / "s.yaml", lambda: host.load_suite_at(root / "s.yaml")


READERS = [soul, agent_yaml, config, markdown, agents_md, cron, mcp, suite]


@pytest.mark.parametrize("reader", READERS)
def test_a_document_past_the_limit_is_an_io_error_naming_the_path_and_the_limit(tmp_path, monkeypatch, reader):
    path, load = reader(tmp_path)
    monkeypatch.setenv(LIMIT_VAR, "64")
    path.write_text("# " + "x" * 70 + "\n")
    with pytest.raises(RuntimeError) as e:
        load()
    assert e.value.args == (f"io error at {path}: file is larger than the limit of 64 bytes",)
    path.write_text("# " + "x" * 61 + "\n")  # 64 bytes: read (a comment alone may be no valid document)
    try:
        load()
    except RuntimeError as e:
        assert "larger than the limit" not in e.args[0]


def test_a_sparse_document_is_refused_by_its_size_without_reading_it(tmp_path, monkeypatch):
    monkeypatch.delenv(LIMIT_VAR, raising=False)
    path, load = soul(tmp_path)
    with open(path, "wb") as f:
        f.truncate(DEFAULT_LIMIT + 1)
    with pytest.raises(RuntimeError) as e:
        load()
    assert e.value.args == (f"io error at {path}: file is larger than the limit of {DEFAULT_LIMIT} bytes",)
    with open(path, "wb") as f:
        f.truncate(DEFAULT_LIMIT)
    load()  # at the limit: read (NUL bytes are text to Markdown)


@pytest.mark.parametrize("value", ["", "0", "-5", "12k", "x"])
def test_a_limit_that_is_not_a_positive_count_of_bytes_keeps_the_default(tmp_path, monkeypatch, value):
    monkeypatch.setenv(LIMIT_VAR, value)
    path, load = markdown(tmp_path)
    path.write_text("x" * 100)
    assert load().body == "x" * 100
