"""The `persona` submodule: persona records, personality models, persona, emphasis and reconciler
handles, and persona strategies and reconcilers written in Python."""

import asyncio
import math

import pytest

from nuvro_agents._native import errors, guest, persona as p


def run(aw_factory):
    async def go():
        return await aw_factory()
    return asyncio.run(go())


def resolve(handle, remaining=100, ctx=None):
    """(RenderedPersona, remaining budget afterwards)."""
    return run(lambda: p._test_resolve(handle, ctx, remaining))


def apply(emphasis, value, remaining=100, ctx=None):
    return run(lambda: p._test_apply(emphasis, value, ctx, remaining))


def static(identity):
    return p.static_persona_strategy(identity)


def test_the_submodule_lists_its_classes_then_its_functions_in_order():
    assert p.__all__ == [
        "StyleSpec", "PersonaMetadata", "TraitFragment", "PersonaValue", "RenderedPersona", "PersonaSet",
        "MbtiType", "CognitiveFunction", "CognitiveStack", "Archetype", "TraitRenderer", "Persona",
        "PersonaEmphasis", "PersonaReconciler",
        "static_persona_strategy", "mbti_persona_strategy", "jungian_archetype_strategy",
        "big_five_persona_strategy", "composite_persona_strategy", "persona_strategy_from_factory",
        "static_emphasis", "task_adaptive", "audience_adaptive", "goal_conditioned", "mood_state",
        "persona_reconciler_from_factory"]


# ---- records -------------------------------------------------------------------------------

def test_record_defaults_and_representations():
    v = p.PersonaValue("Ada")
    assert (v.identity, v.salient_traits) == ("Ada", [])
    assert repr(v) == 'PersonaValue(identity="Ada", traits=0)'
    assert repr(v.style) == "StyleSpec(tone=None, register=None, verbosity=None)"
    assert v.metadata.framework is None
    assert repr(p.StyleSpec(tone="calm", verbosity=2)) == 'StyleSpec(tone=Some("calm"), register=None, verbosity=Some(2))'
    assert repr(p.PersonaMetadata("static")) == 'PersonaMetadata(framework=Some("static"))'
    r = p.RenderedPersona("", 0)
    assert repr(r) == 'RenderedPersona(identity="", est_tokens=0)'
    assert (r.estimated_tokens, r.salient_traits, r.metadata.framework) == (0, [], None)
    assert repr(p.TraitRenderer()) == "TraitRenderer(default)"


@pytest.mark.parametrize("weight, shown", [(1.0, "1"), (0.5, "0.5"), (0.1, "0.1"), (math.nan, "NaN"),
                                           (-math.inf, "-inf"), (3, "3")])
def test_trait_weight_is_a_float32_shown_shortest(weight, shown):
    t = p.TraitFragment("calm", weight, "stays calm")
    assert repr(t) == f'TraitFragment(label="calm", weight={shown}, description="stays calm")'


def test_trait_weight_reads_back_as_the_nearest_float32():
    assert p.TraitFragment("l", 0.1, "d").weight == 0.10000000149011612


def test_record_attributes_are_fresh_copies():
    v = p.PersonaValue("Ada", [p.TraitFragment("a", 1, "x")], p.StyleSpec(tone="calm"), p.PersonaMetadata("m"))
    first, second = v.salient_traits, v.salient_traits
    assert first is not second
    first.clear()
    assert [t.label for t in v.salient_traits] == ["a"]
    assert v.style is not v.style and v.style.tone == "calm" and v.metadata.framework == "m"


@pytest.mark.parametrize("make, exc, text", [
    (lambda: p.TraitFragment("l", "heavy", "d"), TypeError, "argument 'weight': "),
    (lambda: p.StyleSpec(verbosity=256), OverflowError, "out of range integral type conversion attempted"),
    (lambda: p.RenderedPersona("x", 2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda: p.RenderedPersona("x", -1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: p.PersonaValue("x", "traits"), TypeError, "argument 'salient_traits': Can't extract `str` to `Vec`"),
    (lambda: p.PersonaValue("x", [{}]), TypeError,
     "argument 'salient_traits': 'dict' object cannot be converted to 'TraitFragment'"),
    (lambda: p.PersonaValue("x", None), TypeError, "argument 'salient_traits': "),
    (lambda: p.PersonaValue("x", style=p.PersonaMetadata()), TypeError, "argument 'style': "),
    (lambda: p.PersonaSet("s", "1.0", []), ValueError, "unexpected end of input"),
    (lambda: p.PersonaSet("s", "1.0.0", "e"), TypeError, "argument 'entries': Can't extract `str` to `Vec`"),
    (lambda: p.PersonaSet("s", "1.0.0", [("e", "l")]), TypeError, "argument 'entries': "),
    (lambda: p.PersonaSet("s", "1.0.0", [("e", "l", p.PersonaValue("b"))]), NotImplementedError,
     "PersonaSet construction not yet exposed: PersonaEntry is private in the persona crate"),
])
def test_record_argument_errors(make, exc, text):
    with pytest.raises(exc) as e:
        make()
    assert type(e.value) is exc and str(e.value).startswith(text)


# ---- personality models ------------------------------------------------------------------------

def test_mbti_upper_cases_ascii_only_and_quotes_the_upper_cased_text():
    m = p.MbtiType("esfp")
    assert (m.code, str(m), repr(m)) == ("ESFP", "ESFP", "MbtiType(ESFP)")
    assert m == p.MbtiType("ESFP") and m != p.MbtiType("INTJ")
    with pytest.raises(ValueError) as e:
        p.MbtiType("xyz")
    assert str(e.value) == 'invalid MBTI type: "XYZ" (expected one of the 16 four-letter codes)'
    for bad in ("\u0131ntj", " INTJ", "INTJX"):
        with pytest.raises(ValueError):
            p.MbtiType(bad)


@pytest.mark.parametrize("a, b, other", [
    (p.MbtiType("INTJ"), p.MbtiType("intj"), "INTJ"),
    (p.CognitiveFunction("Ni"), p.CognitiveFunction("Ni"), "Ni"),
    (p.Archetype("Hero"), p.Archetype("Hero"), "Hero"),
])
def test_models_compare_by_value_with_eq_only_and_are_unhashable(a, b, other):
    assert a == b and not a != b
    assert (a == other) is False and a != other
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        hash(a)


def test_exact_names_for_functions_and_archetypes():
    assert str(p.Archetype("Sage")) == p.Archetype("Sage").name == "Sage"
    assert p.Archetype("Hero") != p.Archetype("Sage")
    with pytest.raises(ValueError, match=r'^invalid cognitive function: "NI" \(expected Ni/Ne/Si/Se/Ti/Te/Fi/Fe\)$'):
        p.CognitiveFunction("NI")
    with pytest.raises(ValueError, match='^invalid archetype: "sage" '):
        p.Archetype("sage")


def test_cognitive_stack_holds_any_four_functions_and_compares_by_identity():
    f = p.CognitiveFunction
    s = p.CognitiveStack(f("Ni"), f("Te"), f("Fi"), f("Se"))
    assert repr(s) == "CognitiveStack(dom=Ni, aux=Te, tert=Fi, inf=Se)"
    assert s.dominant == f("Ni") and s.inferior.code == "Se" and s.dominant is not s.dominant
    same = p.CognitiveStack(f("Fe"), f("Fe"), f("Fe"), f("Fe"))
    assert repr(same) == "CognitiveStack(dom=Fe, aux=Fe, tert=Fe, inf=Fe)"
    assert s == s and s != p.CognitiveStack(f("Ni"), f("Te"), f("Fi"), f("Se"))
    hash(s)
    with pytest.raises(TypeError, match="argument 'auxiliary'"):
        p.CognitiveStack(f("Ni"), "Te", f("Fi"), f("Se"))


def test_scaffold_factories_check_their_arguments_then_refuse():
    with pytest.raises(NotImplementedError, match="^mbti_persona_strategy not yet wired: ExpressionLevel"):
        p.mbti_persona_strategy(p.MbtiType("INTJ"), None, "high")
    with pytest.raises(TypeError, match="argument 'stack'"):
        p.mbti_persona_strategy(p.MbtiType("INTJ"), "stack")
    with pytest.raises(NotImplementedError, match="^big_five_persona_strategy not yet wired: BigFiveScores"):
        p.big_five_persona_strategy({"openness": None, "neuroticism": 3})
    with pytest.raises(TypeError) as e:
        p.big_five_persona_strategy({"openness": "x", "neuroticism": object()})
    assert "str" in str(e.value)
    with pytest.raises(TypeError, match="argument 'scores'"):
        p.big_five_persona_strategy([])


def test_handles_have_no_constructor_and_fixed_representations():
    for cls in (p.Persona, p.PersonaEmphasis, p.PersonaReconciler):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    assert repr(static("x")) == "Persona(strategy=<dyn>)"
    assert repr(p.static_emphasis()) == "PersonaEmphasis(strategy=<dyn>)"


def test_docstrings():
    assert p.static_persona_strategy.__doc__ is None
    assert p.mood_state.__doc__ == "`MoodState(pressure)` \u2014 mood word inferred from pressure (0.0..1.0)."
    assert p.audience_adaptive.__doc__ == ('`AudienceAdaptive` \u2014 emphasis switches between "expert" and\n'
                                           '"newcomer" based on history length.')
    assert p.mood_state.__text_signature__ == "(pressure=0.0)"
    assert "0.5" in p.jungian_archetype_strategy.__doc__


# ---- built-in persona strategies ---------------------------------------------------------------

def test_static_strategy_estimates_its_text_and_lowers_the_budget_to_zero():
    r, left = resolve(static("You are a concise assistant."), remaining=5)
    assert (r.identity, r.estimated_tokens, left, r.metadata.framework) == \
        ("You are a concise assistant.", 7, 0, "static")


@pytest.mark.parametrize("shadow, individuation, identity", [
    ("Hero", None, "Archetype: Sage with Hero shadow (individuation=0.50)"),
    (None, 1, "Archetype: Sage (individuation=1.00)"),
    (None, 2.5, "Archetype: Sage (individuation=2.50)"),
    (None, 0.125, "Archetype: Sage (individuation=0.12)"),
    (None, math.nan, "Archetype: Sage (individuation=NaN)"),
    (None, math.inf, "Archetype: Sage (individuation=inf)"),
])
def test_jungian_identity(shadow, individuation, identity):
    h = p.jungian_archetype_strategy(p.Archetype("Sage"), shadow and p.Archetype(shadow), individuation)
    r, left = resolve(h, remaining=100)
    assert r.identity == identity and r.metadata.framework == "jungian"
    assert left == 100 - r.estimated_tokens == 100 - (len(identity) + 3) // 4


def test_jungian_argument_errors():
    with pytest.raises(TypeError, match="argument 'archetype'"):
        p.jungian_archetype_strategy("Sage")
    with pytest.raises(TypeError, match="argument 'shadow'"):
        p.jungian_archetype_strategy(p.Archetype("Sage"), "Hero")
    with pytest.raises(TypeError, match="argument 'individuation'"):
        p.jungian_archetype_strategy(p.Archetype("Sage"), individuation="high")


@pytest.mark.parametrize("weights, identity", [
    ([3, 1], "[75%] A + [25%] B"),
    ([1, 1], "[50%] A + [50%] B"),
    ([1, 1, 1], "[33%] A + [33%] B + [33%] C"),
    ([1, 7], "[12%] A + [88%] B"),
    # weights without a usable total share equally instead of printing NaN
    ([0, 0], "[50%] A + [50%] B"),
    ([math.nan, 1], "[50%] A + [50%] B"),
])
def test_composite_weighted_identity(weights, identity):
    layers = [(static(name), w) for name, w in zip("ABC", weights)]
    r, _ = resolve(p.composite_persona_strategy(layers))
    assert r.identity == identity
    assert r.metadata.framework == "composite(static)"
    assert r.estimated_tokens == (len(identity) + 3) // 4


def test_composite_gives_each_layer_an_even_share_and_charges_what_was_spent(empty_registry):
    seen = []

    class Spender:
        def __init__(self, spend):
            self.spend = spend

        def resolve(self, ctx, budget):
            seen.append(budget)
            return {"identity": "x", "estimated_tokens": self.spend}

    for key, spend in (("a", 3), ("b", 2), ("c", 0)):
        guest.register_persona_factory(key, Spender(spend))
    layers = [(p.persona_strategy_from_factory(k), 1) for k in "abc"]
    _, left = resolve(p.composite_persona_strategy(layers), remaining=10)
    assert seen == [{"remaining": 3}] * 3
    assert left == 5


def test_composite_without_layers_is_empty_and_never_reconciles(empty_registry):
    calls = []

    class R:
        def reconcile(self, layers):
            calls.append(layers)
            return {"identity": "merged"}

    guest.register_persona_reconciler_factory("r", R())
    r, left = resolve(p.composite_persona_strategy([], "r"), remaining=10)
    assert (r.identity, r.estimated_tokens, r.metadata.framework, left, calls) == ("", 0, None, 10, [])


def test_composite_frameworks_nest_and_styles_are_dropped():
    inner = p.composite_persona_strategy([(static("S"), 1)])
    r, _ = resolve(p.composite_persona_strategy([(inner, 1), (p.jungian_archetype_strategy(p.Archetype("Hero")), 1)]))
    assert r.metadata.framework == "composite(composite(static))"
    first, _ = resolve(p.composite_persona_strategy([(p.jungian_archetype_strategy(p.Archetype("Hero")), 1),
                                                     (static("S"), 1)]))
    assert first.metadata.framework == "composite(jungian)"


def test_a_failing_layer_fails_the_composite(empty_registry):
    class Broken:
        def resolve(self, ctx, budget):
            raise RuntimeError("down")

    guest.register_persona_factory("broken", Broken())
    h = p.composite_persona_strategy([(static("A"), 1), (p.persona_strategy_from_factory("broken"), 1)])
    with pytest.raises(errors.AgentError) as e:
        resolve(h)
    assert str(e.value) == "internal: persona strategy resolve: RuntimeError: down"


@pytest.mark.parametrize("layers", ["x", [(1, 2)], [(static("A"),)], [(static("A"), "heavy")], [static("A")]])
def test_composite_layer_errors_name_layers(layers):
    with pytest.raises(TypeError, match="^argument 'layers': "):
        p.composite_persona_strategy(layers)


def test_unregistered_keys_raise_the_registry_key_error(empty_registry):
    with pytest.raises(KeyError, match=r'\("persona_reconciler", "nope"\)'):
        p.composite_persona_strategy([], "nope")
    with pytest.raises(KeyError, match=r'\("persona", "nope"\)'):
        p.persona_strategy_from_factory("nope")
    with pytest.raises(KeyError, match=r'\("persona_reconciler", "nope"\)'):
        p.persona_reconciler_from_factory("nope")


# ---- emphasis ----------------------------------------------------------------------------------

ADA = p.PersonaValue("Ada")


@pytest.mark.parametrize("emphasis, user, identity", [
    (p.mood_state(0.7), "", "Ada (mood: alert)"),
    (p.mood_state(0.71), "", "Ada (mood: focused)"),
    (p.mood_state(5), "", "Ada (mood: focused)"),
    (p.mood_state(0.3), "", "Ada (mood: playful)"),
    (p.mood_state(), "", "Ada (mood: playful)"),
    (p.mood_state(math.nan), "", "Ada (mood: playful)"),
    (p.task_adaptive(), "Please DEBUG this", "Ada (mode: analytical)"),
    (p.task_adaptive(), "Any ideas?", "Ada (mode: generative)"),
    (p.task_adaptive(), "Errors everywhere while brainstorming", "Ada (mode: analytical)"),
    (p.task_adaptive(), "", "Ada (mode: balanced)"),
    (p.goal_conditioned("ship it"), "", "Ada (goal: ship it)"),
    (p.goal_conditioned(""), "", "Ada (goal: )"),
    (p.static_emphasis(), "debug", "Ada"),
])
def test_emphasis_annotations(emphasis, user, identity):
    r, _ = apply(emphasis, ADA, ctx={"user": user})
    assert r.identity == identity


def test_emphasis_estimate_adds_characters_before_dividing_and_saturates_the_budget():
    v = p.PersonaValue("0123456789", [p.TraitFragment("label", 1, "abc"), p.TraitFragment("", 1, "d\u00e9f")],
                       p.StyleSpec(tone="warm"), p.PersonaMetadata("static"))
    r, left = apply(p.static_emphasis(), v, remaining=2)
    assert (r.estimated_tokens, left) == (4, 0)
    assert (r.style.tone, r.metadata.framework, len(r.salient_traits)) == ("warm", "static", 2)


@pytest.mark.parametrize("weights, history, kept", [
    ([0.2, 0.9, 0.9, 0.5], 3, ["b", "c", "d"]),
    ([0.2, 0.9, 0.9, 0.5], 4, ["b", "c", "d"]),
    ([0.1, math.nan, 0.9, 0.5], 0, ["c", "d", "a"]),
    ([0.6, math.nan, 0.5, 0.49], 4, ["a", "c"]),
])
def test_audience_adaptive_selects_traits_by_history_length(weights, history, kept):
    v = p.PersonaValue("Ada", [p.TraitFragment(l, w, "desc") for l, w in zip("abcd", weights)])
    ctx = {"user": "", "history": [("user", "m")] * history}
    r, left = apply(p.audience_adaptive(), v, ctx=ctx)
    assert [t.label for t in r.salient_traits] == kept
    assert r.estimated_tokens == (3 + 4 * len(kept) + 3) // 4 == 100 - left


def test_emphasis_argument_errors():
    with pytest.raises(TypeError, match="argument 'pressure'"):
        p.mood_state("high")
    with pytest.raises(TypeError, match="argument 'current_goal'"):
        p.goal_conditioned(3)


# ---- Python persona strategies ----------------------------------------------------------------

def python_persona(result, key="py"):
    class S:
        def resolve(self, ctx, budget):
            return result
    guest.register_persona_factory(key, S())
    return p.persona_strategy_from_factory(key)


@pytest.mark.parametrize("result, identity, tokens", [
    ({"identity": "Ada", "estimated_tokens": 12}, "Ada", 12),
    ({"identity": "Ada"}, "Ada", 0),
    ({"identity": "Ada", "estimated_tokens": 12.0}, "Ada", 0),
    ({"identity": "Ada", "estimated_tokens": -3}, "Ada", 0),
    ({"identity": "Ada", "estimated_tokens": True}, "Ada", 0),
    ({"identity": 42, "estimated_tokens": 5, "extra": [1]}, "", 5),
    # a huge cost saturates instead of wrapping around to almost nothing
    ({"estimated_tokens": 2**32 + 2}, "", 4294967295),
])
def test_python_persona_dict_results(empty_registry, result, identity, tokens):
    r, left = resolve(python_persona(result), remaining=100)
    assert (r.identity, r.estimated_tokens, r.salient_traits) == (identity, tokens, [])
    assert left == max(0, 100 - tokens)


def test_python_persona_rendered_result_is_copied_whole(empty_registry):
    rendered, _ = resolve(static("Hello there"))
    r, left = resolve(python_persona(rendered), remaining=10)
    assert (r.identity, r.estimated_tokens, r.metadata.framework, left) == ("Hello there", 3, "static", 7)


@pytest.mark.parametrize("result, text", [
    ([], "ValueError: persona strategy must return RenderedPersona or dict"),
    (None, "ValueError: persona strategy must return RenderedPersona or dict"),
    ("Ada", "ValueError: persona strategy must return RenderedPersona or dict"),
    (object(), "TypeError: Object of type object is not JSON serializable"),
])
def test_python_persona_bad_results(empty_registry, result, text):
    with pytest.raises(errors.AgentError) as e:
        resolve(python_persona(result))
    assert str(e.value) == "internal: persona strategy result: " + text


def test_python_persona_receives_the_context_and_only_the_remaining_count(empty_registry):
    seen = []

    class S:
        async def resolve(self, ctx, budget):
            seen.append((ctx, budget))
            await asyncio.sleep(0)
            return {"identity": "async", "estimated_tokens": 1}

    guest.register_persona_factory("k", S())
    r, left = resolve(p.persona_strategy_from_factory("k"), remaining=9,
                      ctx={"agent_id": "a1", "team_id": "t1", "user": "hi", "history": [("user", "x")]})
    assert (r.identity, left) == ("async", 8)
    assert seen == [({"agent_id": "a1", "team_id": "t1",
                      "turn": {"user": "hi", "history": [{"role": "user", "content": "x"}]}},
                     {"remaining": 9})]


def test_python_persona_factory_is_called_once_per_adapter_and_keeps_its_state(empty_registry):
    made = []

    class Counter:
        def __init__(self):
            self.n = 0
            made.append(self)

        def resolve(self, ctx, budget):
            self.n += 1
            return {"identity": str(self.n)}

    guest.register_persona_factory("f", lambda: Counter())
    h = p.persona_strategy_from_factory("f")
    assert [resolve(h)[0].identity for _ in range(3)] == ["1", "2", "3"]
    assert len(made) == 1
    resolve(p.persona_strategy_from_factory("f"))
    assert len(made) == 2


def test_python_persona_call_failures(empty_registry):
    class NeedsInstance:
        def resolve(self, ctx, budget):
            return {}

    guest.register_persona_factory("cls", NeedsInstance)
    with pytest.raises(errors.AgentError, match="^internal: persona strategy resolve: TypeError: .*missing 1"):
        resolve(p.persona_strategy_from_factory("cls"))

    def broken_factory():
        raise ValueError("cannot build")

    guest.register_persona_factory("bad", broken_factory)
    with pytest.raises(errors.AgentError) as e:
        resolve(p.persona_strategy_from_factory("bad"))
    assert str(e.value) == "internal: persona strategy resolve: ValueError: cannot build"


def test_the_handle_keeps_the_object_registered_when_it_was_made(empty_registry):
    h = python_persona({"identity": "first"}, key="k")
    python_persona({"identity": "second"}, key="k")
    guest.clear_factories()
    assert resolve(h)[0].identity == "first"


# ---- Python reconcilers -----------------------------------------------------------------------

def python_reconciler(reconcile, key="r"):
    class R:
        pass
    R.reconcile = lambda self, layers: reconcile(layers)
    guest.register_persona_reconciler_factory(key, R())
    return key


def test_reconciler_gets_new_renderings_with_float_weights(empty_registry):
    seen = []

    def reconcile(layers):
        seen.append(layers)
        return {"identity": "merged", "salient_traits": "ignored"}

    key = python_reconciler(reconcile)
    r, left = resolve(p.composite_persona_strategy([(static("Calm"), 3), (static("Curious"), 1)], key), remaining=40)
    assert (r.identity, r.salient_traits, r.estimated_tokens, r.metadata.framework) == ("merged", [], 2, None)
    assert left == 40 - 1 - 2
    [(first, w1), (second, w2)] = seen[0]
    assert (first.identity, type(w1), w1, second.identity, w2) == ("Calm", float, 3.0, "Curious", 1.0)


def test_reconciler_returning_a_persona_value_is_taken_whole(empty_registry):
    value = p.PersonaValue("v", [p.TraitFragment("t", 0.5, "abcde")], metadata=p.PersonaMetadata("mine"))
    h = p.persona_reconciler_from_factory(python_reconciler(lambda layers: value))
    assert repr(h) == "PersonaReconciler(<dyn>)"
    merged = p._test_reconcile(h, [(p.RenderedPersona("A", 1), 1.0)])
    assert (merged.identity, [t.label for t in merged.salient_traits], merged.metadata.framework) == ("v", ["t"], "mine")
    r, _ = resolve(p.composite_persona_strategy([(static("A"), 1)], "r"))
    assert r.estimated_tokens == 1 + 2


async def _coroutine_result(layers):
    return {"identity": "late"}


def _raise(layers):
    raise ValueError("boom")


@pytest.mark.parametrize("reconcile, error", [
    (_raise, "ValueError: boom"),
    (lambda layers: ["not", "a", "dict"], "persona reconciler must return PersonaValue or dict"),
    (lambda layers: object(), "TypeError: Object of type object is not JSON serializable"),
    (_coroutine_result, "coroutine"),
])
def test_reconciler_failures_give_the_empty_persona_and_one_warning(empty_registry, capfd, reconcile, error):
    key = python_reconciler(reconcile, key="failing-key")
    r, left = resolve(p.composite_persona_strategy([(static("A"), 1)], key), remaining=10)
    assert (r.identity, r.estimated_tokens, r.salient_traits) == ("", 0, [])
    assert left == 9
    warnings = [line for line in capfd.readouterr().err.splitlines() if "persona reconciler failed" in line]
    assert len(warnings) == 1
    assert "failing-key" in warnings[0] and error in warnings[0]


def test_reconciler_factory_is_called_once_per_adapter(empty_registry):
    made = []

    class R:
        def __init__(self):
            made.append(self)

        def reconcile(self, layers):
            return {"identity": str(len(made))}

    guest.register_persona_reconciler_factory("f", lambda: R())
    h = p.persona_reconciler_from_factory("f")
    layer = [(p.RenderedPersona("A", 1), 1.0)]
    assert [p._test_reconcile(h, layer).identity for _ in range(2)] == ["1", "1"]
    assert len(made) == 1
