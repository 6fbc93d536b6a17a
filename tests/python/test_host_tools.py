"""Host file tools: skill scaffolding, validation, selection and curation; checkpoint branches."""

import fcntl
import json
import os
import random
import signal
import subprocess
import sys
import threading
import uuid

import pytest

import nuvro_agents._native as n

host = n.host


@pytest.fixture
def paths(tmp_path):
    return host.AgentPaths(str(tmp_path), "a")


def skills_dir(paths):
    return os.path.join(paths.root, "agents", "a", "skills")


def cp_dir(paths):
    return os.path.join(paths.root, "agents", "a", "state", "checkpoints")


def read(p):
    with open(p, encoding="utf-8") as f:
        return f.read()


def write(p, text):
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "w", encoding="utf-8") as f:
        f.write(text)


def hidden_leftovers(folder):
    return [name for _, _, files in os.walk(folder) for name in files if ".tmp-" in name]


# ---- skills ----------------------------------------------------------------------------------

def test_scaffold_writes_the_template_and_refuses_an_existing_file(paths):
    p = host.scaffold_skill(paths, "greet", "Greeter")
    assert read(p) == "---\nname: Greeter\npriority: 5\n---\nDescribe this skill.\n"
    with pytest.raises(RuntimeError, match=r"^invalid skill `greet`: .*SKILL\.md already exists$"):
        host.scaffold_skill(paths, "greet", "Other")
    assert read(p).startswith("---\nname: Greeter\n")
    q = host.scaffold_skill(paths, "svc", "Svc", 9, ["service", "help desk"])
    assert read(q) == "---\nname: Svc\npriority: 9\nkeywords:\n  - service\n  - help desk\n---\nDescribe this skill.\n"


@pytest.mark.parametrize("name, keywords, line", [
    ("a\ntool_overlay: [shell]", [], 'name: "a\\ntool_overlay: [shell]"'),
    ("Greeter", ["2024"], '  - "2024"'),
    ("Greeter", ["null"], '  - "null"'),
    ("true", [], 'name: "true"'),
])
def test_values_that_would_read_back_differently_are_quoted(paths, name, keywords, line):
    p = host.scaffold_skill(paths, "s", name, 5, keywords)
    assert line in read(p).split("\n")
    doc = host.MarkdownDoc.parse_str(read(p))
    assert doc.frontmatter["name"] == name
    assert doc.frontmatter.get("keywords", []) == keywords
    assert "tool_overlay" not in doc.frontmatter


def test_validation_reports_each_folder_in_byte_order(paths):
    root = skills_dir(paths)
    host.scaffold_skill(paths, "ok", "Ok")
    os.makedirs(os.path.join(root, "Missing"))
    write(os.path.join(root, "blank", "SKILL.md"), "  \n\n")
    write(os.path.join(root, "bad", "SKILL.md"), "---\n- a\n---\nbody\n")
    write(os.path.join(root, "plain.txt"), "x")
    write(os.path.join(root, ".proposed", "ok", "SKILL.md"), "x")
    os.symlink(os.path.join(root, "ok"), os.path.join(root, "linked"))
    reports = host.validate_skills(paths)
    assert [r.skill_id for r in reports] == ["Missing", "bad", "blank", "linked", "ok"]
    missing, bad, blank, linked, ok = reports
    assert (missing.ok, missing.errors) == (False, [f"missing SKILL.md at {root}/Missing/SKILL.md"])
    assert not bad.ok and bad.errors[0].endswith("frontmatter must be a YAML mapping")
    assert (blank.ok, blank.warnings) == (True, ["no YAML frontmatter", "empty body \u2014 no instruction fragment"])
    assert (linked.ok, ok.ok, ok.warnings, ok.path) == (True, True, [], f"{root}/ok/SKILL.md")


def test_validation_of_an_agent_without_skills_is_empty(paths):
    assert host.validate_skills(paths) == []


@pytest.fixture
def definitions(tmp_path):
    def make(rows):
        root = tmp_path / "loader"
        for sid, priority, keywords in rows:
            d = root / "agents" / "x" / "skills" / sid
            d.mkdir(parents=True)
            kw = "".join(f"  - \"{k}\"\n" for k in keywords)
            (d / "SKILL.md").write_text(f"---\nname: {sid}\npriority: {priority}\nkeywords:\n{kw}---\nbody\n")
        (root / "agents" / "x" / "agent.yaml").write_text("model: m\n")
        return host.AgentLoader(host.HostConfig.load(str(root))).parse("x").skills
    return make


def test_selection_matches_lower_cased_substrings_and_orders_by_priority_then_id(definitions):
    skills = definitions([("b", 5, ["serv"]), ("z", 9, ["service", "SERVICE"]), ("a", 5, ["Service"]),
                          ("q", 7, ["billing"])])
    picked = host.select_skills_for(skills, "Need SERVICE now")
    assert [s.id for s in picked] == ["z", "a", "b"]
    assert host.select_skills_for(skills, "nothing here") == []
    sigma = definitions([("s", 1, ["ΟΔΟΣ"]), ("e", 1, [""])])
    assert [s.id for s in host.select_skills_for(sigma, "ΟΔΟΣ")] == ["e", "s"]
    assert [s.id for s in host.select_skills_for(sigma, "")] == ["e"]


# ---- proposals and history -------------------------------------------------------------------

def test_proposal_defaults_markdown_and_argument_checks():
    p = host.SkillProposal("a", "s", "N", "")
    assert (p.agent_id, p.skill_id, p.priority, p.keywords, p.rationale, p.success_rate) == ("a", "s", 5, [], None, None)
    assert p.to_markdown() == "---\nname: N\npriority: 5\n---\n\n"
    full = host.SkillProposal("a", "s", "N", "do it\n", ["k"], ["t"], 7, "better", 0.5)
    assert full.to_markdown() == "---\nname: N\npriority: 7\nkeywords:\n  - k\ntool_overlay:\n  - t\nrationale: better\n---\ndo it\n"
    assert full.success_rate == 0.5
    full.keywords.append("x")
    assert full.keywords == ["k"]
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        host.SkillProposal("a", "s", "N", "b", keywords="ab")
    with pytest.raises(OverflowError):
        host.SkillProposal("a", "s", "N", "b", priority=256)


def test_promote_keeps_a_pruned_history_and_revert_restores_the_newest(paths):
    live = host.scaffold_skill(paths, "s", "S")
    original = read(live)
    assert host.revert_skill(paths, "s") is None
    assert host.promote_proposal(paths, host.SkillProposal("a", "s", "S", "v1"), 3) == live
    assert len(host.list_history(paths, "s")) == 1
    assert read(live) == "---\nname: S\npriority: 5\n---\nv1\n"
    for i in range(2, 6):
        host.promote_proposal(paths, host.SkillProposal("a", "s", "S", f"v{i}"), 3)
    history = host.list_history(paths, "s")
    assert len(history) == 3 and history == sorted(history)
    assert [read(h).split("---\n")[2] for h in history] == ["v2\n", "v3\n", "v4\n"]
    assert host.revert_skill(paths, "s") == live
    assert read(live).endswith("v4\n") and len(host.list_history(paths, "s")) == 3
    host.promote_proposal(paths, host.SkillProposal("a", "s", "S", "v6"), 0)
    assert host.list_history(paths, "s") == []
    assert read(live) != original
    assert hidden_leftovers(skills_dir(paths)) == []


# Each promoter waits for the go line, then promotes its versions of one skill in order.
CONCURRENT_PROMOTER = r"""
import sys
import nuvro_agents._native as n
paths = n.host.AgentPaths(sys.argv[1], "a")
who, count = sys.argv[2], int(sys.argv[3])
sys.stdin.readline()
for i in range(count):
    n.host.promote_proposal(paths, n.host.SkillProposal("a", "s", "S", f"version {who} {i}"), 100000)
"""


def test_concurrent_promotions_of_one_skill_keep_every_replaced_version_once(paths):
    host.promote_proposal(paths, host.SkillProposal("a", "s", "S", "version first"), 100000)
    promoters = [subprocess.Popen([sys.executable, "-c", CONCURRENT_PROMOTER, paths.root, w, "150"],
                                  stdin=subprocess.PIPE, text=True) for w in "ab"]
    for p in promoters:
        p.stdin.write("go\n")
        p.stdin.flush()
    for p in promoters:
        p.communicate(timeout=120)
        assert p.returncode == 0
    body = lambda p: read(p).split("---\n")[2].strip()
    history = [body(p) for p in host.list_history(paths, "s")]
    live = body(os.path.join(skills_dir(paths), "s", "SKILL.md"))
    promoted = {f"version {w} {i}" for w in "ab" for i in range(150)}
    assert sorted(history + [live]) == sorted(promoted | {"version first"})
    for w in "ab":  # the history keeps each promoter's versions in the order it wrote them
        mine = [v for v in history if v.startswith(f"version {w} ")]
        assert mine == sorted(mine, key=lambda v: int(v.rsplit(" ", 1)[1]))
    assert hidden_leftovers(skills_dir(paths)) == []


def test_a_promotion_waiting_for_another_process_lets_the_other_threads_run(paths, lock_holder, ticker):
    host.scaffold_skill(paths, "s", "S")
    lock_holder(os.path.join(skills_dir(paths), "s"), hold=2.5)
    with ticker() as ticker:
        live = host.promote_proposal(paths, host.SkillProposal("a", "s", "S", "v1"), 3)
    assert ticker.ticks >= 10  # about 50 in the wait; 1 while the wait held the interpreter
    assert read(live).endswith("---\nv1\n") and len(host.list_history(paths, "s")) == 1


@pytest.fixture
def sigint_default():
    """SIGINT raises KeyboardInterrupt in the main thread during the test, whatever ran it."""
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, before)


def test_ctrl_c_ends_a_promotion_waiting_for_another_process_and_nothing_is_promoted(paths, lock_holder,
                                                                                       sigint_default):
    live = host.scaffold_skill(paths, "s", "S")
    original = read(live)
    holder = lock_holder(os.path.join(skills_dir(paths), "s"), hold=10)
    ctrl_c = threading.Timer(0.5, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    ctrl_c.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            host.promote_proposal(paths, host.SkillProposal("a", "s", "S", "v1"), 3)
        assert holder.held()  # it ended the wait, not the lock coming free
    finally:
        ctrl_c.cancel()
    holder.release()
    assert read(live) == original
    assert host.list_history(paths, "s") == [] and hidden_leftovers(skills_dir(paths)) == []


def test_promote_without_a_live_file_saves_no_history(paths):
    live = host.promote_proposal(paths, host.SkillProposal("a", "new", "N", "b"), 2)
    assert read(live) == "---\nname: N\npriority: 5\n---\nb\n"
    assert not os.path.exists(os.path.join(skills_dir(paths), "new", ".history"))


def test_proposals_are_staged_listed_and_rejected(paths):
    f = host.write_proposal(paths, host.SkillProposal("a", "s", "N", "b"))
    assert f == os.path.join(skills_dir(paths), ".proposed", "s", "SKILL.md")
    proposed = os.path.join(skills_dir(paths), ".proposed")
    os.makedirs(os.path.join(proposed, ".hidden"))
    write(os.path.join(proposed, "file"), "x")
    os.symlink(os.path.join(proposed, "s"), os.path.join(proposed, "link"))
    assert host.list_proposals(paths) == [".hidden", "s"]
    assert host.reject_proposal(paths, "s") is True
    assert host.reject_proposal(paths, "s") is False


def test_rejecting_a_linked_proposal_removes_the_link_only(paths, tmp_path):
    outside = tmp_path / "keep"
    outside.mkdir()
    (outside / "SKILL.md").write_text("mine")
    proposed = os.path.join(skills_dir(paths), ".proposed")
    os.makedirs(proposed)
    os.symlink(outside, os.path.join(proposed, "s"))
    assert host.reject_proposal(paths, "s") is True
    assert (outside / "SKILL.md").read_text() == "mine"


def test_a_linked_history_folder_is_not_pruned(paths, tmp_path):
    host.scaffold_skill(paths, "s", "S")
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "1.md").write_text("x")
    os.symlink(outside, os.path.join(skills_dir(paths), "s", ".history"))
    with pytest.raises(RuntimeError, match=r"^curator error: refusing to prune `.*\.history` through a symbolic link$"):
        host.promote_proposal(paths, host.SkillProposal("a", "s", "S", "b"), 0)
    assert os.listdir(outside) == ["1.md"]


def crons_dir(paths):
    return os.path.join(paths.root, "crons")


@pytest.mark.parametrize("write_it, folder_of, stems", [
    (lambda p: host.write_proposal(p, host.SkillProposal("a", "s", "N", "b")),
     lambda p: os.path.join(skills_dir(p), ".proposed", "s"), ["SKILL"]),
    # the live file's and the history copy's
    (lambda p: host.promote_proposal(p, host.SkillProposal("a", "s", "N", "b"), 5),
     lambda p: os.path.join(skills_dir(p), "s"), ["SKILL", "1700000000000"]),
    (lambda p: host.switch_branch(p, "dev"), cp_dir, ["CURRENT"]),
    (lambda p: host.scaffold_cron(crons_dir(p), "c", "every:1m", {"tool": "t"}), crons_dir, ["c"]),
], ids=["write_proposal", "promote_proposal", "switch_branch", "scaffold_cron"])
def test_the_next_write_removes_what_killed_writers_left(paths, write_it, folder_of, stems):
    write_it(paths)
    folder = folder_of(paths)
    stale = [f".{stem}.tmp-{uuid.uuid4()}" for stem in stems]
    busy = f".{stems[0]}.tmp-{uuid.uuid4()}"
    for name in stale + [busy]:
        write(os.path.join(folder, name), "x" * 4096)
    with open(os.path.join(folder, busy)) as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # a writer still at work
        write_it(paths)
    assert hidden_leftovers(folder) == [busy]


@pytest.mark.parametrize("call", [
    lambda p, s: host.reject_proposal(p, s),
    lambda p, s: host.revert_skill(p, s),
    lambda p, s: host.list_history(p, s),
    lambda p, s: host.scaffold_skill(p, s, "n"),
    lambda p, s: host.write_proposal(p, host.SkillProposal("a", s, "n", "b")),
    lambda p, s: host.promote_proposal(p, host.SkillProposal("a", s, "n", "b"), 1),
])
@pytest.mark.parametrize("sid", ["..", ".", "", "a/b"])
def test_skill_ids_must_be_plain_folder_names(paths, call, sid):
    host.scaffold_skill(paths, "keep", "K")
    with pytest.raises(RuntimeError, match=f"^invalid skill `{sid}`: not a plain folder name$"):
        call(paths, sid)
    assert os.path.exists(os.path.join(skills_dir(paths), "keep", "SKILL.md"))


@pytest.mark.parametrize("agent", ["..", "a/b", ""])
def test_the_agent_id_is_checked_before_any_file_work(tmp_path, agent):
    p = host.AgentPaths(str(tmp_path), agent)
    for call in (lambda: host.validate_skills(p), lambda: host.list_branches(p), lambda: host.current_branch(p)):
        with pytest.raises(RuntimeError, match=f"^agent spec error: invalid agent id `{agent}`$"):
            call()


# ---- branches --------------------------------------------------------------------------------

def test_a_fresh_agent_has_main_and_nothing_else(paths):
    assert host.current_branch(paths) == "main"
    assert host.list_branches(paths) == []
    assert host.latest_checkpoint(paths, "main") is None
    assert host.list_checkpoints(paths, "main") == []


def test_checkpoint_file_form_and_read_back(paths):
    c = host.write_checkpoint(paths, "main", {"z": 1, "a": {"y": 2, "b": [1.0]}})
    text = read(c.path)
    assert text.startswith("{\n  \"branch_id\": \"main\",\n  \"agent_id\": \"a\",\n")
    assert list(json.loads(text)) == ["branch_id", "agent_id", "ts_ms", "working_memory", "thread_head",
                                      "parent_branch", "path"]
    assert text.endswith("\n}") and '"thread_head": null' in text
    assert text.index('"a": {') < text.index('"z": 1') and text.index('"b"') < text.index('"y"')
    assert os.path.basename(c.path) == f"{c.ts_ms}.json"
    back = host.latest_checkpoint(paths, "main")
    for attr in ("branch_id", "agent_id", "ts_ms", "working_memory", "thread_head", "parent_branch", "path"):
        assert getattr(back, attr) == getattr(c, attr)
    assert host.list_branches(paths) == ["main"]


def test_the_next_checkpoint_removes_what_killed_writers_left(paths):
    host.write_checkpoint(paths, "main", {"i": 0})
    folder = cp_dir(paths)
    stale = [f".1700000000000.tmp-{uuid.uuid4()}", f".CURRENT.tmp-{uuid.uuid4()}"]
    busy = f".1700000000001.tmp-{uuid.uuid4()}"
    for name in stale + [busy]:
        write(os.path.join(folder, name), "{")
    with open(os.path.join(folder, busy)) as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # a writer still at work
        host.write_checkpoint(paths, "main", {"i": 1})
    assert hidden_leftovers(folder) == [busy]
    assert host.latest_checkpoint(paths, "main").working_memory == {"i": 1}


def test_checkpoints_of_one_millisecond_all_survive(paths):
    made = [host.write_checkpoint(paths, "main", {"i": i}) for i in range(20)]
    assert len({c.ts_ms for c in made}) == 20
    assert host.list_checkpoints(paths, "main") == sorted(c.path for c in made)
    assert host.latest_checkpoint(paths, "main").working_memory == {"i": 19}
    assert hidden_leftovers(cp_dir(paths)) == []


# Each writer waits for the go line, then writes its checkpoints and prints their paths.
CONCURRENT_WRITER = r"""
import json, sys
import nuvro_agents._native as n
paths = n.host.AgentPaths(sys.argv[1], "a")
who, count = int(sys.argv[2]), int(sys.argv[3])
sys.stdin.readline()
print(json.dumps([n.host.write_checkpoint(paths, "main", {"w": who, "i": i}).path for i in range(count)]))
"""


def test_concurrent_writers_of_one_branch_keep_every_acknowledged_checkpoint(paths):
    writers = [subprocess.Popen([sys.executable, "-c", CONCURRENT_WRITER, paths.root, str(w), "250"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for w in range(4)]
    for w in writers:
        w.stdin.write("go\n")
        w.stdin.flush()
    made = []
    for w in writers:
        out, _ = w.communicate(timeout=120)
        assert w.returncode == 0
        made.append(json.loads(out))
    assert len(host.list_checkpoints(paths, "main")) == sum(len(m) for m in made) == 1000
    for who, written in enumerate(made):
        assert [json.loads(read(p))["working_memory"] for p in written] == [{"w": who, "i": i} for i in range(250)]
        stamps = [int(os.path.basename(p)[:-len(".json")]) for p in written]
        assert stamps == sorted(set(stamps))  # names follow the order of one writer's writes


def test_large_objects_are_written_whole_with_sorted_keys(paths, tmp_path):
    keys = [f"k{i:05}" for i in range(20000)]
    random.Random(7).shuffle(keys)
    big = {k: [int(k[1:]), {"v": k, "n": None}] for k in keys}
    c = host.write_checkpoint(paths, "main", big, thread_head={"head": big})
    on_disk = json.loads(read(c.path))
    assert list(on_disk["working_memory"]) == sorted(keys) and on_disk["working_memory"] == big
    assert on_disk["thread_head"] == {"head": big}
    assert host.latest_checkpoint(paths, "main").working_memory == big
    hp = host.HostPaths(str(tmp_path / "host"))
    a = host.cache_artifact(hp, "skill", "s", "1", big)
    assert list(json.loads(read(a.path))["payload"]) == sorted(keys)
    assert host.resolve_artifact(hp, "skill", "s", "1").payload == big
    crons = str(tmp_path / "crons")
    host.scaffold_cron(crons, "c", "every:1m", big)
    assert host.load_crons(crons)[0].call == big


@pytest.mark.parametrize("content, expect", [
    ('{"path": "/elsewhere", "ts_ms": 5, "extra": 1, "working_memory": [1], "agent_id": "a", "branch_id": "b"}',
     {"ts_ms": 5, "working_memory": [1], "thread_head": None, "parent_branch": None}),
    ('["b", "a", 7, {"k": 1}, {"h": 2}, "p", null]',
     {"ts_ms": 7, "working_memory": {"k": 1}, "thread_head": {"h": 2}, "parent_branch": "p"}),
])
def test_checkpoint_reader_takes_any_order_and_the_list_form(paths, content, expect):
    f = os.path.join(cp_dir(paths), "b", "100.json")
    write(f, content)
    c = host.latest_checkpoint(paths, "b")
    assert {k: getattr(c, k) for k in expect} == expect
    assert c.path == f


@pytest.mark.parametrize("content, message", [
    ('{"branch_id": "b", "agent_id": "a", "ts_ms": 1}', "missing field `working_memory`"),
    ('{"branch_id": "b", "branch_id": "b", "agent_id": "a", "ts_ms": 1, "working_memory": 1}',
     "duplicate field `branch_id`"),
    ('{"branch_id": "b", "agent_id": "a", "ts_ms": -1, "working_memory": 1}', "expected u64"),
    ('{"branch_id": "b", "agent_id": "a", "ts_ms": 1, "working_memory": 1, "path": 3}', "expected path string"),
    ('"x"', "expected struct Checkpoint"),
    ('{"branch_id": ', "EOF while parsing"),
])
def test_a_malformed_checkpoint_is_a_json_error_naming_the_file(paths, content, message):
    f = os.path.join(cp_dir(paths), "b", "100.json")
    write(f, content)
    with pytest.raises(RuntimeError) as e:
        host.latest_checkpoint(paths, "b")
    assert e.value.args[0].startswith(f"json error at {f}: ") and message in e.value.args[0]
    assert read(f) == content


def test_latest_takes_the_greatest_json_name(paths):
    folder = os.path.join(cp_dir(paths), "b")
    write(os.path.join(folder, "notes.txt"), "x")
    write(os.path.join(folder, ".json"), "x")
    assert host.latest_checkpoint(paths, "b") is None
    write(os.path.join(folder, "9.json"), '{"branch_id":"b","agent_id":"a","ts_ms":9,"working_memory":9}')
    write(os.path.join(folder, "10.json"), '{"branch_id":"b","agent_id":"a","ts_ms":10,"working_memory":10}')
    assert host.latest_checkpoint(paths, "b").working_memory == 9
    assert [os.path.basename(p) for p in host.list_checkpoints(paths, "b")] == ["10.json", "9.json"]


def test_fork_copies_the_newest_snapshot_with_the_source_as_parent(paths):
    with pytest.raises(RuntimeError, match=r"^branching error: no checkpoint to fork from in `main`$"):
        host.fork_branch(paths, "main", "dev")
    src = host.write_checkpoint(paths, "main", {"k": 1}, thread_head={"t": 1})
    f = host.fork_branch(paths, "main", "dev")
    assert (f.branch_id, f.parent_branch, f.working_memory, f.thread_head, f.agent_id) == ("dev", "main", {"k": 1}, {"t": 1}, "a")
    assert f.ts_ms >= src.ts_ms
    again = host.fork_branch(paths, "dev", "dev")
    assert again.parent_branch == "dev" and len(host.list_checkpoints(paths, "dev")) == 2
    assert host.current_branch(paths) == "main"


def test_a_failed_fork_leaves_no_branch_behind(tmp_path):
    # A root that is not UTF-8 cannot be written into the new checkpoint's path field.
    paths = host.AgentPaths(os.fsdecode(os.fsencode(str(tmp_path)) + b"/r\xff"), "a")
    write(os.path.join(cp_dir(paths), "main", "1.json"),
          '{"branch_id": "main", "agent_id": "a", "ts_ms": 1, "working_memory": {"k": 1}}')
    with pytest.raises(RuntimeError, match="path contains invalid UTF-8 characters$"):
        host.fork_branch(paths, "main", "dev")
    assert host.list_branches(paths) == ["main"]
    assert os.listdir(cp_dir(paths)) == ["main"]


def test_what_a_killed_fork_left_is_not_listed_and_goes_with_the_next_write(paths):
    host.write_checkpoint(paths, "main", {"k": 1})
    stale, busy = (os.path.join(cp_dir(paths), f".dev.tmp-{uuid.uuid4()}") for _ in range(2))
    for folder in (stale, busy):
        write(os.path.join(folder, "1.json"), '{"branch_id": "dev", "agent_id": "a", "ts_ms": 1, "working_memory": 1}')
    held = os.open(busy, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)  # a fork still at work
        assert host.list_branches(paths) == ["main"]
        f = host.fork_branch(paths, "main", "dev")
    finally:
        os.close(held)
    assert host.list_branches(paths) == ["dev", "main"]
    assert host.list_checkpoints(paths, "dev") == [f.path] and json.loads(read(f.path))["path"] == f.path
    assert sorted(os.listdir(cp_dir(paths))) == sorted(["dev", "main", os.path.basename(busy)])


def test_prune_counts_only_removed_entries(paths):
    for i in range(5):
        host.write_checkpoint(paths, "main", {"i": i})
    folder = os.path.join(cp_dir(paths), "main")
    os.makedirs(os.path.join(folder, "0stray"))
    assert host.prune_branch(paths, "main", 2) == 3
    assert os.path.isdir(os.path.join(folder, "0stray"))
    assert [json.loads(read(f))["working_memory"] for f in host.list_checkpoints(paths, "main")] == [{"i": 3}, {"i": 4}]
    assert host.prune_branch(paths, "main", 10) == 0
    assert host.prune_branch(paths, "gone", 0) == 0
    assert host.prune_branch(paths, "main", 0) == 2


def test_a_linked_branch_folder_is_not_pruned(paths, tmp_path):
    outside = tmp_path / "out"
    outside.mkdir()
    (outside / "1.json").write_text("{}")
    os.makedirs(cp_dir(paths))
    os.symlink(outside, os.path.join(cp_dir(paths), "b"))
    with pytest.raises(RuntimeError, match=r"^branching error: refusing to prune `.*/b` through a symbolic link$"):
        host.prune_branch(paths, "b", 0)
    assert os.listdir(outside) == ["1.json"]
    host.delete_branch(paths, "b")
    assert os.listdir(outside) == ["1.json"] and not os.path.lexists(os.path.join(cp_dir(paths), "b"))


def test_delete_guards_main_and_ids(paths):
    host.write_checkpoint(paths, "main", {})
    with pytest.raises(RuntimeError, match=r"^branching error: refusing to delete `main` without force$"):
        host.delete_branch(paths, "main")
    assert host.list_branches(paths) == ["main"]
    host.delete_branch(paths, "main", True)
    assert host.list_branches(paths) == []
    host.delete_branch(paths, "never")
    for bad in ("main/", "..", "../..", ".", ""):
        with pytest.raises(RuntimeError, match=f"^branching error: invalid branch id `{bad}`$"):
            host.delete_branch(paths, bad, True)
    assert os.path.isdir(os.path.join(paths.root, "agents", "a"))


def test_switch_and_current_branch(paths):
    host.switch_branch(paths, "dev")
    current = os.path.join(cp_dir(paths), "CURRENT")
    with open(current, "rb") as f:
        assert f.read() == b"dev"
    assert host.current_branch(paths) == "dev" and host.list_branches(paths) == []
    write(current, "feature\n")
    assert host.current_branch(paths) == "feature"
    write(current, "  \n")
    assert host.current_branch(paths) == ""
    os.remove(current)
    os.makedirs(current)
    assert host.current_branch(paths) == "main"


def test_list_branches_keeps_folders_by_their_own_type(paths, tmp_path):
    for b in ("dev", "Main", ".hidden"):
        os.makedirs(os.path.join(cp_dir(paths), b))
    os.symlink(tmp_path, os.path.join(cp_dir(paths), "link"))
    host.switch_branch(paths, "x")
    assert host.list_branches(paths) == [".hidden", "Main", "dev"]


def test_diff_compares_object_memories_strictly(paths):
    host.write_checkpoint(paths, "a", {"x": 1, "y": 2, "n": 1, "same": {"k": [1]}})
    host.write_checkpoint(paths, "b", {"y": 3, "z": 4, "n": 1.0, "same": {"k": [1]}})
    assert host.diff_branches(paths, "a", "b") == {
        "added_keys": ["z"], "removed_keys": ["x"],
        "changed_keys": [{"key": "n", "a": 1, "b": 1.0}, {"key": "y", "a": 2, "b": 3}]}
    assert host.diff_branches(paths, "a", "a") == {"added_keys": [], "removed_keys": [], "changed_keys": []}
    host.write_checkpoint(paths, "s1", [1])
    host.write_checkpoint(paths, "s2", "text")
    assert host.diff_branches(paths, "s1", "s2") == {"added_keys": [], "removed_keys": [], "changed_keys": []}
    with pytest.raises(RuntimeError, match=r"^branching error: no checkpoint in branch `none`$"):
        host.diff_branches(paths, "none", "a")
    with pytest.raises(RuntimeError, match=r"^branching error: no checkpoint in branch `none`$"):
        host.diff_branches(paths, "a", "none")


def test_argument_types_are_checked(paths):
    with pytest.raises(TypeError):
        host.write_checkpoint("not paths", "main", {})
    with pytest.raises(OverflowError):
        host.prune_branch(paths, "main", -1)
    with pytest.raises(TypeError):
        host.delete_branch(paths, "x", 1)
    with pytest.raises(TypeError):
        host.write_checkpoint(paths, "main", {1j})
