"""The `skill` submodule: skills, skill sets and the two stock skill strategies."""

import asyncio

import pytest

from nuvro_agents._native import core, skill, strategy

Skill, SkillSet = skill.Skill, skill.SkillSet


def applicable(handle, user="", history=()):
    ctx = {"agent_id": "a", "user": user, "history": list(history)}

    async def go():
        return await strategy._test_applicable(handle, ctx, 10)
    return [r.id for r in asyncio.run(go())]


def sk(id, keywords=None, priority=5, name=None):
    return Skill(id, name or id, "fragment", keywords=keywords, priority=priority)


def test_the_submodule_lists_its_classes_then_its_functions():
    assert skill.__all__ == ["Skill", "SkillSet", "static_skill_strategy", "keyword_skill_strategy"]


def test_skill_defaults_and_fresh_lists():
    s = Skill("s1", "search", "Use the index.", memory_namespace=core.MemoryNamespace.team("t"))
    assert (s.id, s.name, s.instruction_fragment, s.tool_overlay, s.keywords, s.priority) == \
        ("s1", "search", "Use the index.", [], [], 5)
    assert repr(s) == 'Skill(id="s1", name="search", priority=5)'
    assert not hasattr(s, "memory_namespace")
    k = Skill("s", "n", "f", keywords=("a", "b"))
    first, second = k.keywords, k.keywords
    assert first == second == ["a", "b"] and first is not second
    first.append("c")
    assert k.keywords == ["a", "b"]


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"priority": 256}, OverflowError, "out of range integral type conversion attempted"),
    ({"priority": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"priority": None}, TypeError, "argument 'priority': "),
    ({"priority": 1.5}, TypeError, "argument 'priority': "),
    ({"keywords": "deploy"}, TypeError, "argument 'keywords': Can't extract `str` to `Vec`"),
    ({"tool_overlay": "t"}, TypeError, "argument 'tool_overlay': Can't extract `str` to `Vec`"),
    ({"tool_overlay": [1]}, TypeError, "argument 'tool_overlay': "),
    ({"memory_namespace": "agent"}, TypeError,
     "argument 'memory_namespace': 'str' object cannot be converted to 'MemoryNamespace'"),
])
def test_skill_argument_errors(kwargs, exc, text):
    with pytest.raises(exc) as e:
        Skill("s", "n", "f", **kwargs)
    assert str(e.value).startswith(text)
    assert type(e.value) is exc


def test_priority_bounds_are_accepted():
    assert Skill("s", "n", "f", priority=255).priority == 255
    assert Skill("s", "n", "f", priority=0).priority == 0


def test_skill_set_shows_canonical_version_and_counts_its_skills():
    s = SkillSet("set", "1.2.3-rc.1+build.5", [sk("a"), sk("b")])
    assert (s.id, s.version, len(s)) == ("set", "1.2.3-rc.1+build.5", 2)
    assert repr(SkillSet("e", "1.2.3", [])) == 'SkillSet(id="e", version="1.2.3", skills=0)'


@pytest.mark.parametrize("args, exc, text", [
    ((1, "1.2", []), TypeError, "argument 'id': "),
    (("x", 1, "not skills"), TypeError, "argument 'version': "),
    (("x", "1.2", "ab"), TypeError, "argument 'skills': Can't extract `str` to `Vec`"),
    (("x", "1.2", [1]), TypeError, "argument 'skills': 'int' object cannot be converted to 'Skill'"),
    (("x", "1.2", []), ValueError, "unexpected end of input while parsing minor version number"),
])
def test_skill_set_checks_id_version_skills_then_parses(args, exc, text):
    with pytest.raises(exc) as e:
        SkillSet(*args)
    assert str(e.value).startswith(text)


def test_static_strategy_reports_every_skill_in_order_without_sorting():
    h = skill.static_skill_strategy([sk("a", priority=1), sk("b", priority=9), sk("c", priority=5)])
    assert repr(h) == "SkillStrategyHandle"
    assert applicable(h, "anything") == ["a", "b", "c"]
    with pytest.raises(TypeError, match="argument 'skills'"):
        skill.static_skill_strategy("s")


@pytest.mark.parametrize("skills, keywords, user, history, expected", [
    ([sk("d", ["deploy"])], {}, "Please DEPLOY it", (), ["d"]),
    ([sk("d", ["DEPLOY"])], {}, "deploy", (), ["d"]),
    ([sk("d", ["log"])], {}, "the catalogue", (), ["d"]),
    ([sk("d", [""])], {}, "", (), ["d"]),
    ([sk("d")], {}, "anything", (), []),
    ([sk("d", ["deploy"])], {}, "go on", [("user", "deploy please")], []),
    # the dict entry replaces the skill's own keywords, by name only
    ([sk("d", ["deploy"])], {"d": []}, "deploy", (), []),
    ([sk("d", name="ops")], {"ops": ["ship"]}, "ship it", (), ["d"]),
    ([sk("d", name="ops")], {"d": ["ship"]}, "ship it", (), []),
    ([sk("a", ["x"], 3), sk("b", ["x"], 7), sk("c", ["x"], 7), sk("n", ["no"], 9)], {}, "x", (), ["b", "c", "a"]),
    ([sk("a", name="same"), sk("b", name="same")], {"same": ["hit"]}, "hit", (), ["a", "b"]),
])
def test_keyword_strategy_selection(skills, keywords, user, history, expected):
    assert applicable(skill.keyword_skill_strategy(skills, keywords), user, history) == expected


def test_keyword_dict_entries_are_read_only_for_names_the_skills_bear():
    skill.keyword_skill_strategy([sk("a")], {"other": "not a list"})
    with pytest.raises(TypeError) as e:
        skill.keyword_skill_strategy([sk("a")], {"a": "deploy"})
    assert str(e.value) == "Can't extract `str` to `Vec`"
    with pytest.raises(TypeError) as e:
        skill.keyword_skill_strategy([sk("a")], {"a": [1]})
    assert not str(e.value).startswith("argument")
    with pytest.raises(TypeError, match="argument 'keywords': 'list' object cannot be converted to 'PyDict'"):
        skill.keyword_skill_strategy([sk("a")], [])
    with pytest.raises(TypeError, match="argument 'skills'"):
        skill.keyword_skill_strategy([1], [])


def test_keyword_dict_subclass_is_accepted():
    class D(dict):
        pass
    assert applicable(skill.keyword_skill_strategy([sk("a")], D(a=["go"])), "go") == ["a"]
