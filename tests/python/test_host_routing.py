"""AgentRouter and build_router: peer pin, then channel pin, then the default agent."""

import pytest

import nuvro_agents._native as n

host = n.host


def test_a_fresh_router_routes_to_its_default_or_nowhere():
    assert host.AgentRouter().route("c", "p") is None
    assert host.AgentRouter().default_agent is None
    r = host.AgentRouter(default_agent="main")
    assert (r.route("any", "one"), r.default_agent) == ("main", "main")
    assert host.AgentRouter(None).route("c", "p") is None


def test_the_peer_pin_beats_the_channel_pin_which_beats_the_default():
    r = host.AgentRouter("d")
    r.pin_channel("c", "ca")
    r.pin_peer("c", "p", "pa")
    assert [r.route("c", "p"), r.route("c", "q"), r.route("d", "p"), r.route("C", "p")] == ["pa", "ca", "d", "d"]
    r.pin_peer("c", "p", "second")
    r.pin_channel(channel_id="c", agent_id="ca2")
    assert (r.route("c", "p"), r.route("c", "q")) == ("second", "ca2")
    assert r.pin_peer("x", "y", "z") is None


@pytest.mark.parametrize("rules_text, from_config, default", [
    ("## Defaults\n-> rules\n", "cfg", "rules"),
    ("", "cfg", "cfg"),
    ("", None, None),
])
def test_build_router_prefers_the_rules_default(rules_text, from_config, default):
    r = host.build_router(host.parse_agents_md(rules_text), from_config)
    assert r.default_agent == default


def test_build_router_pins_every_rule_and_leaves_the_rules_alone():
    rules = host.parse_agents_md("## Channel pins\nweb -> support\ntg:1 -> colon\n## Peer pins\ntg:42 \u2192 ops\n")
    r = host.build_router(rules)
    assert [r.route("web", "x"), r.route("tg", "42"), r.route("tg:1", "x"), r.route("tg", "1")] == \
        ["support", "ops", "colon", None]
    r.pin_channel("new", "a")
    assert rules.channel_pins == {"web": "support", "tg:1": "colon"}


def test_argument_errors_name_the_parameter():
    with pytest.raises(TypeError, match="^argument 'rules': "):
        host.build_router(host.AgentRouter())
    with pytest.raises(TypeError, match="^argument 'peer_id': "):
        host.AgentRouter().route("c", 1)
    with pytest.raises(TypeError, match="^argument 'default_agent': "):
        host.AgentRouter(5)
