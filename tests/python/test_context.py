"""The `context` submodule: fragments, rendered contexts and `assemble`."""

import pytest

from nuvro_agents._native import context, core

Frag = context.ContextFragment


def frag(name, priority, tokens):
    return Frag(name, priority, tokens, "text of " + name)


def test_context_lists_its_two_classes_then_assemble():
    assert context.__all__ == ["ContextFragment", "RenderedContext", "assemble"]
    assert context.assemble.__text_signature__ == "(fragments, budget)"
    assert context.assemble.__doc__.startswith("`assemble(fragments, budget)` \u2014 packs the given fragments")
    assert context.assemble.__module__ == "context"


def test_a_fragment_keeps_its_fields_and_shows_the_quoted_source():
    f = Frag(source='mem"ory', priority=255, estimated_tokens=2**32 - 1, text="hello")
    assert (f.source, f.priority, f.estimated_tokens, f.text) == ('mem"ory', 255, 2**32 - 1, "hello")
    assert repr(f) == r'ContextFragment(source="mem\"ory", priority=255, est_tokens=4294967295)'
    assert Frag("s", 0, 0, "") != Frag("s", 0, 0, "")


@pytest.mark.parametrize("args, error, message", [
    (("s", 256, 1, "t"), OverflowError, r"^out of range integral type conversion attempted$"),
    (("s", -1, 1, "t"), OverflowError, r"^out of range integral type conversion attempted$"),
    (("s", 1, 2**32, "t"), OverflowError, r"^out of range integral type conversion attempted$"),
    (("s", 1, 2**64, "t"), OverflowError, r"^(?!out of range)"),
    (("s", 1.0, 1, "t"), TypeError, r"^argument 'priority': "),
    (("s", 1, 1, None), TypeError, r"^argument 'text': 'NoneType' object cannot be converted to 'PyString'$"),
])
def test_a_bad_fragment_argument_raises(args, error, message):
    with pytest.raises(error, match=message):
        Frag(*args)


@pytest.mark.parametrize("remaining, fragments, kept, total", [
    (100, [("A", 1, 30), ("B", 9, 40), ("C", 5, 20)], ["A", "B", "C"], 90),
    (50, [("A", 1, 30), ("B", 9, 40), ("C", 5, 20)], ["B"], 40),
    (50, [("A", 9, 60), ("B", 5, 30), ("C", 1, 20)], ["B", "C"], 50),
    (70, [("A", 0, 30), ("B", 0, 30), ("C", 0, 30)], ["A", "B"], 60),
    (0, [("A", 3, 1), ("Z", 0, 0)], ["Z"], 0),
    (10, [], [], 0),
], ids=["all fit", "highest first", "dropped large one", "ties by input order", "zero estimate", "empty"])
def test_assemble_keeps_what_fits_by_priority_in_input_order_and_spends_it(remaining, fragments, kept, total):
    budget = core.TokenBudget(remaining + 4)
    budget.reserve(4)
    inputs = [frag(*f) for f in fragments]
    r = context.assemble(inputs, budget)
    assert type(r) is context.RenderedContext
    assert [f.source for f in r.fragments()] == kept
    assert r.total_tokens == total
    assert (budget.remaining, budget.reserved) == (remaining - total, 4)
    assert repr(r) == f"RenderedContext(fragments={len(kept)}, total_tokens={total})"
    assert r.join("\n\n") == "\n\n".join("text of " + k for k in kept)
    assert [f.source for f in inputs] == [f[0] for f in fragments]


def test_fragments_returns_new_copies_each_time():
    r = context.assemble((frag("A", 1, 1), frag("B", 2, 2)), core.TokenBudget(10))
    first, second = r.fragments(), r.fragments()
    assert first is not second and first[0] is not second[0]
    assert [(f.source, f.priority, f.estimated_tokens, f.text) for f in first] == \
           [(f.source, f.priority, f.estimated_tokens, f.text) for f in second]
    assert r.join("") == "text of Atext of B"
    assert context.assemble([], core.TokenBudget(1)).join("-") == ""


@pytest.mark.parametrize("call, message", [
    (lambda b: context.assemble("abc", b), r"^argument 'fragments': Can't extract `str` to `Vec`$"),
    (lambda b: context.assemble(5, b), r"^argument 'fragments': 'int' object cannot be converted to 'Sequence'$"),
    (lambda b: context.assemble([frag("A", 1, 1), "B"], b),
     r"^argument 'fragments': 'str' object cannot be converted to 'ContextFragment'$"),
    (lambda b: context.assemble([], core.TimeBudget(5)),
     r"^argument 'budget': 'TimeBudget' object cannot be converted to 'TokenBudget'$"),
    (lambda b: context.assemble([]), r"^assemble\(\) missing 1 required positional argument: 'budget'$"),
    (lambda b: context.assemble([], b).join(1), r"^argument 'sep': 'int' object cannot be converted to 'PyString'$"),
])
def test_bad_arguments_raise_in_argument_form_and_leave_the_budget_alone(call, message):
    budget = core.TokenBudget(10)
    with pytest.raises(TypeError, match=message):
        call(budget)
    assert budget.remaining == 10
