import pytest

from nuvro_agents._native import eval as ev


@pytest.mark.parametrize("cls,names,prefix", [
    (ev.PairwiseChoice, ["a", "b", "tie"], "unknown pairwise choice: "),
    (ev.Verdict, ["approved", "rejected", "needs_review"], "unknown verdict: "),
])
def test_names_compare_hash_and_refuse_others(cls, names, prefix):
    values = [cls(n) for n in names]
    assert [v.name for v in values] == names
    assert [repr(v) for v in values] == [f'{cls.__name__}("{n}")' for n in names]
    assert values[0] == cls(names[0]) and values[0] != values[1]
    assert hash(values[0]) == hash(cls(names[0]))
    assert values[0] != names[0]
    with pytest.raises(TypeError):
        values[0] < values[1]
    for bad in [names[0].upper(), " " + names[0], 'q"']:
        with pytest.raises(ValueError) as info:
            cls(bad)
        assert str(info.value) == prefix + '"' + bad.replace('"', '\\"') + '"'


def test_choice_static_constructors_and_hash():
    assert [ev.PairwiseChoice.a(), ev.PairwiseChoice.b(), ev.PairwiseChoice.tie()] == [
        ev.PairwiseChoice(n) for n in ["a", "b", "tie"]]
    assert hash(ev.PairwiseChoice.a()) == 8186225505942432243
    assert ev.PairwiseChoice("a") != ev.Verdict("approved")


@pytest.mark.parametrize("args,text,fields", [
    ((True, 1, "ok"), 'ScorerOutcome(passed=true, score=1, note="ok")', (True, 1.0, "ok")),
    ((False, 0.1), 'ScorerOutcome(passed=false, score=0.1, note="")', (False, 0.10000000149011612, "")),
    ((True, 1e20, 'a"b'), 'ScorerOutcome(passed=true, score=100000000000000000000, note="a\\"b")',
     (True, 100000002004087734272.0, 'a"b')),
    ((True, -2.5), 'ScorerOutcome(passed=true, score=-2.5, note="")', (True, -2.5, "")),
])
def test_outcome_fields_and_repr(args, text, fields):
    o = ev.ScorerOutcome(*args)
    assert repr(o) == text
    assert (o.passed, o.score, o.note) == fields


@pytest.mark.parametrize("args,name", [((1, 1.0), "passed"), ((True, "x"), "score"), ((True, 1.0, 3), "note")])
def test_outcome_refuses_wrong_arguments(args, name):
    with pytest.raises(TypeError, match=name):
        ev.ScorerOutcome(*args)
