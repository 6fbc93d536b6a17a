"""Evaluation suites: finding, reading, listing and scaffolding suite files, the three scorers,
and runs against a Python responder or an agent on a HostRuntime."""

import json
import os

import pytest

import nuvro_agents._native as n

host = n.host


@pytest.fixture
def root(tmp_path):
    (tmp_path / "evals").mkdir()
    return tmp_path


@pytest.fixture
def hp(root):
    return host.HostPaths(str(root))


def write(root, name, text):
    p = root / "evals" / name
    p.write_text(text)
    return p


def error_text(fn, *args, **kwargs):
    with pytest.raises(RuntimeError) as e:
        fn(*args, **kwargs)
    return e.value.args[0]


def one_case_suite(root, scorer, expected, suite_id="one"):
    write(root, f"{suite_id}.json", json.dumps(
        {"id": suite_id, "scorer": scorer, "cases": [{"id": "c", "input": "in", "expected": expected}]}))
    return host.load_suite(host.HostPaths(str(root)), suite_id)


def score(root, scorer, expected, output):
    r = host.run_suite_sync(one_case_suite(root, scorer, expected), "ag", responder=lambda _: output).results[0]
    return r.passed, r.score, r.reason


# ---- reading -----------------------------------------------------------------------------------

def test_yaml_scalars_are_text_and_the_null_spellings_leave_no_description(root, hp):
    write(root, "s.yaml", "id: 42\nscorer: true\ndescription: ~\ncases:\n"
                          "  - id: 1.5\n    input: 42\n    expected: {contains: [a, 2], n: 1}\n")
    s = host.load_suite(hp, "s")
    assert (s.id, s.scorer, s.description) == ("42", "true", None)
    [c] = s.cases
    assert (c.id, c.input, c.expected) == ("1.5", "42", {"contains": ["a", 2], "n": 1})
    assert s.cases[0] is not s.cases[0] and c.expected is not c.expected


@pytest.mark.parametrize("text, id, inputs", [
    ("id: ~\ncases:\n  - {id: c, input: null, expected: 1}\n  - {id: d, input: NULL # c\n, expected: 1}\n",
     "~", ["null", "NULL"]),
    ("id:\nnull: 1\ncases: [{id: c, input: , expected: 1}]\n", "", [""]),
    ("{id: Null, cases: [{id: c, input: ~, expected: 1}]}\n", "Null", ["~"]),
])
def test_a_null_where_text_is_expected_is_the_text_written(root, hp, text, id, inputs):
    write(root, "n.yaml", "scorer: s\n" + text if not text.startswith("{") else text.replace("{", "{scorer: s, ", 1))
    s = host.load_suite(hp, "n")
    assert (s.id, [c.input for c in s.cases]) == (id, inputs)


@pytest.mark.parametrize("spelling, expected", [
    ("", None), ("~", None), ("null", None), ("Null", None), ("NULL", None), ("!!null ''", None),
    ("'null'", "null"), ("x y", "x y"), ("12", "12"),
])
def test_description_is_absent_only_for_a_null(root, hp, spelling, expected):
    write(root, "d.yaml", f"id: d\nscorer: s\ndescription: {spelling}\ncases: []\n")
    assert host.load_suite(hp, "d").description == expected


@pytest.mark.parametrize("text, message", [
    ("", "EOF while parsing a value"),
    ("id: a\n---\nid: b\n", "deserializing from YAML containing more than one document is not supported"),
    ("scorer: s\n", "missing field `id`"),
    ("id: a\ncases: []\n", "missing field `scorer`"),
    ("id: a\nscorer: s\n", "missing field `cases`"),
    ("id: a\nid: b\nscorer: s\ncases: []\n", "duplicate field `id`"),
    ("- 1\n", "expected struct EvalSuite"),
    ("id: [1]\nscorer: s\ncases: []\n", "expected a string"),
    ("id: a\nscorer: s\ncases: 3\n", "expected a sequence"),
    ("id: a\nscorer: s\ncases: [1]\n", "expected struct EvalCase"),
    ("id: a\nscorer: s\ncases: [{input: i, expected: 1}]\n", "missing field `id`"),
    ("id: a\nscorer: s\ncases: [{id: c, expected: 1}]\n", "missing field `input`"),
    ("id: a\nscorer: s\ncases: [{id: c, input: i}]\n", "missing field `expected`"),
])
def test_a_broken_yaml_suite_is_a_yaml_error_naming_the_file(root, hp, text, message):
    p = write(root, "b.yaml", text)
    e = error_text(host.load_suite, hp, "b")
    assert e.startswith(f"yaml error at {p}: ") and message in e


@pytest.mark.parametrize("text, message", [
    ('{"id": 42, "scorer": "s", "cases": []}', "invalid type: integer `42`, expected a string"),
    ('["a", "s", null]', "expected struct EvalSuite with 4 elements"),
    ('{"id": "a", "scorer": "s", "cases": [["c", "i"]]}', "expected struct EvalCase with 3 elements"),
    ('{"id": "a", "scorer": "s", "cases": []} x', "trailing characters"),
    ("id: a\nscorer: s\ncases: []\n", "expected value"),
])
def test_a_broken_json_suite_is_a_json_error_naming_the_file(root, hp, text, message):
    p = write(root, "j.json", text)
    e = error_text(host.load_suite, hp, "j")
    assert e.startswith(f"json error at {p}: ") and message in e


def test_the_list_forms_of_a_json_suite_and_its_cases(root, hp):
    write(root, "l.json", '["l", "regex", "about", [["c", "i", {"regex": "x"}], {"id": "d", "input": "j", "expected": 1}]]')
    s = host.load_suite(hp, "l")
    assert (s.id, s.scorer, s.description) == ("l", "regex", "about")
    assert [(c.id, c.input, c.expected) for c in s.cases] == [("c", "i", {"regex": "x"}), ("d", "j", 1)]


def test_load_suite_reads_the_first_regular_file_of_yaml_yml_json_and_returns_its_error(root, hp):
    write(root, "x.json", '{"id": "from-json", "scorer": "s", "cases": []}')
    assert host.load_suite(hp, "x").id == "from-json"
    write(root, "x.yml", "id: from-yml\nscorer: s\ncases: []\n")
    assert host.load_suite(hp, "x").id == "from-yml"
    (root / "evals" / "x.yaml").mkdir()  # not a regular file: passed by
    assert host.load_suite(hp, "x").id == "from-yml"
    write(root, "y.yaml", "id: [")
    write(root, "y.json", '{"id": "fine", "scorer": "s", "cases": []}')
    assert error_text(host.load_suite, hp, "y").startswith("yaml error at ")


def test_load_suite_without_a_file_names_the_id_and_the_folder(hp):
    assert error_text(host.load_suite, hp, "nope") == f"eval error: no suite `nope` under {hp.evals_dir}"


def test_load_suite_at_picks_the_reader_by_the_exact_json_extension(root):
    yaml_text = "id: a\nscorer: s\ncases: []\n"
    assert host.load_suite_at(write(root, "A.YAML", yaml_text)).id == "a"
    assert host.load_suite_at(str(write(root, "a.txt", yaml_text))).id == "a"
    assert host.load_suite_at(write(root, "noext", yaml_text)).id == "a"
    assert host.load_suite_at(write(root, "a.JSON", yaml_text)).id == "a"
    assert error_text(host.load_suite_at, write(root, "a.json", yaml_text)).startswith("json error at ")
    missing = root / "evals" / "missing.yaml"
    assert error_text(host.load_suite_at, missing).startswith(f"io error at {missing}: ")


def test_list_suites_keeps_duplicates_and_skips_other_names(root, hp):
    assert host.list_suites(host.HostPaths(str(root / "none"))) == []
    for name in ("b.yaml", "a.json", "a.yaml", "c.yml", "d.YAML", "e.txt", ".yaml", "f.g.json"):
        write(root, name, "")
    assert host.list_suites(hp) == ["a", "a", "b", "c", "f.g"]


# ---- scaffolding -----------------------------------------------------------------------------

STARTER = ("scorer: contains\ndescription: Smoke check.\ncases:\n  - id: identity\n    input: hello\n"
           "    expected:\n      contains:\n        - default\n")


def test_scaffold_writes_the_starter_suite_which_loads_back(tmp_path):
    hp = host.HostPaths(str(tmp_path))
    p = host.scaffold_suite(hp, "smoke")
    assert p == os.path.join(hp.evals_dir, "smoke.yaml")
    with open(p) as f:
        assert f.read() == "id: smoke\n" + STARTER
    s = host.load_suite(hp, "smoke")
    assert (s.id, s.scorer, s.description) == ("smoke", "contains", "Smoke check.")
    assert [(c.id, c.input, c.expected) for c in s.cases] == [("identity", "hello", {"contains": ["default"]})]
    assert [x for x in os.listdir(hp.evals_dir)] == ["smoke.yaml"]


@pytest.mark.parametrize("suite_id", ["a: b", "42", "true", "- x", "#c", " pad"])
def test_a_scaffolded_id_reads_back_as_itself(hp, suite_id):
    host.scaffold_suite(hp, suite_id)
    assert host.load_suite(hp, suite_id).id == suite_id


def test_scaffold_refuses_anything_at_the_yaml_target_and_leaves_it(root, hp):
    p = write(root, "s.yaml", "mine")
    assert error_text(host.scaffold_suite, hp, "s") == f"eval error: {p} already exists"
    assert p.read_text() == "mine"
    (root / "evals" / "d.yaml").mkdir()
    assert "already exists" in error_text(host.scaffold_suite, hp, "d")
    os.symlink(root / "nowhere", root / "evals" / "l.yaml")
    assert "already exists" in error_text(host.scaffold_suite, hp, "l")
    write(root, "j.json", "")
    assert host.scaffold_suite(hp, "j").endswith("j.yaml")


def test_a_slash_in_a_suite_id_adds_a_level(root, hp):
    assert error_text(host.scaffold_suite, hp, "sub/x").startswith("io error at ")
    (root / "evals" / "sub").mkdir()
    assert host.scaffold_suite(hp, "sub/x") == os.path.join(hp.evals_dir, "sub", "x.yaml")
    assert host.load_suite(hp, "sub/x").id == "sub/x"


@pytest.mark.parametrize("suite_id", ["../../x", "..", "a/../../b", "/tmp/x", "a\0b"])
def test_a_suite_id_leaving_the_evals_folder_is_refused_before_any_file_work(tmp_path, suite_id):
    hp = host.HostPaths(str(tmp_path / "root"))
    for fn in (host.scaffold_suite, host.load_suite):
        assert error_text(fn, hp, suite_id) == f"eval error: invalid suite id `{suite_id}`"
    assert not (tmp_path / "root").exists() and not (tmp_path / "x.yaml").exists()


# ---- scorers ---------------------------------------------------------------------------------

@pytest.mark.parametrize("scorer, expected, output, verdict", [
    ("regex", {"regex": "b+"}, "abbbc", (True, 1.0, None)),
    ("regex", {"regex": "^b"}, "ab", (False, 0.0, "pattern `^b` did not match")),
    ("regex", {"regex": "é."}, "café!", (True, 1.0, None)),
    ("regex", {"regex": 5}, "5", (False, 0.0, "`regex` expected to be a string")),
    ("regex", "b", "b", (False, 0.0, "`regex` expected to be a string")),
    ("contains", {"contains": ["a", "b", "c"]}, "a c", (False, 2 / 3, 'missing 1/3 substring(s): ["b"]')),
    ("contains", {"contains": ["a", "a", "b"]}, "b", (False, 1 / 3, 'missing 2/3 substring(s): ["a", "a"]')),
    ("contains", {"contains": ["q\"\\\n"]}, "", (False, 0.0, 'missing 1/1 substring(s): ["q\\"\\\\\\n"]')),
    ("contains", {"contains": ["", "x"]}, "x", (True, 1.0, None)),
    ("contains", {"contains": ["A"]}, "a", (False, 0.0, 'missing 1/1 substring(s): ["A"]')),
    ("contains", {"contains": [1, 2]}, "12", (False, 0.0, "`contains` expected to be a non-empty list")),
    ("contains", {"contains": "a"}, "a", (False, 0.0, "`contains` expected to be a non-empty list")),
    ("contains", {}, "a", (False, 0.0, "`contains` expected to be a non-empty list")),
    ("excludes", {}, "a", (True, 1.0, None)),
    ("excludes", {"excludes": [1, "zz"]}, "a", (True, 1.0, None)),
    ("excludes", {"excludes": ["b", "", "a"]}, "a", (False, 0.0, 'forbidden substring(s) appeared: ["", "a"]')),
])
def test_the_three_scorers(root, scorer, expected, output, verdict):
    assert score(root, scorer, expected, output) == verdict


def test_an_invalid_regex_fails_with_the_engine_text_and_logs_nothing(root, capfd):
    passed, value, reason = score(root, "regex", {"regex": "(a"}, "a")
    assert (passed, value) == (False, 0.0)
    assert reason.startswith("invalid regex `(a`: ") and len(reason) > len("invalid regex `(a`: ")
    assert capfd.readouterr().err == ""


# ---- runs ------------------------------------------------------------------------------------

MIXED = ("id: m\nscorer: contains\ncases:\n"
         "  - {id: c1, input: one, expected: {contains: [ONE]}}\n"
         "  - {id: c2, input: two, expected: {contains: [TWO, x]}}\n"
         "  - {id: c3, input: three, expected: {contains: [nope]}}\n")


def test_a_run_calls_the_responder_once_per_case_in_order(root, hp):
    write(root, "m.yaml", MIXED)
    seen = []

    def responder(text):
        seen.append(text)
        return text.upper() + " x"

    run = host.run_suite_sync(host.load_suite(hp, "m"), "agent-7", responder)
    assert seen == ["one", "two", "three"]
    assert (run.suite_id, run.agent_id, run.total, run.passed) == ("m", "agent-7", 3, 2)
    assert run.pass_rate() == 2 / 3
    assert [(r.case_id, r.output, r.passed, r.score, r.reason) for r in run.results] == [
        ("c1", "ONE x", True, 1.0, None), ("c2", "TWO x", True, 1.0, None),
        ("c3", "THREE x", False, 0.0, 'missing 1/1 substring(s): ["nope"]')]


def test_an_empty_suite_runs_nothing_and_passes_fully(root, hp):
    write(root, "e.yaml", "id: e\nscorer: contains\ncases:\n")
    run = host.run_suite_sync(host.load_suite(hp, "e"), "a", responder=lambda _: pytest.fail("called"))
    assert (run.total, run.passed, run.results, run.pass_rate()) == (0, 0, [], 1.0)


def test_an_unknown_scorer_fails_before_any_case(root, hp):
    suite = one_case_suite(root, "Contains", {"contains": ["a"]})
    assert error_text(host.run_suite_sync, suite, "a", lambda _: pytest.fail("called")) == \
        "eval error: unknown scorer `Contains`"


@pytest.mark.parametrize("answer, output", [
    (lambda _: 42, "42"),
    (lambda _: None, "None"),
    (lambda _: ["a"], "['a']"),
    (5, "ERROR: TypeError: 'int' object is not callable"),
])
def test_a_non_str_answer_is_its_str(root, answer, output):
    suite = one_case_suite(root, "excludes", {})
    assert host.run_suite_sync(suite, "a", answer).results[0].output == output


class Boom(Exception):
    pass


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


def boom(_):
    raise ValueError("boom")


def nested(_):
    raise Boom("deep")


async def async_answer(_):
    return "never awaited"


@pytest.mark.parametrize("responder, output, shown", [
    (boom, "ERROR: ValueError: boom", "ValueError: boom"),
    (nested, "ERROR: Boom: deep", "Boom: deep"),
    (lambda _: Unprintable(), "ERROR: ValueError: no text", "ValueError: no text"),
    (async_answer, "ERROR: TypeError: responder returned a coroutine", "TypeError: responder returned a coroutine"),
])
def test_a_raising_responder_gives_an_error_answer_shown_on_stderr(root, capfd, responder, output, shown):
    suite = one_case_suite(root, "excludes", {"excludes": ["awaited"]})
    run = host.run_suite_sync(suite, "a", responder)
    [r] = run.results
    assert (r.output, r.passed) == (output, True)
    err = capfd.readouterr().err
    assert shown in err and "never awaited" not in err


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_in_the_responder_ends_the_run(root, exc):
    suite = one_case_suite(root, "excludes", {})

    def responder(_):
        raise exc()

    with pytest.raises(exc):
        host.run_suite_sync(suite, "a", responder)


def test_the_responder_wins_over_a_runtime_which_is_still_type_checked(root, hp, tmp_path):
    suite = one_case_suite(root, "excludes", {})
    with pytest.raises(TypeError, match="^argument 'runtime': 'int' object cannot be converted to 'HostRuntime'$"):
        host.run_suite_sync(suite, "a", lambda _: "x", 3)
    rt = host.HostRuntime.start(host.HostConfig.load(str(tmp_path)))
    try:
        run = host.run_suite_sync(suite, "ghost", responder=lambda _: "x", runtime=rt)
        assert run.results[0].output == "x" and rt.lookup("ghost") is None
    finally:
        rt.shutdown()


def test_without_responder_or_runtime_the_run_is_refused(root):
    suite = one_case_suite(root, "excludes", {})
    for args in [(), (None,), (None, None)]:
        with pytest.raises(ValueError, match="^run_suite_sync requires either `responder` callable or `runtime` HostRuntime$"):
            host.run_suite_sync(suite, "a", *args)
    with pytest.raises(TypeError, match="^argument 'suite'"):
        host.run_suite_sync(object(), "a", lambda _: "")


@pytest.fixture
def rt(tmp_path):
    d = tmp_path / "agents" / "bot"
    d.mkdir(parents=True)
    (d / "agent.yaml").write_text("model: m1\n")
    (tmp_path / "evals").mkdir()
    r = host.HostRuntime.start(host.HostConfig.load(str(tmp_path)))
    yield r
    r.shutdown()


def test_a_runtime_run_asks_the_agent_for_a_preview_per_case_and_leaves_it_running(tmp_path, rt):
    write(tmp_path, "m.yaml", MIXED)
    suite = host.load_suite(host.HostPaths(str(tmp_path)), "m")
    run = host.run_suite_sync(suite, "bot", runtime=rt)
    previews = [rt.lookup("bot").preview(i) for i in ("one", "two", "three")]
    assert [r.output for r in run.results] == previews
    assert all(r.passed is False for r in run.results)  # previews echo the input as given
    assert rt.lookup("bot") is not None


def test_a_runtime_run_of_a_missing_agent_raises_a_runtime_error(tmp_path, rt):
    suite = one_case_suite(tmp_path, "excludes", {})
    e = error_text(host.run_suite_sync, suite, "ghost", runtime=rt)
    assert e == f"spawn agent: agent `ghost` not found at {tmp_path / 'agents' / 'ghost'}"


def test_a_failed_preview_becomes_an_error_answer(tmp_path, rt):
    suite = one_case_suite(tmp_path, "contains", {"contains": ["dropped"]})
    handle = rt.spawn_agent("bot")
    handle.stop()
    outputs = set()
    for _ in range(200):  # until the stop has landed
        outputs = {r.output for r in host.run_suite_sync(suite, "bot", runtime=rt).results}
        if any(o.startswith("ERROR: ") for o in outputs):
            break
    assert outputs == {"ERROR: actor system error: agent bot dropped before reply"}
