"""The host submodule's frame and root: registration order, errors, the host runtime wait,
paths, config.yaml, Markdown documents, bullets and AGENTS.md routing rules."""

import os
import threading

import pytest

import nuvro_agents._native as n

host = n.host

FIRST_NAMES = ["HostPaths", "AgentPaths", "HostConfig", "ProviderConfig", "default_root", "MarkdownDoc",
               "split_bullets"]


# ---- registration, errors, waiting -----------------------------------------------------------

def test_all_lists_the_names_in_registration_order_and_host_joins_the_parent():
    names = host.__all__
    assert names[:len(FIRST_NAMES)] == FIRST_NAMES
    rules = names.index("AgentsRoutingRules")
    assert names[rules:rules + 5] == ["AgentsRoutingRules", "parse_agents_md", "load_agents_md", "build_router", "Gateway"]
    gateway = names.index("Gateway")
    assert names[gateway:gateway + 5] == ["Gateway", "MCPToolSpec", "MCPServerConfig", "McpBridge", "load_mcp_servers"]
    assert names[-16:] == ["CachedArtifact", "SlugRef", "parse_slug", "cache_artifact", "resolve_artifact",
                           "delete_artifact", "list_artifacts", "EvalCase", "EvalSuite", "EvalCaseResult", "EvalRun",
                           "load_suite", "load_suite_at", "list_suites", "scaffold_suite", "run_suite_sync"]
    assert len(names) == 37 + 46
    assert "host" in n.__all__
    assert n.__all__.index("host") == n.__all__.index("eval") + 1
    for name in ("HostPaths", "MarkdownDoc", "AgentsRoutingRules"):
        assert getattr(host, name).__module__ == "nuvro_agents._native.host"
    assert host.default_root.__text_signature__ == "()"
    assert host.split_bullets.__text_signature__ == "(body)"


@pytest.mark.parametrize("cls", ["HostConfig", "MarkdownDoc", "AgentsRoutingRules", "EventRecord"])
def test_classes_without_a_constructor_refuse_to_be_called(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        getattr(host, cls)()


def test_a_host_error_is_a_runtime_error_carrying_only_its_display_text(tmp_path):
    (tmp_path / "config.yaml").write_text("- a\n")
    with pytest.raises(RuntimeError) as e:
        host.HostConfig.load(tmp_path)
    assert type(e.value) is RuntimeError
    assert e.value.args == (f"host config error: {tmp_path / 'config.yaml'}: top-level must be a YAML mapping",)


def test_file_only_calls_start_no_host_thread_and_the_first_wait_does(run_fresh, tmp_path):
    code = f"""
import os
import nuvro_agents._native as n
h = n.host
def host_threads():
    return sum(open(f"/proc/self/task/{{t}}/comm").read().strip() == "nuvro-host" for t in os.listdir("/proc/self/task"))
p = h.HostPaths({str(tmp_path)!r}); p.ensure(); p.list_agent_ids()
h.HostConfig.load({str(tmp_path)!r}).to_yaml_string()
h.MarkdownDoc.parse_str("---\\na: 1\\n---\\nb"); h.parse_agents_md("## Defaults\\n-> a"); h.split_bullets("- a")
h.default_root()
print(host_threads())
same, name, value = h._test_block_on_host(lambda: 7)
print(host_threads() > 0, same, name, value)
"""
    out = run_fresh(code).stdout.split("\n")
    assert out[0] == "0"
    assert out[1] == "True True nuvro-host 7"


def test_the_host_wait_runs_python_callbacks_inline_on_the_waiting_thread():
    seen = []
    same, name, value = host._test_block_on_host(lambda: seen.append(threading.current_thread()) or "ok")
    assert (same, name, value) == (True, "nuvro-host", "ok")
    assert seen == [threading.current_thread()]


def test_a_python_error_in_the_wait_reaches_the_caller():
    def boom():
        raise KeyError("x")
    with pytest.raises(KeyError):
        host._test_block_on_host(boom)


# ---- paths ----------------------------------------------------------------------------------

@pytest.mark.parametrize("given, expected", [
    ("~", "{home}"), ("~/h", "{home}/h"), ("~other/x", "~other/x"), ("a/~/b", "a/~/b"), ("/abs", "/abs"),
])
def test_host_paths_expand_only_a_leading_tilde(monkeypatch, given, expected):
    monkeypatch.setenv("HOME", "/home/u")
    assert host.HostPaths(given).root == expected.format(home="/home/u")


def test_without_home_the_tilde_expands_to_tmp(monkeypatch):
    monkeypatch.delenv("HOME")
    assert host.HostPaths("~/h").root == "/tmp/h"


@pytest.mark.parametrize("env, expected", [
    ({"NUVRO_HOST_ROOT": "~/hosts/a"}, "/home/u/hosts/a"),
    ({"NUVRO_HOST_ROOT": "/srv/h"}, "/srv/h"),
    ({"NUVRO_HOST_ROOT": ""}, ""),
    ({}, "/home/u/.nuvro/host"),
])
def test_default_root_follows_the_environment(monkeypatch, env, expected):
    monkeypatch.setenv("HOME", "/home/u")
    monkeypatch.delenv("NUVRO_HOST_ROOT", raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert host.default_root() == expected


def test_an_empty_root_names_files_relative_to_the_working_folder(monkeypatch):
    monkeypatch.setenv("NUVRO_HOST_ROOT", "")
    assert host.HostPaths(host.default_root()).config_yaml == "config.yaml"


def test_path_getters_compose_and_reprs_are_unquoted(monkeypatch):
    monkeypatch.setenv("HOME", "/home/u")
    h = host.HostPaths("/r")
    assert [h.root, h.config_yaml, h.agents_md, h.agents_dir, h.channels_dir, h.crons_dir, h.tools_dir,
            h.registry_dir, h.evals_dir, h.mcp_dir, h.events_jsonl] == [
        "/r", "/r/config.yaml", "/r/AGENTS.md", "/r/agents", "/r/channels", "/r/crons", "/r/tools",
        "/r/registry", "/r/evals", "/r/mcp", "/r/events.jsonl"]
    a = host.AgentPaths("/r", "bot")
    d = "/r/agents/bot"
    assert [a.root, a.agent_id, a.dir, a.agent_yaml, a.soul_md, a.rules_md, a.memory_md, a.user_md, a.skills_dir,
            a.hooks_dir, a.state_dir, a.threads_dir, a.checkpoints_dir, a.memory_db] == [
        "/r", "bot", d, d + "/agent.yaml", d + "/SOUL.md", d + "/RULES.md", d + "/MEMORY.md", d + "/USER.md",
        d + "/skills", d + "/hooks", d + "/state", d + "/state/threads", d + "/state/checkpoints",
        d + "/state/memory.db"]
    assert repr(h) == "HostPaths(root=/r)"
    assert repr(a) == "AgentPaths(root=/r, agent_id=bot)"
    assert host.AgentPaths("~/h", "a").root == "~/h"
    assert host.HostPaths("~").agent("x").dir == host.AgentPaths("/home/u", "x").dir


def test_path_arguments_take_path_like_objects_and_refuse_other_types(tmp_path):
    assert host.HostPaths(tmp_path).root == str(tmp_path)
    with pytest.raises(TypeError, match="^argument 'root': "):
        host.HostPaths(5)
    with pytest.raises(TypeError, match="^argument 'agent_id': "):
        host.AgentPaths("/r", 5)
    with pytest.raises(TypeError):
        host.HostPaths()


def test_paths_that_are_not_utf8_come_back_surrogate_escaped():
    raw = os.fsdecode(b"/r/\xff")
    assert host.HostPaths(raw).root == raw


def test_ensure_creates_the_standard_folders_only(tmp_path):
    h = host.HostPaths(tmp_path / "h")
    assert h.ensure() is None
    assert h.ensure() is None
    assert sorted(os.listdir(h.root)) == ["agents", "channels", "crons", "registry", "tools"]
    a = h.agent("bot")
    assert a.ensure() is None
    assert os.path.isdir(a.checkpoints_dir) and os.path.isdir(a.threads_dir)
    assert os.path.isdir(a.skills_dir) and os.path.isdir(a.hooks_dir)


def test_ensure_fails_at_the_first_folder_it_cannot_create(tmp_path):
    h = host.HostPaths(tmp_path)
    (tmp_path / "crons").write_text("")
    with pytest.raises(RuntimeError, match=f"^io error at {tmp_path / 'crons'}: "):
        h.ensure()
    assert os.path.isdir(h.channels_dir) and not os.path.exists(h.tools_dir)


@pytest.mark.parametrize("agent_id", ["../x", "..", ".", "", "a/b", "/abs", "a\0b"])
def test_agent_ensure_refuses_an_id_that_would_leave_the_agents_folder(tmp_path, agent_id):
    a = host.AgentPaths(tmp_path, agent_id)
    with pytest.raises(RuntimeError) as e:
        a.ensure()
    assert e.value.args == (f"agent spec error: invalid agent id `{agent_id}`",)
    assert os.listdir(tmp_path) == []


def test_a_nul_byte_in_a_path_is_refused_naming_the_path(tmp_path):
    (tmp_path / "AGENTS.md").write_text("## Defaults\n-> a\n")
    cut = str(tmp_path / "AGENTS.md") + "\0.bak"
    with pytest.raises(RuntimeError, match="^io error at .*: path contains a NUL byte$"):
        host.load_agents_md(cut)
    with pytest.raises(RuntimeError, match="NUL"):
        host.MarkdownDoc.read(cut)
    with pytest.raises(RuntimeError, match="NUL"):
        host.HostPaths(str(tmp_path) + "\0x").ensure()


def test_list_agent_ids_lists_own_type_folders_in_byte_order(tmp_path):
    h = host.HostPaths(tmp_path)
    assert h.list_agent_ids() == []
    (tmp_path / "agents").write_text("")
    assert h.list_agent_ids() == []
    os.remove(tmp_path / "agents")
    for name in ("b", "a", "B", ".hidden", "real"):
        os.makedirs(tmp_path / "agents" / name)
    os.mkdir(os.path.join(os.fsencode(tmp_path), b"agents", b"bad\xff"))
    (tmp_path / "agents" / "c.txt").write_text("")
    os.symlink(tmp_path / "agents" / "real", tmp_path / "agents" / "link")
    assert h.list_agent_ids() == ["B", "a", "b", "real"]


# ---- configuration --------------------------------------------------------------------------

def write_config(root, text):
    (root / "config.yaml").write_bytes(text.encode() if isinstance(text, str) else text)


def assert_defaults(c, root):
    assert (c.version, c.default_agent, c.default_model, c.providers, c.extra) == (1, None, None, {}, {})
    assert c.paths.root == str(root)


@pytest.mark.parametrize("content", [None, "", "# only a comment\n", "null\n", "~\n"])
def test_a_missing_empty_or_null_config_gives_the_defaults(tmp_path, content):
    if content is not None:
        write_config(tmp_path, content)
    assert_defaults(host.HostConfig.load(tmp_path), tmp_path)


def test_a_folder_or_fifo_named_config_yaml_reads_as_absent(tmp_path):
    os.mkdir(tmp_path / "config.yaml")
    assert_defaults(host.HostConfig.load(tmp_path), tmp_path)
    os.rmdir(tmp_path / "config.yaml")
    os.mkfifo(tmp_path / "config.yaml")
    assert_defaults(host.HostConfig.load(tmp_path), tmp_path)
    assert os.listdir(tmp_path) == ["config.yaml"]


def test_load_expands_the_root_and_load_default_reads_the_default_root(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    write_config(tmp_path, "default_agent: a\n")
    assert host.HostConfig.load("~").default_agent == "a"
    monkeypatch.setenv("NUVRO_HOST_ROOT", "~")
    c = host.HostConfig.load_default()
    assert (c.default_agent, c.paths.root) == ("a", str(tmp_path))


@pytest.mark.parametrize("text, message", [
    ("- a\n", "{path}: top-level must be a YAML mapping"),
    ("plain\n", "{path}: top-level must be a YAML mapping"),
    ("!custom {a: 1}\n", "{path}: top-level must be a YAML mapping"),
    ("providers: []\n", "`providers` must be a mapping of name \u2192 provider config"),
    ("providers:\n", "`providers` must be a mapping of name \u2192 provider config"),
    ("providers: {1: {kind: x}}\n", "provider key must be a string"),
    ("providers: {openai: [1]}\n", "provider `openai` must be a mapping"),
    ("providers: {openai: {kind: 5}}\n", "provider `openai` is missing a string `kind`"),
    ("providers: {openai: {base_url: u}}\n", "provider `openai` is missing a string `kind`"),
    ("providers: {a: {kind: x}, b: 3}\n", "provider `b` must be a mapping"),
])
def test_malformed_configurations_fail_with_their_config_message(tmp_path, text, message):
    write_config(tmp_path, text)
    with pytest.raises(RuntimeError) as e:
        host.HostConfig.load(tmp_path)
    assert e.value.args == ("host config error: " + message.format(path=tmp_path / "config.yaml"),)


@pytest.mark.parametrize("text, reason", [
    ("a: [1\n", " at line "),
    ("a: 1\n---\nb: 2\n", "expected a single document in the stream"),
    ("a: &x [1, *x]\n", "recursion limit exceeded"),
    ("k: !t &x [*x]\n", "recursion limit exceeded"),
])
def test_yaml_failures_name_the_file(tmp_path, text, reason):
    write_config(tmp_path, text)
    with pytest.raises(RuntimeError, match=f"^yaml error at {tmp_path / 'config.yaml'}: ") as e:
        host.HostConfig.load(tmp_path)
    assert reason in e.value.args[0]


def test_a_config_that_is_not_utf8_is_an_io_error(tmp_path):
    write_config(tmp_path, b"a: \xff\n")
    with pytest.raises(RuntimeError, match=f"^io error at {tmp_path / 'config.yaml'}: "):
        host.HostConfig.load(tmp_path)


@pytest.mark.parametrize("value, version", [
    ("2", 2), ("-1", 1), ("1.5", 1), ("'2'", 1), ("[2]", 1), ("4294967295", 4294967295),
    ("4294967297", 4294967295), ("99999999999999999999", 1), ("!v 3", 3),
])
def test_version_takes_non_negative_integers_saturating_at_32_bits(tmp_path, value, version):
    write_config(tmp_path, f"version: {value}\n")
    assert host.HostConfig.load(tmp_path).version == version


def test_lenient_keys_and_values_and_the_provider_fields(tmp_path):
    write_config(tmp_path, """
default_agent: 5
default_model: !m gpt
7: dropped
telemetry: {a: 1, b: !x [1, .nan]}
telemetry: {a: 2}
providers:
  openai:
    kind: openai
    api_key_env: OPENAI_API_KEY
    base_url: 12
    timeout: 30
    9: dropped
  openai:
    kind: second
""")
    c = host.HostConfig.load(tmp_path)
    assert (c.default_agent, c.default_model) == (None, "gpt")
    assert c.extra == {"telemetry": {"a": 2}}
    assert list(c.providers) == ["openai"] and c.providers["openai"].kind == "second"
    write_config(tmp_path, "providers: {b: {kind: x, extra: {q: 1}}, a: {kind: y, api_key_env: K, timeout: 30, 9: z}}\n")
    c = host.HostConfig.load(tmp_path)
    assert list(c.providers) == ["a", "b"]
    a = c.providers["a"]
    assert (a.name, a.kind, a.api_key_env, a.base_url, a.extra) == ("a", "y", "K", None, {"timeout": 30})
    assert c.providers["b"].extra == {"extra": {"q": 1}}


def test_getters_return_fresh_copies(tmp_path):
    write_config(tmp_path, "t: {a: [1]}\nproviders: {p: {kind: k, x: [1]}}\n")
    c = host.HostConfig.load(tmp_path)
    c.extra["t"]["a"].append(2)
    c.providers["p"].extra["x"].append(2)
    c.providers.clear()
    assert c.extra == {"t": {"a": [1]}}
    assert c.providers["p"].extra == {"x": [1]}
    assert c.extra is not c.extra and c.paths is not c.paths


def test_to_yaml_string_quotes_what_would_not_read_back_and_loads_back_equal(tmp_path):
    assert host.HostConfig.load(tmp_path).to_yaml_string() == "version: 1\n"
    write_config(tmp_path, r"""
version: 3
default_agent: "2"
default_model: "true"
providers:
  "0x1F": {kind: "", api_key_env: "a: b", base_url: "http://h/x #frag", list: ["- x", "null", "", "\n"]}
z: {"": 1, " lead": "trail ", "multi": "a\nb", "#c": "!t", "[x]": "&a", "k": -.inf, "s": "caf\u00e9"}
""")
    c = host.HostConfig.load(tmp_path)
    text = c.to_yaml_string()
    assert text.startswith('version: 3\ndefault_agent: "2"\ndefault_model: "true"\nproviders:\n  "0x1F":\n    kind: ""\n')
    other = tmp_path / "again"
    other.mkdir()
    write_config(other, text)
    d = host.HostConfig.load(other)
    assert (d.version, d.default_agent, d.default_model, d.extra) == (c.version, c.default_agent, c.default_model, c.extra)
    assert {k: (p.name, p.kind, p.api_key_env, p.base_url, p.extra) for k, p in d.providers.items()} == \
        {k: (p.name, p.kind, p.api_key_env, p.base_url, p.extra) for k, p in c.providers.items()}


def test_provider_config_from_python():
    p = host.ProviderConfig("openai", "openai")
    assert (p.name, p.kind, p.api_key_env, p.base_url, p.extra) == ("openai", "openai", None, None, {})
    p = host.ProviderConfig(name="a", kind="k", api_key_env="E", base_url="u", extra={"b": [1], "a": None})
    assert list(p.extra) == ["a", "b"] and p.extra["b"] == [1]
    assert host.ProviderConfig("a", "k", extra=None).extra == {}
    assert host.ProviderConfig.__text_signature__ == "(name, kind, api_key_env=None, base_url=None, extra=None)"


def test_provider_config_argument_errors():
    with pytest.raises(TypeError, match="^argument 'extra': .*'PyDict'"):
        host.ProviderConfig("a", "k", extra=[1])
    with pytest.raises(TypeError, match="^argument 'extra': "):
        host.ProviderConfig("a", "k", extra={1: "x"})
    with pytest.raises(TypeError, match="not JSON serializable"):
        host.ProviderConfig("a", "k", extra={"s": {1, 2}})
    with pytest.raises(TypeError):
        host.ProviderConfig("a")
    with pytest.raises(TypeError, match="^argument 'kind': "):
        host.ProviderConfig("a", 3)


def test_configuration_values_appear_in_no_repr(tmp_path):
    write_config(tmp_path, "secret_token: hunter2\nproviders: {p: {kind: k, password: hunter2}}\n")
    c = host.HostConfig.load(tmp_path)
    assert "hunter2" not in repr(c) and "hunter2" not in repr(c.providers["p"])


# ---- Markdown ---------------------------------------------------------------------------------

@pytest.mark.parametrize("text, frontmatter, body", [
    ("---\ntitle: x\n---\nHello", {"title": "x"}, "Hello"),
    ("---\ntitle: x\n---", {}, "---\ntitle: x\n---"),
    ("---\n---\n", {}, "---\n---\n"),
    ("---\n\n---\n", {}, ""),
    ("---\r\na: 1\r\n---\r\nx", {}, "---\r\na: 1\r\n---\r\nx"),
    ("\ufeff---\na: 1\n---\nx", {}, "\ufeff---\na: 1\n---\nx"),
    (" ---\na: 1\n---\nx", {}, " ---\na: 1\n---\nx"),
    ("---\n1: a\ntrue: b\nz: 1\n---\n", {"1": "a", "true": "b", "z": 1}, ""),
    ("---\nn: .nan\nt: !tag {a: 1}\nk: 1\nk: 2\n---\n  body  \n", {"n": None, "t": {"a": 1}, "k": 2}, "  body  \n"),
    ("---\nnull\n---\nb", {}, "b"),
    ("no frontmatter", {}, "no frontmatter"),
])
def test_parse_str_splits_frontmatter_from_the_body(text, frontmatter, body):
    d = host.MarkdownDoc.parse_str(text)
    assert (d.frontmatter, d.body, d.source_path) == (frontmatter, body, None)
    assert list(d.frontmatter) == sorted(d.frontmatter)


@pytest.mark.parametrize("yaml_text", ["- a\n- b", "just text", "!custom {a: 1}", "42"])
def test_frontmatter_that_is_not_a_mapping_is_a_markdown_error(yaml_text):
    with pytest.raises(RuntimeError) as e:
        host.MarkdownDoc.parse_str(f"---\n{yaml_text}\n---\nbody")
    assert e.value.args == ("invalid markdown at <inline>: frontmatter must be a YAML mapping",)


def test_frontmatter_yaml_errors_name_the_source(tmp_path):
    with pytest.raises(RuntimeError, match="^yaml error at <inline>: .* at line "):
        host.MarkdownDoc.parse_str("---\na: [1\n---\n")
    p = tmp_path / "SOUL.md"
    p.write_text("---\na: [1\n---\n")
    with pytest.raises(RuntimeError, match=f"^yaml error at {p}: "):
        host.MarkdownDoc.read(p)
    p.write_text("---\n- x\n---\n")
    with pytest.raises(RuntimeError, match=f"^invalid markdown at {p}: frontmatter must be a YAML mapping$"):
        host.MarkdownDoc.read(str(p))


def test_read_gives_an_empty_document_for_what_is_not_a_regular_file(tmp_path):
    for p in (tmp_path / "missing.md", tmp_path):
        d = host.MarkdownDoc.read(p)
        assert (d.body, d.frontmatter, d.source_path, d.is_empty()) == ("", {}, None, True)
    os.mkfifo(tmp_path / "fifo.md")
    assert host.MarkdownDoc.read(tmp_path / "fifo.md").source_path is None


def test_read_keeps_the_source_path_and_refuses_text_that_is_not_utf8(tmp_path):
    p = tmp_path / "RULES.md"
    p.write_text("---\na: 1\n---\n- rule\n")
    d = host.MarkdownDoc.read(p)
    assert (d.frontmatter, d.body, d.source_path) == ({"a": 1}, "- rule\n", str(p))
    p.write_bytes(b"\xff body")
    with pytest.raises(RuntimeError, match=f"^io error at {p}: stream did not contain valid UTF-8$"):
        host.MarkdownDoc.read(p)
    with pytest.raises(TypeError, match="^argument 'text': "):
        host.MarkdownDoc.parse_str(b"x")


@pytest.mark.parametrize("text, empty", [
    ("", True), (" \n\t\u3000\n", True), ("x", False), ("---\na: 1\n---\n", False), ("---\n\n---\n \n", True),
])
def test_is_empty(text, empty):
    assert host.MarkdownDoc.parse_str(text).is_empty() is empty


def test_frontmatter_reads_are_fresh_copies():
    d = host.MarkdownDoc.parse_str("---\na: [1]\n---\n")
    d.frontmatter["a"].append(2)
    assert d.frontmatter == {"a": [1]}


# ---- bullets and routing rules ----------------------------------------------------------------

@pytest.mark.parametrize("body, items", [
    ("- one\n*   two  \n+ \n-three\n# - four\n1. five", ["one", "two"]),
    ("", []),
    ("  - a\r\n\u3000* b\u3000\n+ c", ["a", "b", "c"]),
    ("-\n- \n##- x\n- - nested", ["- nested"]),
])
def test_split_bullets(body, items):
    assert host.split_bullets(body) == items


def test_parse_agents_md_reads_the_three_sections():
    r = host.parse_agents_md(
        "web -> ignored\n"
        "## Channel Pins\nweb -> support\n- web -> dash\na -> b \u2192 c\nempty ->  \n"
        "#### not a heading\nslack -> s\n"
        "##Notes\nstill -> pins\n"
        "## Peer PINS\ntg:42 \u2192 ops\ntg42 -> none\n tg : 7 -> seven\n"
        "## Notes\nx -> y\n"
        "## Defaults\nx -> a\n-> b\n")
    assert r.default_agent == "b"
    assert r.channel_pins == {"web": "support", "- web": "dash", "a -> b": "c", "slack": "s", "still": "pins"}
    assert r.peer_pins == {("tg", "42"): "ops", ("tg", "7"): "seven"}


def test_routing_rule_reads_are_fresh_and_empty_rules_have_no_default():
    r = host.parse_agents_md("")
    assert (r.default_agent, r.channel_pins, r.peer_pins) == (None, {}, {})
    r = host.parse_agents_md("## channel pins\nc -> a\n")
    r.channel_pins["c"] = "x"
    assert r.channel_pins == {"c": "a"}


def test_load_agents_md(tmp_path):
    for p in (tmp_path / "missing.md", tmp_path):
        r = host.load_agents_md(p)
        assert (r.default_agent, r.channel_pins, r.peer_pins) == (None, {}, {})
    p = tmp_path / "AGENTS.md"
    p.write_text("## Defaults\n-> main\n")
    assert host.load_agents_md(str(p)).default_agent == "main"
    p.write_bytes(b"## Defaults\n-> \xff\n")
    with pytest.raises(RuntimeError, match=f"^io error at {p}: "):
        host.load_agents_md(p)
    with pytest.raises(TypeError, match="^argument 'path': "):
        host.load_agents_md(3)
