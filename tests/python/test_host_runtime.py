"""The running host: HostRuntime, agent actors and their handles, and the Gateway."""

import time

import pytest

import nuvro_agents._native as n

host = n.host


def agent(root, agent_id, spec="model: m1\n", **files):
    d = root / "agents" / agent_id
    d.mkdir(parents=True)
    (d / "agent.yaml").write_text(spec)
    for name, text in files.items():
        (d / name).write_text(text)


def start(root):
    return host.HostRuntime.start(host.HostConfig.load(root))


def eventually(fn, timeout=5.0):
    """Polls fn until it gives a true value (an old actor freeing its name, a stop landing)."""
    end = time.monotonic() + timeout
    while True:
        v = fn()
        if v or time.monotonic() > end:
            return v
        time.sleep(0.005)


def raises_text(fn, *args):
    try:
        fn(*args)
    except RuntimeError as e:
        return e.args[0]
    return None


@pytest.fixture
def rt(tmp_path):
    agent(tmp_path, "bot", "model: m1\n", **{"RULES.md": "- a\n- b\n", "USER.md": "caf\u00e9",
                                            "SOUL.md": "---\nidentity: Ava\nstyle: {tone: warm}\n---\n"})
    agent(tmp_path, "plain", "model: m2\n")
    r = start(tmp_path)
    yield r
    r.shutdown()


def test_the_classes_have_no_constructor():
    for cls in ("HostRuntime", "AgentHandle", "IdentitySnapshot", "StatusSnapshot"):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
            getattr(host, cls)()


def test_no_host_thread_exists_before_the_first_start(run_fresh, tmp_path):
    code = f"""
import os
import nuvro_agents._native as n
h = n.host
count = lambda: sum(open(f"/proc/self/task/{{t}}/comm").read().strip() == "nuvro-host" for t in os.listdir("/proc/self/task"))
c = h.HostConfig.load({str(tmp_path)!r})
h.AgentLoader(c).agent_ids()
print(count())
rt = h.HostRuntime.start(c)
rt.lookup("x"); rt.stop_agent("x")
import time
end = time.monotonic() + 5  # the workers name themselves as they start
while count() == 0 and time.monotonic() < end:
    time.sleep(0.005)
print(count() > 0)
"""
    assert run_fresh(code).stdout.split() == ["0", "True"]


def test_spawn_asks_and_the_snapshots(rt):
    a = rt.spawn_agent("bot")
    assert a.agent_id == "bot"
    i = a.identify()
    assert (i.agent_id, i.model, i.persona_identity) == ("bot", "m1", "Ava")
    s = a.status()
    assert (s.agent_id, s.model, s.persona_identity, s.rules_count, s.memory_facts_count, s.user_profile_len,
            s.skills_count) == ("bot", "m1", "Ava", 2, 0, 5, 0)
    assert a.preview("hi\nthere") == "[Ava | model=m1 | rules:2 memory facts:0 skills:0 tone:warm]\nuser: hi\nthere"
    assert a.preview("").endswith("user: ")
    assert rt.spawn_agent("plain").identify().persona_identity is None


def test_lookup_spawn_hits_and_stop_agent(rt):
    assert rt.lookup("bot") is None
    a = rt.spawn_agent("bot")
    b = rt.spawn_agent("bot")
    assert b.agent_id == "bot" and rt.lookup("bot").agent_id == "bot"
    rt.stop_agent("bot")
    assert rt.lookup("bot") is None
    assert eventually(lambda: raises_text(a.identify)) == "actor system error: agent bot dropped before reply"
    rt.stop_agent("nobody")
    # The old actor frees its name, then the agent can be spawned again.
    again = eventually(lambda: raises_text(rt.spawn_agent, "bot") is None and rt.lookup("bot"))
    assert again.preview("x").startswith("[Ava")


def test_a_handle_stop_leaves_the_entry_and_asks_fail_loudly(rt):
    a = rt.spawn_agent("bot")
    a.stop()
    assert rt.lookup("bot") is not None
    assert eventually(lambda: raises_text(a.status)) == "actor system error: agent bot dropped before reply"
    assert raises_text(rt.spawn_agent("bot").identify) == "actor system error: agent bot dropped before reply"


def test_reload_loads_first_then_tells_the_running_agent(rt, tmp_path):
    a = rt.spawn_agent("bot")
    (tmp_path / "agents" / "bot" / "RULES.md").write_text("- only\n")
    assert rt.reload("bot").agent_id == "bot"
    assert eventually(lambda: a.status().rules_count == 1)
    (tmp_path / "agents" / "bot" / "agent.yaml").write_text("- broken\n")
    assert raises_text(rt.reload, "bot").startswith("agent spec error: ")
    assert a.status().rules_count == 1


def test_reload_after_a_handle_stop_spawns_the_fresh_load(rt, tmp_path):
    a = rt.spawn_agent("bot")
    a.stop()
    assert eventually(lambda: raises_text(a.identify))
    (tmp_path / "agents" / "bot" / "RULES.md").write_text("- new\n")
    fresh = eventually(lambda: raises_text(rt.reload, "bot") is None and rt.lookup("bot"))
    assert eventually(lambda: raises_text(fresh.status) is None)
    assert fresh.status().rules_count == 1


def test_an_agent_named_otherwise_in_agent_yaml_is_found_again(tmp_path):
    agent(tmp_path, "folder", "id: other\nmodel: m\n")
    agent(tmp_path, "twin", "id: other\nmodel: m\n")
    rt = start(tmp_path)
    try:
        a = rt.spawn_agent("folder")
        assert a.agent_id == "other"
        assert rt.spawn_agent("folder").preview("x").startswith("[other")
        assert rt.reload("folder").agent_id == "other"
        assert rt.lookup("folder") is None and rt.lookup("other") is not None
        assert raises_text(rt.spawn_agent, "twin") == "actor system error: top-level actor name `agent-other` already taken"
        g = host.Gateway(rt, host.AgentRouter("folder"))
        assert g.handle("c", "p", "a").endswith("user: a") and g.handle("c", "p", "b").endswith("user: b")
    finally:
        rt.shutdown()


def test_ids_that_differ_only_in_replaced_characters_share_an_actor_name(tmp_path):
    agent(tmp_path, "a.b")
    agent(tmp_path, "a_b")
    rt = start(tmp_path)
    try:
        rt.spawn_agent("a.b")
        assert raises_text(rt.spawn_agent, "a_b") == "actor system error: top-level actor name `agent-a_b` already taken"
        assert rt.lookup("a_b") is None
    finally:
        rt.shutdown()


@pytest.mark.parametrize("agent_id, text", [
    ("ghost", "agent `ghost` not found at "), ("../x", "agent spec error: invalid agent id `../x`"),
])
def test_spawn_errors_record_nothing(rt, agent_id, text):
    assert raises_text(rt.spawn_agent, agent_id).startswith(text)
    assert rt.lookup(agent_id) is None


def test_shutdown_empties_the_table_and_leaves_the_runtime_usable(rt):
    a = rt.spawn_agent("bot")
    rt.shutdown()
    assert rt.lookup("bot") is None
    assert eventually(lambda: raises_text(a.identify))
    assert eventually(lambda: raises_text(rt.spawn_agent, "plain") is None)


def test_the_gateway_routes_starts_and_answers(rt):
    router = host.AgentRouter()
    g = host.Gateway(rt, router)
    assert raises_text(g.handle, "web", "u1", "hi") == "gateway error: no agent bound for channel=web peer=u1"
    assert rt.lookup("bot") is None
    router.pin_channel("web", "bot")  # seen by the gateway made before
    assert g.route("web", "u1") == "bot"
    assert g.handle("web", "u1", "hi") == "[Ava | model=m1 | rules:2 memory facts:0 skills:0 tone:warm]\nuser: hi"
    assert rt.lookup("bot") is not None
    router.pin_peer("web", "u2", "ghost")
    assert raises_text(g.handle, "web", "u2", "x").startswith("agent `ghost` not found at ")
    router.pin_peer("web", "u3", "../x")
    assert raises_text(g.handle, "web", "u3", "x") == "agent spec error: invalid agent id `../x`"


def test_the_gateway_keeps_the_default_it_was_made_with(rt):
    g = host.Gateway(runtime=rt, router=host.AgentRouter("plain"))
    assert g.route("a", "b") == "plain"
    assert g.handle("a", "b", "m").startswith("[plain | model=m2")


def test_argument_errors_name_the_parameter(rt):
    with pytest.raises(TypeError, match="^argument 'runtime': "):
        host.Gateway(host.AgentRouter(), host.AgentRouter())
    with pytest.raises(TypeError, match="^argument 'router': "):
        host.Gateway(rt, rt)
    with pytest.raises(TypeError, match="^argument 'config': "):
        host.HostRuntime.start(host.HostPaths("/r"))
    with pytest.raises(TypeError, match="^argument 'agent_id': "):
        rt.spawn_agent(1)
