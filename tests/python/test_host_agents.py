"""Agent folders through the host submodule: AgentLoader.parse and load, the definitions and
loaded agents they give, and the prompt text rendered from a loaded agent."""

import os

import pytest

import nuvro_agents._native as n

host = n.host


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)


@pytest.fixture
def root(tmp_path):
    return tmp_path


def loader(root, config=None):
    if config is not None:
        write(root / "config.yaml", config)
    return host.AgentLoader(host.HostConfig.load(root))


def agent(root, agent_id="bot", spec="model: m1\n", **files):
    d = root / "agents" / agent_id
    write(d / "agent.yaml", spec)
    for name, text in files.items():
        write(d / name.replace("__", "/"), text)
    return d


# ---- the spec and its derived values ----------------------------------------------------------

def test_a_folder_with_only_agent_yaml_loads_with_the_defaults(root):
    agent(root)
    a = loader(root).load("bot")
    assert (a.agent_id, a.model, a.max_iterations, a.token_budget, a.time_budget_ms, a.money_budget_usd) == \
        ("bot", "m1", 8, 8000, 60000, 1.0)
    assert (a.rules, a.memory_facts, a.user_profile, a.skill_count, a.skill_ids) == ([], [], "", 0, [])
    assert (a.persona_identity, a.persona_tone) == (None, None)
    d = a.definition
    assert (d.skillset_id, d.skillset_version, d.spec_yaml) == ("bot-skills", "0.1.0", {"model": "m1"})
    assert (d.paths.root, d.paths.agent_id) == (str(root), "bot")
    assert d.soul.is_empty() and d.skills == [] and d.hooks == []


@pytest.mark.parametrize("spec", ["", "   \n\t\n", "~\n", "null\n", "# comment\n"])
def test_blank_or_null_agent_yaml_is_an_empty_spec(root, spec):
    agent(root, spec=spec)
    d = loader(root).parse("bot")
    assert (d.spec_yaml, d.agent_id, d.model) == ({}, "bot", None)
    assert loader(root, "default_model: m2\n").load("bot").model == "m2"
    with pytest.raises(RuntimeError) as e:
        host.AgentLoader(host.HostConfig.load(root / "elsewhere")).load("bot")
    assert e.value.args[0].startswith("agent `bot` not found at ")
    write(root / "config.yaml", "")
    with pytest.raises(RuntimeError) as e:
        loader(root).load("bot")
    assert e.value.args == ("agent spec error: agent bot: no `model` in agent.yaml and no `default_model` in config.yaml",)


@pytest.mark.parametrize("spec, getter, value", [
    ("max_iterations: 5.0", "max_iterations", 8), ("max_iterations: -1", "max_iterations", 8),
    ("max_iterations: 12", "max_iterations", 12),
    ("token_budget: 4294967296", "token_budget", 4294967295), ("token_budget: -5", "token_budget", 8000),
    ("token_budget: 2.5", "token_budget", 8000), ("max_iterations: 99999999999", "max_iterations", 4294967295),
    ("time_budget_ms: 18446744073709551615", "time_budget_ms", 18446744073709551615),
    ("time_budget_ms: '5'", "time_budget_ms", 60000),
    ("money_budget_usd: 3", "money_budget_usd", 3.0), ("money_budget_usd: 0.25", "money_budget_usd", 0.25),
    ("money_budget_usd: x", "money_budget_usd", 1.0),
    ("skillset_version: '1.2'", "skillset_version", "0.1.0"), ("skillset_version: 1.2", "skillset_version", "0.1.0"),
    ("skillset_version: 1.2.3-rc.1+b", "skillset_version", "1.2.3-rc.1+b"),
    ("skillset_version: 01.2.3", "skillset_version", "0.1.0"),
    ("skillset_id: set", "skillset_id", "set"), ("id: other", "skillset_id", "other-skills"),
    ("id: 5", "agent_id", "bot"), ("model: 5", "model", None),
])
def test_derived_values(root, spec, getter, value):
    agent(root, spec=spec + "\n")
    d = loader(root, "default_model: m\n").parse("bot")
    got = getattr(d, getter)
    assert got == value and type(got) is type(value)
    a = loader(root).load("bot")
    if hasattr(a, getter) and getter != "model":  # the loaded model falls back to default_model
        assert getattr(a, getter) == value


def test_an_id_in_agent_yaml_names_the_agent_while_paths_keep_the_folder(root):
    agent(root, spec="id: other\nmodel: m\n")
    a = loader(root).load("bot")
    assert (a.agent_id, a.definition.agent_id, a.definition.paths.agent_id) == ("other", "other", "bot")


def test_only_string_keys_are_kept_and_tags_are_looked_through(root):
    agent(root, spec="model: !t m\n1: one\ntrue: yes\nextra: !x {a: .nan}\nextra: {b: 2}\n")
    assert loader(root).parse("bot").spec_yaml == {"extra": {"b": 2}, "model": "m"}


@pytest.mark.parametrize("spec, message", [
    ("- a\n", "agent spec error: {path}: top-level must be a YAML mapping"),
    ("!custom {model: m}\n", "agent spec error: {path}: top-level must be a YAML mapping"),
    ("text\n", "agent spec error: {path}: top-level must be a YAML mapping"),
])
def test_an_agent_yaml_that_is_not_a_mapping_is_a_spec_error(root, spec, message):
    agent(root, spec=spec)
    with pytest.raises(RuntimeError) as e:
        loader(root).parse("bot")
    assert e.value.args == (message.format(path=root / "agents" / "bot" / "agent.yaml"),)


def test_folder_and_file_errors(root):
    l = loader(root)
    with pytest.raises(RuntimeError) as e:
        l.parse("ghost")
    assert e.value.args == (f"agent `ghost` not found at {root / 'agents' / 'ghost'}",)
    (root / "agents" / "empty").mkdir(parents=True)
    with pytest.raises(RuntimeError) as e:
        l.load("empty")
    assert e.value.args == (f"agent spec error: missing {root / 'agents' / 'empty' / 'agent.yaml'}",)
    os.mkdir(root / "agents" / "empty" / "agent.yaml")
    with pytest.raises(RuntimeError, match="^agent spec error: missing "):
        l.load("empty")
    agent(root, "bad", spec=b"model: \xff\n")
    with pytest.raises(RuntimeError, match="^io error at .*agent.yaml: stream did not contain valid UTF-8$"):
        l.load("bad")
    agent(root, "broken", spec="a: [1\n")
    with pytest.raises(RuntimeError, match="^yaml error at .*agent.yaml: .* at line "):
        l.load("broken")
    with pytest.raises(TypeError, match="^argument 'agent_id': "):
        l.load(5)
    with pytest.raises(TypeError, match="^argument 'config': "):
        host.AgentLoader(host.HostPaths(root))


@pytest.mark.parametrize("agent_id", ["../x", "..", ".", "", "a/b", "/etc", "a\0b"])
def test_ids_that_are_not_one_plain_component_are_refused_before_any_file_is_read(root, agent_id):
    write(root / "x" / "agent.yaml", "model: outside\n")  # what ../x would reach
    for call in (loader(root).parse, loader(root).load):
        with pytest.raises(RuntimeError) as e:
            call(agent_id)
        assert e.value.args == (f"agent spec error: invalid agent id `{agent_id}`",)


def test_a_dot_named_agent_still_loads_and_linked_folders_are_followed(root):
    agent(root, ".hidden")
    assert loader(root).load(".hidden").agent_id == ".hidden"
    real = agent(root / "elsewhere", "real")
    os.symlink(real, root / "agents" / "linked")
    assert loader(root).load("linked").agent_id == "linked"
    assert loader(root).agent_ids() == []  # neither the dot-name nor the link is listed


def test_the_loader_keeps_a_copy_of_its_configuration(root):
    agent(root, spec="")
    write(root / "config.yaml", "default_model: first\n")
    config = host.HostConfig.load(root)
    l = host.AgentLoader(config)
    write(root / "config.yaml", "default_model: second\n")
    assert l.load("bot").model == "first"


# ---- documents, persona, rules, memory, user ----------------------------------------------------

def test_the_four_documents_give_persona_rules_memory_and_user_profile(root):
    agent(root, **{
        "SOUL.md": "---\nidentity: Ava\nstyle: {tone: warm, register: formal, verbosity: 300}\n"
                   "traits: [plain, {label: curious}, {label: 5, weight: x, description: 7}, {label: b, weight: 0.5, description: d}]\n"
                   "metadata: {framework: static}\n---\n",
        "RULES.md": "# Rules\n- one\n*   two  \n+\n-three\nplain\n- \n",
        "MEMORY.md": "- fact\n",
        "USER.md": "\n  Alice\n\n",
    })
    a = loader(root).load("bot")
    assert (a.persona_identity, a.persona_tone) == ("Ava", "warm")
    assert a.rules == ["one", "two"] and a.memory_facts == ["fact"]
    assert a.user_profile == "\n  Alice\n\n"
    assert host.render_persona_block(a) == (
        "identity: Ava\ntone: warm\nregister: formal\ntraits:\n"
        "  - curious (1.00)\n  -  (1.00)\n  - b (0.50)\n")
    d = a.definition
    assert d.soul.frontmatter["metadata"] == {"framework": "static"}
    assert d.rules.source_path == str(root / "agents" / "bot" / "RULES.md")


@pytest.mark.parametrize("soul, identity, tone", [
    (None, None, None), ("\n \t\n", None, None), ("word", "bot", None), ("---\nx: 1\n---\n", "bot", None),
    ("---\nidentity: 5\nstyle: [1]\n---\n", "bot", None), ("---\nstyle: {tone: 3}\n---\n", "bot", None),
])
def test_a_persona_exists_when_soul_has_frontmatter_or_non_blank_text(root, soul, identity, tone):
    agent(root, **({} if soul is None else {"SOUL.md": soul}))
    a = loader(root).load("bot")
    assert (a.persona_identity, a.persona_tone) == (identity, tone)


@pytest.mark.parametrize("weight, shown", [("0.8", "0.80"), ("1", "1.00"), ("0.125", "0.12"), ("0.375", "0.38"),
                                           ("2.675", "2.67"), ("-0.5", "-0.50"), ("1e10", "10000000000.00")])
def test_trait_weights_print_with_two_digits_from_the_32_bit_value(root, weight, shown):
    agent(root, **{"SOUL.md": f"---\ntraits: [{{label: t, weight: {weight}}}]\n---\n"})
    assert host.render_persona_block(loader(root).load("bot")) == f"identity: bot\ntraits:\n  - t ({shown})\n"


def test_document_errors_end_the_load_in_read_order(root):
    agent(root, **{"SOUL.md": "---\n- x\n---\n", "RULES.md": b"\xff"})
    with pytest.raises(RuntimeError, match="^invalid markdown at .*SOUL.md: frontmatter must be a YAML mapping$"):
        loader(root).load("bot")
    agent(root, **{"SOUL.md": "ok"})
    with pytest.raises(RuntimeError, match="^io error at .*RULES.md: "):
        loader(root).parse("bot")


# ---- skills and hooks ----------------------------------------------------------------------------

def test_skills_in_folder_name_order_with_their_frontmatter(root):
    agent(root, **{
        "skills__b__SKILL.md": "---\nname: Bee\npriority: 300\nkeywords: [x, y]\ntool_overlay: [t]\nmemory_namespace: [m]\n---\nDo b.\n",
        "skills__a__SKILL.md": "---\npriority: high\nkeywords: ~\n---\n  Do a.  ",
        "skills__c__SKILL.md": "no frontmatter",
        "skills__.wip__SKILL.md": "skipped",
        "skills__.proposed__d__SKILL.md": "skipped",
        "skills__notes.md": "a file",
        "skills__nofile__other.md": "no SKILL.md",
        "skills__dir__SKILL.md__x": "SKILL.md is a folder",
    })
    os.mkdir(os.path.join(os.fsencode(root / "agents" / "bot" / "skills"), b"bad\xff"))
    write(root / "agents" / "bot" / "skills" / os.fsdecode(b"bad\xff") / "SKILL.md", "x")
    d = loader(root).parse("bot")
    assert [s.id for s in d.skills] == ["a", "b", "c"]
    a, b, c = d.skills
    assert (a.name, a.priority, a.keywords, a.instruction_fragment) == ("a", 5, [], "  Do a.  ")
    assert (b.name, b.priority, b.keywords, b.tool_overlay, b.memory_namespace) == ("Bee", 255, ["x", "y"], ["t"], ["m"])
    assert b.source_path == str(root / "agents" / "bot" / "skills" / "b" / "SKILL.md")
    assert c.instruction_fragment == "no frontmatter"
    la = loader(root).load("bot")
    assert (la.skill_count, la.skill_ids) == (3, ["a", "b", "c"])


@pytest.mark.parametrize("key, value", [("keywords", "text"), ("keywords", "[1]"), ("tool_overlay", "{a: 1}"),
                                        ("memory_namespace", "[a, [b]]")])
def test_a_bad_skill_list_fails_the_whole_load(root, key, value):
    agent(root, **{"skills__s__SKILL.md": f"---\n{key}: {value}\n---\n"})
    path = root / "agents" / "bot" / "skills" / "s" / "SKILL.md"
    with pytest.raises(RuntimeError) as e:
        loader(root).load("bot")
    assert e.value.args == (f"invalid markdown at {path}: `{key}` must be a list of strings",)


def test_a_linked_skill_folder_is_followed(root):
    agent(root)
    write(root / "shared" / "s" / "SKILL.md", "Shared.")
    (root / "agents" / "bot" / "skills").mkdir()
    os.symlink(root / "shared" / "s", root / "agents" / "bot" / "skills" / "s")
    assert [s.id for s in loader(root).parse("bot").skills] == ["s"]


def test_hooks_in_file_name_order_with_their_defaults(root):
    agent(root, **{
        "hooks__b.yml": "event: on_msg\nwhen: pre\nmatch: {a: 1, 2: dropped}\ncall: {fn: x}\nbudget: ~\n",
        "hooks__a.yaml": "",
        "hooks__c.yaml": "~\n",
        "hooks__d.YAML": "ignored",
        "hooks__e.json": "{}",
        "hooks__f.yaml.bak": "ignored",
    })
    os.mkdir(root / "agents" / "bot" / "hooks" / "g.yaml")
    hooks = loader(root).parse("bot").hooks
    assert [(h.event, h.when) for h in hooks] == [("a", "post"), ("on_msg", "pre"), ("c", "post")]
    b = hooks[1]
    assert (b.match_, b.call, b.budget) == ({"a": 1}, {"fn": "x"}, {})
    assert b.source_path == str(root / "agents" / "bot" / "hooks" / "b.yml")
    assert (hooks[0].match_, hooks[0].call, hooks[0].budget) == ({}, {}, {})


def test_a_hook_file_named_in_bytes_that_are_not_utf8_has_the_event_hook(root):
    agent(root)
    hooks_dir = os.path.join(os.fsencode(root / "agents" / "bot"), b"hooks")
    os.makedirs(hooks_dir, exist_ok=True)
    with open(os.path.join(hooks_dir, b"\xff.yaml"), "w") as f:
        f.write("when: both\n")
    (h,) = loader(root).parse("bot").hooks
    assert (h.event, h.when) == ("hook", "both")


@pytest.mark.parametrize("text, message", [
    ("- a\n", "invalid hook at {path}: top-level must be a YAML mapping"),
    ("!t {a: 1}\n", "invalid hook at {path}: top-level must be a YAML mapping"),
    ("match: [1]\n", "agent spec error: match/call/budget must be mappings"),
    ("budget: 5\n", "agent spec error: match/call/budget must be mappings"),
    ("call: {a: [1\n", "yaml error at {path}: "),
])
def test_hook_file_errors(root, text, message):
    agent(root, **{"hooks__h.yaml": text})
    with pytest.raises(RuntimeError) as e:
        loader(root).load("bot")
    assert e.value.args[0].startswith(message.format(path=root / "agents" / "bot" / "hooks" / "h.yaml"))


def test_a_loaded_skill_never_gets_a_memory_namespace_and_getters_copy(root):
    agent(root, **{"skills__s__SKILL.md": "---\nmemory_namespace: [team]\n---\nx"})
    a = loader(root).load("bot")
    assert a.definition.skills[0].memory_namespace == ["team"]
    a.rules.append("x")
    a.skill_ids.append("y")
    a.definition.spec_yaml["model"] = "z"
    assert (a.rules, a.skill_ids, a.definition.spec_yaml) == ([], ["s"], {"model": "m1"})
    assert a.definition is not a.definition


# ---- prompt text ---------------------------------------------------------------------------------

def test_an_agent_with_nothing_to_render(root):
    agent(root, **{"USER.md": "  \n\t"})
    a = loader(root).load("bot")
    blocks = [host.render_persona_block(a), host.render_rules_block(a), host.render_memory_block(a),
              host.render_user_block(a)]
    assert blocks == [None, None, None, None]
    assert host.build_system_prompt(a) == ""
    assert host.render_chat_preview(a, "") == "[bot | model=m1 | rules:0 memory facts:0 skills:0 tone:neutral]\nuser: "


def test_the_system_prompt_joins_the_blocks_with_one_blank_line(root):
    agent(root, **{"RULES.md": "- a\n- b\n", "MEMORY.md": "- x\n"})
    a = loader(root).load("bot")
    assert host.build_system_prompt(a) == "rules:\n  - a\n  - b\n\nmemory facts:\n  - x\n\n"
    agent(root, **{"RULES.md": "- a\n", "MEMORY.md": "", "USER.md": "  Alice\n\n  Bob \n",
                   "SOUL.md": "---\nidentity: Ava\n---\n"})
    a = loader(root).load("bot")
    assert host.render_user_block(a) == "user profile:\nAlice\n\n  Bob\n"
    assert host.build_system_prompt(a) == "identity: Ava\n\nrules:\n  - a\n\nuser profile:\nAlice\n\n  Bob\n"


def test_the_chat_preview(root):
    agent(root, **{"RULES.md": "- a\n- b\n", "SOUL.md": "---\nidentity: Ava\n---\n",
                   "skills__s1__SKILL.md": "x", "skills__s2__SKILL.md": "y", "skills__s3__SKILL.md": "z"})
    a = loader(root).load("bot")
    assert host.render_chat_preview(a, "hi\nthere") == \
        "[Ava | model=m1 | rules:2 memory facts:0 skills:3 tone:neutral]\nuser: hi\nthere"
    assert host.render_chat_preview(loaded=a, user_message="x").endswith("user: x")


def test_render_functions_check_their_arguments(root):
    agent(root)
    a = loader(root).load("bot")
    with pytest.raises(TypeError, match="^argument 'loaded': "):
        host.build_system_prompt(a.definition)
    with pytest.raises(TypeError, match="^argument 'user_message': "):
        host.render_chat_preview(a, 5)
    with pytest.raises(TypeError):
        host.render_rules_block()
    assert host.render_chat_preview.__text_signature__ == "(loaded, user_message)"
