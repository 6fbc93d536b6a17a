"""Cron schedules: expressions, schedule files and the in-memory scheduler."""

import os
import time

import pytest

import nuvro_agents._native as n

host = n.host

UNSUPPORTED = "unsupported expression `{}` (expected `every:Ns`/`m`/`h`/`d`)"


@pytest.mark.parametrize("expr, seconds", [
    ("every:30s", 30), ("every:5m", 300), ("every:2h", 7200), ("every:1d", 86400), ("every:+5s", 5),
    ("every:+5m", 300), ("every:007m", 420), (f"every:{2**64 - 1}s", 2**64 - 1),
])
def test_expressions_give_whole_seconds(expr, seconds):
    assert host.parse_expression(expr) == seconds


@pytest.mark.parametrize("expr, message", [
    ("every:0s", "interval must be > 0 in `{}`"),
    ("every:", "invalid number in `{}`"),
    ("every:5", "invalid number in `{}`"),
    ("every:-5m", "invalid number in `{}`"),
    ("every:+m", "invalid number in `{}`"),
    ("every:s", "invalid number in `{}`"),
    ("every:xm", "invalid number in `{}`"),
    ("every: 5m", "invalid number in `{}`"),
    (f"every:{2**64}s", "invalid number in `{}`"),
    (f"every:{2**64 // 60 + 1}m", "invalid number in `{}`"),
    ("every:5M", "unsupported unit `M` in `{}` (use s/m/h/d)"),
    ("every:5x", "unsupported unit `x` in `{}` (use s/m/h/d)"),
    ("every:5w", "unsupported unit `w` in `{}` (use s/m/h/d)"),
    ("every:5\u00e9", "unsupported unit `\u00e9` in `{}` (use s/m/h/d)"),
    ("EVERY:5m", UNSUPPORTED), ("Every:5s", UNSUPPORTED), ("every5s", UNSUPPORTED), (" every:5m", UNSUPPORTED),
    ("every", UNSUPPORTED), ("", UNSUPPORTED), ("0 9 * * *", UNSUPPORTED), ("garbage", UNSUPPORTED),
])
def test_bad_expressions_are_value_errors_here_and_from_scaffold_and_runtime_errors_from_register(
        tmp_path, expr, message):
    text = "scheduler error: " + message.format(expr)
    with pytest.raises(ValueError) as e:
        host.parse_expression(expr)
    assert e.value.args == (text,)
    s = host.Scheduler()
    with pytest.raises(RuntimeError) as e:
        s.register(host.CronEntry("a", expr, None))
    assert e.value.args == (text,) and s.list() == []
    # A file the scheduler would refuse is never written, nor its folder made.
    crons = tmp_path / "new" / "crons"
    with pytest.raises(ValueError) as e:
        host.scaffold_cron(str(crons), "daily", expr, 1)
    assert e.value.args == (text,) and not (tmp_path / "new").exists()


def test_entry_defaults_and_argument_types():
    e = host.CronEntry("a", "every:1s", {"tool": "t"})
    assert (e.id, e.expression, e.call, e.input, e.enabled) == ("a", "every:1s", {"tool": "t"}, {}, True)
    assert host.CronEntry("a", "x", 1, input=[1], enabled=False).input == [1]
    with pytest.raises(TypeError, match="^argument 'enabled'"):
        host.CronEntry("a", "x", 1, enabled=1)
    with pytest.raises(TypeError, match="^argument 'id'"):
        host.CronEntry(1, "x", 1)
    with pytest.raises(TypeError, match="^argument 'entry'"):
        host.Scheduler().register("a")


def write(folder, name, text):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write(text)


def test_load_reads_yaml_files_sorted_by_id(tmp_path):
    d = str(tmp_path / "crons")
    assert host.load_crons(d) == []
    write(d, "b.yaml", "id: zeta\nexpression: every:1m\ncall: {tool: t, args: [1, x]}\n")
    write(d, "a.yml", "enabled: False\nid: alpha\nexpression: every:2h\ncall: run\ninput: {k: v}\nother: 1\n")
    write(d, "n.yml", "id: 42\nexpression: every:1s\ncall: ~\nenabled: TRUE\n")
    write(d, "m.yaml", "id: hand\nexpression: 0 9 * * *\ncall: 1\n")  # loading does not check expressions
    for skipped in ("notes.txt", "c.YAML", "d.json", "e", ".yaml"):
        write(d, skipped, "- not a cron\n")
    got = host.load_crons(d)
    assert [(c.id, c.expression, c.call, c.input, c.enabled) for c in got] == [
        ("42", "every:1s", None, None, True),
        ("alpha", "every:2h", "run", {"k": "v"}, False),
        ("hand", "0 9 * * *", 1, None, True),
        ("zeta", "every:1m", {"args": [1, "x"], "tool": "t"}, None, True),
    ]


@pytest.mark.parametrize("text, message", [
    ("id: a\nexpression: every:1s\n", "missing field `call`"),
    ("id: a\nid: b\nexpression: every:1s\ncall: 1\n", "duplicate field `id`"),
    ("- a\n", "invalid type: sequence, expected struct CronEntry"),
    ("id: a\nexpression: every:1s\ncall: 1\nenabled: yes\n", "invalid type: string \"yes\", expected a boolean"),
    ("id: [a]\nexpression: every:1s\ncall: 1\n", "invalid type: sequence, expected a string"),
    ("id: a\nexpression: every:1s\ncall: 1\n---\nid: b\n",
     "deserializing from YAML containing more than one document is not supported"),
    ("", "EOF while parsing a value"),
])
def test_a_bad_file_fails_the_whole_load(tmp_path, text, message):
    d = str(tmp_path)
    write(d, "good.yaml", "id: g\nexpression: every:1s\ncall: 1\n")
    write(d, "bad.yaml", text)
    with pytest.raises(RuntimeError) as e:
        host.load_crons(d)
    assert e.value.args[0].startswith(f"yaml error at {d}/bad.yaml: ") and message in e.value.args[0]


def test_scaffold_writes_a_file_that_loads_back(tmp_path):
    d = str(tmp_path / "new" / "crons")
    p = host.scaffold_cron(d, "daily", "every:1d", {"tool": "t", "args": ["2024", None, "a: b"]})
    assert p == os.path.join(d, "daily.yaml")
    text = open(p, encoding="utf-8").read()
    assert text.startswith("id: daily\nexpression: every:1d\ncall:\n") and text.endswith("input: {}\nenabled: true\n")
    assert host.scaffold_cron(d, "daily", "every:2d", "true") == p
    (c,) = host.load_crons(d)
    assert (c.id, c.expression, c.call, c.input, c.enabled) == ("daily", "every:2d", "true", {}, True)
    assert sorted(os.listdir(d)) == ["daily.yaml"]


@pytest.mark.parametrize("cron_id", ["..", ".", "", "a/b", "../../etc/x"])
def test_scaffold_refuses_ids_that_are_not_plain_names(tmp_path, cron_id):
    with pytest.raises(RuntimeError, match=f"^scheduler error: invalid cron id `{cron_id}`$"):
        host.scaffold_cron(str(tmp_path / "c"), cron_id, "every:1s", 1)
    assert not (tmp_path / "c").exists()


def test_scheduler_registers_lists_removes_and_fires_nothing_early():
    s = host.Scheduler()
    before = int(time.time() * 1000)
    due = s.register(host.CronEntry("a", "every:1m", 1))
    assert before + 60000 <= due
    again = s.register(host.CronEntry("a", "every:1h", 2))
    assert again >= due + 3540000
    s.register(host.CronEntry("off", "every:1s", 3, enabled=False))
    assert sorted((e.id, e.call) for e in s.list()) == [("a", 2), ("off", 3)]
    assert s.fire_due() == []
    shared = s  # the Python object shares one state
    assert shared.remove("a") is True and s.remove("a") is False and s.remove("never") is False
    assert [e.id for e in s.list()] == ["off"]
