"""The host event log: appended JSON lines read back strictly."""

import json
import os

import pytest

import nuvro_agents._native as n

host = n.host


def test_reading_a_missing_log_is_empty_and_creates_nothing(tmp_path):
    log = host.EventLog(str(tmp_path / "a" / "events.jsonl"))
    assert log.read_all() == []
    assert not (tmp_path / "a").exists()
    assert host.EventLog("~/x.jsonl").path == "~/x.jsonl"


def test_emit_makes_folders_and_writes_one_compact_line(tmp_path):
    path = tmp_path / "deep" / "er" / "events.jsonl"
    log = host.EventLog(path)
    assert log.path == str(path)
    assert log.emit("started", {"z": 1, "a": [1.5, None], "é": "\n"}) is None
    text = path.read_text(encoding="utf-8")
    assert text.endswith("\n") and text.count("\n") == 1
    line = json.loads(text)
    assert list(line) == ["ts_ms", "kind", "agent_id", "payload"] and line["agent_id"] is None
    assert text.index('"a"') < text.index('"z"') and ", " not in text and "é" in text
    log.emit("reply", [1], agent_id="bot")
    first, second = log.read_all()
    assert (first.kind, first.agent_id, first.payload) == ("started", None, {"z": 1, "a": [1.5, None], "é": "\n"})
    assert (second.kind, second.agent_id, second.payload) == ("reply", "bot", [1])
    assert first.ts_ms == line["ts_ms"] <= second.ts_ms


def test_reader_skips_blank_lines_takes_crlf_the_list_form_and_a_last_line_without_lf(tmp_path):
    path = tmp_path / "e.jsonl"
    path.write_bytes(b'\n  \n{"kind":"k","payload":1,"ts_ms":5,"extra":0}\r\n\t\n'
                     b'[6,"l",null,{"b":2}]\n{"ts_ms":7,"kind":"m","agent_id":"x","payload":null}')
    got = [(r.ts_ms, r.kind, r.agent_id, r.payload) for r in host.EventLog(path).read_all()]
    assert got == [(5, "k", None, 1), (6, "l", None, {"b": 2}), (7, "m", "x", None)]


@pytest.mark.parametrize("line, message", [
    ("{}", "missing field `ts_ms`"),
    ('{"ts_ms":1,"kind":"k"}', "missing field `payload`"),
    ('{"ts_ms":1,"kind":"k","kind":"j","payload":1}', "duplicate field `kind`"),
    ('[1,"k",null]', "expected struct EventRecord with 4 elements"),
    ('{"ts_ms":-1,"kind":"k","payload":1}', "expected u64"),
    ('{"ts_ms":1,"kind":"k","payload":1} x', "trailing characters"),
])
def test_the_first_bad_line_fails_the_whole_read(tmp_path, line, message):
    path = tmp_path / "e.jsonl"
    path.write_text('{"ts_ms":1,"kind":"ok","payload":1}\n' + line + "\n")
    with pytest.raises(RuntimeError) as e:
        host.EventLog(path).read_all()
    assert e.value.args[0].startswith(f"json error at {path}: ") and message in e.value.args[0]


def test_unreadable_logs_are_io_errors(tmp_path):
    (tmp_path / "bin.jsonl").write_bytes(b'{"ts_ms":1,"kind":"\xff","payload":1}\n')
    with pytest.raises(RuntimeError, match=r"^io error at .*bin\.jsonl: "):
        host.EventLog(tmp_path / "bin.jsonl").read_all()
    (tmp_path / "dir.jsonl").mkdir()
    with pytest.raises(RuntimeError, match=r"^io error at .*dir\.jsonl: "):
        host.EventLog(tmp_path / "dir.jsonl").read_all()
    with pytest.raises(RuntimeError, match=r"^io error at .*dir\.jsonl: "):
        host.EventLog(tmp_path / "dir.jsonl").emit("k", 1)


def test_bad_arguments_write_nothing(tmp_path):
    path = tmp_path / "e.jsonl"
    log = host.EventLog(path)
    with pytest.raises(TypeError):
        log.emit("k", {1, 2})
    with pytest.raises(TypeError, match="^argument 'kind'"):
        log.emit(1, 1)
    with pytest.raises(TypeError, match="^argument 'agent_id'"):
        log.emit("k", 1, agent_id=3)
    with pytest.raises(TypeError, match="^argument 'path'"):
        host.EventLog(3)
    assert not path.exists()


def test_many_appends_stay_whole_lines(tmp_path):
    import threading
    path = tmp_path / "e.jsonl"
    logs = [host.EventLog(path), host.EventLog(path)]
    payload = {"text": "x" * 5000}

    def work(log):
        for _ in range(50):
            log.emit("k", payload)
    threads = [threading.Thread(target=work, args=(logs[i % 2],)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    records = host.EventLog(path).read_all()
    assert len(records) == 200 and all(r.payload == payload for r in records)


@pytest.mark.parametrize("torn", [
    b'{"ts_ms":2,"kind":"k","payl',
    b'{"ts_ms":2,"kind":"\xc3',  # cut inside a character
    b'[2,"k",nu',
])
def test_a_torn_last_line_is_skipped_and_the_next_append_starts_a_line_of_its_own(tmp_path, capfd, torn):
    path = tmp_path / "e.jsonl"
    path.write_bytes(b'{"ts_ms":1,"kind":"first","payload":1}\n' + torn)
    log = host.EventLog(path)
    assert [r.kind for r in log.read_all()] == ["first"]
    assert "skipping a torn line" in capfd.readouterr().err
    log.emit("later", 2)
    assert path.read_bytes().startswith(b'{"ts_ms":1,"kind":"first","payload":1}\n' + torn + b'\n{"ts_ms":')
    assert [r.kind for r in log.read_all()] == ["first", "later"]
    log.emit("last", 3)
    assert [r.kind for r in log.read_all()] == ["first", "later", "last"]


def test_a_bad_complete_line_in_the_middle_still_fails_the_read(tmp_path):
    path = tmp_path / "e.jsonl"
    path.write_bytes(b'{"ts_ms":1,"kind":"first","payload":1}\n{"ts_ms":2,"kind":"k"}\n')
    host.EventLog(path).emit("later", 2)
    with pytest.raises(RuntimeError, match="missing field `payload`"):
        host.EventLog(path).read_all()
