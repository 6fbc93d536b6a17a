"""The artifact cache: slugs, and caching, resolving, listing and deleting artifact files."""

import fcntl
import json
import os
import uuid

import pytest

import nuvro_agents._native as n

host = n.host

KINDS = '["tool_set", "skill", "persona", "agent", "workflow", "harness", "channel"]'


@pytest.fixture
def hp(tmp_path):
    return host.HostPaths(str(tmp_path))


def error_text(fn, *args):
    with pytest.raises(RuntimeError) as e:
        fn(*args)
    return e.value.args[0]


def file_of(hp, kind, id, version):
    return os.path.join(hp.registry_dir, kind, id, version + ".json")


# ---- slugs -----------------------------------------------------------------------------------

@pytest.mark.parametrize("slug, parts", [
    ("agent:planner@1.2.0", ("agent", "planner", "1.2.0")),
    ("skill:x", ("skill", "x", None)),
    ("skill:x@", ("skill", "x", "")),
    ("skill:a:b@1@2", ("skill", "a:b", "1@2")),
    ("tool_set: x @ y", ("tool_set", " x ", " y")),
])
def test_parse_slug_splits_at_the_first_colon_and_the_first_at(slug, parts):
    s = host.parse_slug(slug)
    assert (s.kind, s.id, s.version) == parts


@pytest.mark.parametrize("slug, message", [
    ("noslug", "invalid slug `noslug` (expected kind:id@version)"),
    ("planner@1.0", "invalid slug `planner@1.0` (expected kind:id@version)"),
    ("Agent:a@1", f"unknown kind `Agent` (valid: {KINDS})"),
    ("model:a@1", f"unknown kind `model` (valid: {KINDS})"),
    (":x", f"unknown kind `` (valid: {KINDS})"),
    ("Agent:", f"unknown kind `Agent` (valid: {KINDS})"),
    ("agent:@1", "empty id in `agent:@1`"),
    ("agent:", "empty id in `agent:`"),
])
def test_a_bad_slug_is_a_value_error(slug, message):
    with pytest.raises(ValueError) as e:
        host.parse_slug(slug)
    assert e.value.args == ("registry error: " + message,)


# ---- the cache file --------------------------------------------------------------------------

def test_cache_then_resolve_gives_the_same_record_and_the_file_form(hp):
    a = host.cache_artifact(hp, "agent", "planner", "1.0.0", {"b": [1, {"d": 1, "c": 2}], "a": None})
    path = file_of(hp, "agent", "planner", "1.0.0")
    assert (a.kind, a.id, a.version, a.slug, a.path) == ("agent", "planner", "1.0.0", "agent:planner@1.0.0", path)
    assert list(a.payload) == ["a", "b"] and a.cached_at_ms > 0
    with open(path) as f:
        text = f.read()
    assert text == (
        '{\n  "kind": "agent",\n  "id": "planner",\n  "version": "1.0.0",\n  "payload": {\n    "a": null,\n'
        '    "b": [\n      1,\n      {\n        "c": 2,\n        "d": 1\n      }\n    ]\n  },\n'
        f'  "cached_at_ms": {a.cached_at_ms},\n  "path": {json.dumps(path)}\n}}')
    r = host.resolve_artifact(hp, "agent", "planner", "1.0.0")
    assert (r.kind, r.id, r.version, r.payload, r.cached_at_ms, r.path) == \
        (a.kind, a.id, a.version, a.payload, a.cached_at_ms, a.path)
    assert os.listdir(os.path.dirname(path)) == ["1.0.0.json"]


def test_caching_again_replaces_the_file(hp):
    first = host.cache_artifact(hp, "skill", "s", "1", "old")
    second = host.cache_artifact(hp, "skill", "s", "1", "new")
    assert second.cached_at_ms >= first.cached_at_ms
    assert host.resolve_artifact(hp, "skill", "s", "1").payload == "new"


def test_the_next_write_of_an_artifact_removes_what_killed_writers_of_it_left(hp):
    host.cache_artifact(hp, "agent", "p", "1.0", 1)
    folder = os.path.dirname(file_of(hp, "agent", "p", "1.0"))
    stale = [f".1.0.tmp-{uuid.uuid4()}" for _ in range(2)]
    kept = [f".1.0.tmp-{uuid.uuid4()}",  # a writer still at work holds it
            f".2.tmp-{uuid.uuid4()}",  # another version's
            ".1.0.tmp-not-a-uuid"]
    for name in stale + kept:
        with open(os.path.join(folder, name), "w") as f:
            f.write("{")
    with open(os.path.join(folder, kept[0])) as busy:
        fcntl.flock(busy, fcntl.LOCK_EX)
        host.cache_artifact(hp, "agent", "p", "1.0", 2)
    assert sorted(os.listdir(folder)) == sorted(["1.0.json"] + kept)
    assert host.resolve_artifact(hp, "agent", "p", "1.0").payload == 2


def test_a_payload_json_cannot_encode_raises_its_own_error_and_writes_nothing(hp):
    with pytest.raises(TypeError, match="not JSON serializable"):
        host.cache_artifact(hp, "agent", "a", "1", object())
    assert not os.path.exists(hp.registry_dir)


@pytest.mark.parametrize("text, read", [
    ('{"kind": "skill", "id": "zz", "version": "9", "payload": 1, "path": "/elsewhere"}', ("skill", "zz", "9", 1, 0)),
    ('{"payload": [], "version": "v", "id": "i", "kind": "k", "extra": {"x": 1}, "cached_at_ms": 7, "path": null}',
     ("k", "i", "v", [], 7)),
    ('["k", "i", "v", {"a": 1}]', ("k", "i", "v", {"a": 1}, 0)),
    ('["k", "i", "v", 2, 5, "/x"]', ("k", "i", "v", 2, 5)),
])
def test_resolve_reads_what_the_file_holds_and_where_it_lies(hp, text, read):
    path = file_of(hp, "agent", "p", "1")
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        f.write(text)
    r = host.resolve_artifact(hp, "agent", "p", "1")
    assert (r.kind, r.id, r.version, r.payload, r.cached_at_ms) == read
    assert r.path == path


@pytest.mark.parametrize("text, message", [
    ('["k", "i", "v"]', "expected struct CachedArtifact with 6 elements"),
    ('{"kind": "k", "id": "i", "payload": 1}', "missing field `version`"),
    ('{"id": "i", "version": "v"}', "missing field `kind`"),
    ('{"kind": "k", "id": "i", "version": "v"}', "missing field `payload`"),
    ('{"kind": "k", "kind": "k"}', "duplicate field `kind`"),
    ('{"kind": "k", "id": "i", "version": "v", "payload": 1, "cached_at_ms": -1}', "expected u64"),
    ('{"kind": "k", "id": "i", "version": "v", "payload": 1, "cached_at_ms": 1.5}', "expected u64"),
    ('{"kind": "k", "id": "i", "version": "v", "payload": 1, "path": 3}', "expected path string"),
    ('{"kind": 1, "id": "i", "version": "v", "payload": 1}', "expected a string"),
    ("5", "expected struct CachedArtifact"),
    ('["k", "i", "v", 1] x', "trailing characters"),
    ("{bad", ""),
    (b"\xff", ""),
])
def test_a_broken_file_is_a_json_error_and_is_left_out_of_listings(hp, text, message):
    path = file_of(hp, "agent", "p", "1")
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(text if isinstance(text, bytes) else text.encode())
    e = error_text(host.resolve_artifact, hp, "agent", "p", "1")
    assert e.startswith(f"json error at {path}: ") and message in e
    host.cache_artifact(hp, "agent", "p", "2", None)
    assert [a.slug for a in host.list_artifacts(hp)] == ["agent:p@2"]


def test_resolving_what_is_not_a_regular_file_is_a_registry_error(hp):
    path = file_of(hp, "agent", "p", "1")
    assert error_text(host.resolve_artifact, hp, "agent", "p", "1") == f"registry error: no cached artifact at {path}"
    os.makedirs(path)
    assert error_text(host.resolve_artifact, hp, "agent", "p", "1") == f"registry error: no cached artifact at {path}"


def test_delete_removes_the_file_once_and_keeps_the_folders(hp):
    host.cache_artifact(hp, "agent", "p", "1", 1)
    assert host.delete_artifact(hp, "agent", "p", "1") is True
    assert host.delete_artifact(hp, "agent", "p", "1") is False
    assert "no cached artifact at" in error_text(host.resolve_artifact, hp, "agent", "p", "1")
    assert os.path.isdir(os.path.join(hp.registry_dir, "agent", "p"))


def test_delete_removes_a_link_and_never_what_it_points_to(hp, tmp_path):
    target = tmp_path / "victim.json"
    target.write_text("{}")
    folder = os.path.join(hp.registry_dir, "agent", "l")
    os.makedirs(folder)
    os.symlink(target, os.path.join(folder, "1.json"))
    assert host.delete_artifact(hp, "agent", "l", "1") is True
    assert target.read_text() == "{}" and os.listdir(folder) == []


# ---- listings --------------------------------------------------------------------------------

def test_listing_visits_the_seven_kinds_or_the_one_given_sorted_by_slug(hp):
    assert host.list_artifacts(hp) == []
    for kind, id, version in [("skill", "b", "1"), ("agent", "p", "0.2.0"), ("agent", "p", "0.10.0"),
                              ("avatar", "x", "1"), ("channel", "a:b", "2"), ("channel", "e", "")]:
        host.cache_artifact(hp, kind, id, version, None)
    # An empty version's file is ".json", a name without an extension: resolvable, never listed.
    assert host.resolve_artifact(hp, "channel", "e", "").slug == "channel:e@"
    assert [a.slug for a in host.list_artifacts(hp)] == ["agent:p@0.10.0", "agent:p@0.2.0", "channel:a:b@2", "skill:b@1"]
    assert [a.slug for a in host.list_artifacts(hp, "avatar")] == ["avatar:x@1"]
    assert [a.slug for a in host.list_artifacts(hp, kind="agent")] == ["agent:p@0.10.0", "agent:p@0.2.0"]
    assert host.list_artifacts(hp, "nothing") == []


def test_a_listing_sorts_by_the_stored_slug_and_skips_what_is_not_an_artifact(hp, tmp_path):
    host.cache_artifact(hp, "agent", "p", "1", None)
    path = file_of(hp, "agent", "q", "1")
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        f.write('["skill", "moved", "1", null]')
    base = os.path.join(hp.registry_dir, "agent")
    open(os.path.join(base, "p", "notes.txt"), "w").close()
    open(os.path.join(base, "p", ".json"), "w").close()
    os.makedirs(os.path.join(base, "p", "2.json"))
    open(os.path.join(base, "file-not-folder"), "w").close()
    (tmp_path / "elsewhere").mkdir()
    host.cache_artifact(host.HostPaths(str(tmp_path / "elsewhere")), "agent", "linked", "3", None)
    os.symlink(tmp_path / "elsewhere" / "registry" / "agent" / "linked", os.path.join(base, "linked"))
    assert [a.slug for a in host.list_artifacts(hp)] == ["agent:linked@3", "agent:p@1", "skill:moved@1"]


def test_a_slash_in_a_part_adds_a_level(hp):
    a = host.cache_artifact(hp, "agent", "team/planner", "1", None)
    assert a.path == os.path.join(hp.registry_dir, "agent", "team", "planner", "1.json")
    assert host.resolve_artifact(hp, "agent", "team/planner", "1").id == "team/planner"


@pytest.mark.parametrize("kind, id, version", [
    ("agent", "..", "x"), ("..", "a", "1"), ("agent", "a", "../../../x"), ("/abs", "a", "1"),
    ("agent", "/etc", "1"), ("agent", "a\0", "1"), ("agent", "a/../..", "1"),
])
def test_a_part_leaving_the_registry_is_refused_before_any_file_work(tmp_path, kind, id, version):
    hp = host.HostPaths(str(tmp_path / "root"))
    bad = next(p for p in (kind, id, version) if ".." in p.split("/") or p.startswith("/") or "\0" in p)
    message = f"registry error: invalid artifact path `{bad}`"
    assert error_text(host.cache_artifact, hp, kind, id, version, 1) == message
    assert error_text(host.resolve_artifact, hp, kind, id, version) == message
    assert error_text(host.delete_artifact, hp, kind, id, version) == message
    assert not (tmp_path / "root").exists()


def test_list_artifacts_refuses_a_kind_leaving_the_registry(hp):
    os.makedirs(hp.registry_dir)
    assert error_text(host.list_artifacts, hp, "..") == "registry error: invalid artifact path `..`"


def test_arguments_are_checked_by_name(hp):
    with pytest.raises(TypeError, match="^argument 'kind'"):
        host.cache_artifact(hp, 1, "a", "1", None)
    with pytest.raises(TypeError, match="^argument 'host'"):
        host.resolve_artifact("/tmp", "agent", "a", "1")
    with pytest.raises(TypeError, match="^argument 'slug'"):
        host.parse_slug(3)
    for cls in ("CachedArtifact", "SlugRef"):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
            getattr(host, cls)()
