"""Hooks: the registry, dispatch by event, phase and match, and the two built-in handlers."""

import json

import pytest

import nuvro_agents._native as n

host = n.host


@pytest.fixture
def reg():
    return host.HookRegistry()


def run(reg, event, when, payload):
    return [(r.hook_id, r.when, r.ok) for r in host.HookDispatcher(reg).dispatch(event, when, payload)]


def test_registration_keeps_duplicates_and_checks_when_before_the_id(reg):
    assert reg.list_ids() == []
    reg.register_builtin("redact_secrets", "e", "pre")
    reg.register_builtin("redact_secrets", "e", "pre")
    assert reg.list_ids() == ["redact_secrets", "redact_secrets"]
    for args, message in [(("echo", "e", "pre"), "no builtin `echo`"), (("redact_secrets", "e", "PRE"), "bad when `PRE`"),
                          (("echo", "e", "PRE"), "bad when `PRE`")]:
        with pytest.raises(ValueError) as e:
            reg.register_builtin(*args)
        assert e.value.args == (message,)
    with pytest.raises(TypeError, match="^argument 'match_'"):
        reg.register_builtin("redact_secrets", "e", "pre", match_=[1])
    with pytest.raises(TypeError, match="^argument 'match_'"):
        reg.register_builtin("redact_secrets", "e", "pre", match_={1: 2})
    with pytest.raises(TypeError):
        reg.register_builtin("redact_secrets", "e", "pre", match_={"k": {1}})
    with pytest.raises(OverflowError):
        reg.register_builtin("redact_secrets", "e", "pre", timeout_ms=-1)
    with pytest.raises(TypeError, match="^argument 'registry'"):
        host.HookDispatcher(1)
    assert reg.list_ids() == ["redact_secrets", "redact_secrets"]


@pytest.mark.parametrize("registered, dispatched, runs", [
    ("both", "pre", True), ("both", "post", True), ("both", "both", True),
    ("pre", "pre", True), ("pre", "post", False), ("pre", "both", False), ("post", "both", False),
])
def test_phases(reg, registered, dispatched, runs):
    reg.register_builtin("redact_secrets", "e", registered)
    assert run(reg, "e", dispatched, {}) == ([("redact_secrets", dispatched, True)] if runs else [])


@pytest.mark.parametrize("payload, runs", [
    ({"channel": "x"}, True), ({"channel": "x", "other": 1}, True), ({}, False), ({"channel": "y"}, False),
    (["channel", "x"], False), ("x", False),
])
def test_match_needs_an_object_with_equal_members(reg, payload, runs):
    reg.register_builtin("redact_secrets", "e", "pre", match_={"channel": "x"})
    assert bool(run(reg, "e", "pre", payload)) is runs


def test_match_compares_numbers_strictly_and_no_match_takes_anything(reg):
    reg.register_builtin("redact_secrets", "e", "pre", match_={"n": 1})
    reg.register_builtin("record_to_jsonl", "e", "pre")
    assert [r[0] for r in run(reg, "e", "pre", {"n": 1.0})] == ["record_to_jsonl"]
    assert [r[0] for r in run(reg, "e", "pre", {"n": 1})] == ["redact_secrets", "record_to_jsonl"]
    assert [r[0] for r in run(reg, "e", "pre", 7)] == ["record_to_jsonl"]
    assert run(reg, "other", "pre", {}) == []
    with pytest.raises(ValueError, match="^bad when `Pre`$"):
        host.HookDispatcher(reg).dispatch("e", "Pre", {})


def test_dispatch_results_and_later_registrations(reg, tmp_path):
    d = host.HookDispatcher(reg)
    assert d.dispatch("e", "pre", {}) == []
    reg.register_builtin("redact_secrets", "e", "pre", timeout_ms=0)
    reg.register_builtin("record_to_jsonl", "e", "pre")
    out = tmp_path / "log.jsonl"
    red, rec = d.dispatch("e", "pre", {"text": "key api_key = abcdefgh1", "path": str(out), "entry": {"b": 1, "a": 2}})
    assert (red.hook_id, red.event, red.when, red.ok, red.error) == ("redact_secrets", "e", "pre", True, None)
    assert red.output == {"text": "key [REDACTED]"} and red.duration_ms >= 0
    assert (rec.ok, rec.output) == (True, {"wrote": str(out)})
    assert out.read_text() == '{"a":2,"b":1}\n'
    bad, = [r for r in d.dispatch("e", "pre", {"path": 3}) if not r.ok]
    assert (bad.hook_id, bad.error, bad.output) == ("record_to_jsonl", "hook dispatch error: record_to_jsonl: missing `path`", None)


def test_a_dispatched_record_goes_only_to_a_jsonl_file_and_not_through_a_link(reg, tmp_path):
    reg.register_builtin("record_to_jsonl", "e", "pre")
    d = host.HookDispatcher(reg)
    target = tmp_path / "notes.txt"
    (r,) = d.dispatch("e", "pre", {"path": str(target), "entry": 1})
    assert r.error == (f"hook dispatch error: record_to_jsonl: refusing `{target}`: "
                       "a dispatched record goes only to a .jsonl file")
    assert not target.exists()
    (tmp_path / "real.jsonl").write_text("")
    (tmp_path / "link.jsonl").symlink_to(tmp_path / "real.jsonl")
    (r,) = d.dispatch("e", "pre", {"path": str(tmp_path / "link.jsonl"), "entry": 1})
    assert not r.ok and r.error.startswith(f"hook dispatch error: record_to_jsonl: open {tmp_path / 'link.jsonl'}: ")
    assert (tmp_path / "real.jsonl").read_text() == ""
    # The module function's caller names the file.
    assert host.record_to_jsonl({"path": str(target)}) == {"wrote": str(target)}
    assert target.read_text() == "{}\n"


@pytest.mark.parametrize("text, expect", [
    ("use sk-abcdefghij_KLMNOP now", "use [REDACTED] now"),
    ("sk-abcdefghijklmno", "sk-abcdefghijklmno"),
    ("AKIAABCDEFGHIJKLMNOP9", "[REDACTED]9"),
    ("AKIAabcdefghijklmnop", "AKIAabcdefghijklmnop"),
    ("tok ghp_abcdefghijklmnopqrst!", "tok [REDACTED]!"),
    ("ghp_abcdefghijklmnopqrs", "ghp_abcdefghijklmnopqrs"),
    ("api_key = abcd1234", "[REDACTED]"),
    ("API-KEY=abcd1234-more", "[REDACTED]"),
    ("apikey=abcd123", "apikey=abcd123"),
    ("xsk-abcdefghijklmnopq", "x[REDACTED]"),
    ("nothing here", "nothing here"),
])
def test_redaction_patterns(text, expect):
    assert host.redact_secrets({"text": text, "other": 1}) == {"text": expect}


@pytest.mark.parametrize("payload", [{"text": 5}, {}, "sk-abcdefghijklmnopqrst", None, [1]])
def test_redaction_without_text_gives_empty_text(payload):
    assert host.redact_secrets(payload) == {"text": ""}


def test_record_to_jsonl_appends_lines(tmp_path):
    p = tmp_path / "r.log"
    assert host.record_to_jsonl({"path": str(p), "entry": {"z": [1, 2.0], "a": "é"}}) == {"wrote": str(p)}
    host.record_to_jsonl({"path": str(p), "entry": None})
    host.record_to_jsonl({"path": str(p)})
    assert p.read_text(encoding="utf-8").split("\n") == ['{"a":"é","z":[1,2.0]}', "null", "{}", ""]
    assert [json.loads(x) for x in p.read_text(encoding="utf-8").splitlines()][0]["z"] == [1, 2.0]


@pytest.mark.parametrize("payload, message", [
    ({"path": 3}, "record_to_jsonl: missing `path`"),
    ([1], "record_to_jsonl: missing `path`"),
])
def test_record_to_jsonl_failures(payload, message):
    with pytest.raises(RuntimeError) as e:
        host.record_to_jsonl(payload)
    assert e.value.args == ("hook dispatch error: " + message,)


def test_record_to_jsonl_into_a_missing_folder(tmp_path):
    p = str(tmp_path / "none" / "r.jsonl")
    with pytest.raises(RuntimeError, match=rf"^hook dispatch error: record_to_jsonl: open {p}: "):
        host.record_to_jsonl({"path": p})
    assert not (tmp_path / "none").exists()
