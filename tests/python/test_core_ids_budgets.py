"""The identifier and budget classes of `core`."""

import math
import re

import pytest

from nuvro_agents._native import core, errors

ID_CLASSES = [
    ("AgentId", "agent-", 42), ("TeamId", "team-", 41), ("DepartmentId", "dept-", 41), ("OrgId", "org-", 40),
    ("WorkflowId", "wf-", 39), ("HarnessId", "harness-", 44), ("ToolId", "tool-", 41),
    ("ToolSetId", "toolset-", 44), ("SkillId", "skill-", 42), ("PersonaId", "persona-", 44), ("RunId", "run-", 40),
]
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def test_core_lists_identifiers_then_budgets_then_records_in_table_order():
    assert core.__all__ == [name for name, _, _ in ID_CLASSES] + [
        "TokenBudget", "TimeBudget", "MoneyBudget", "IterationBudget",
        "MemoryNamespace", "MemoryKind", "MemoryItem", "MemoryChunk", "TokenUsage", "FinishReason"]


@pytest.mark.parametrize("name, prefix, length", ID_CLASSES)
def test_generate_makes_a_prefixed_version_4_uuid_of_exactly_the_class(name, prefix, length):
    cls = getattr(core, name)
    a, b = cls.generate(), cls("x").generate()
    assert type(a) is cls and type(b) is cls
    assert a != b
    for v in (a.value, b.value):
        assert len(v) == length and v.startswith(prefix)
        assert UUID.fullmatch(v[len(prefix):]), v


@pytest.mark.parametrize("name", [n for n, _, _ in ID_CLASSES])
def test_an_identifier_holds_its_text_and_shows_it(name):
    cls = getattr(core, name)
    a = cls("a1")
    assert (a.value, str(a), repr(a)) == ("a1", "a1", f'{name}("a1")')
    assert repr(cls("")) == f'{name}("")'


@pytest.mark.parametrize("value, shown", [
    ('say "hi"', r'"say \"hi\""'),
    ("line\nfeed\ttab\r\0", r'"line\nfeed\ttab\r\0"'),
    ("back\\slash", r'"back\\slash"'),
    ("it's ünïcode", '"it\'s ünïcode"'),
    ("e\u0301", r'"e\u{301}"'),
    ("\u200b\x7f", r'"\u{200b}\u{7f}"'),
])
def test_the_representation_uses_the_quoted_form(value, shown):
    assert repr(core.AgentId(value)) == f"AgentId({shown})"
    assert str(core.AgentId(value)) == value


def test_identifiers_are_equal_by_class_and_text_and_hash_by_text_alone():
    a = core.AgentId("a1")
    assert a == core.AgentId("a1") and not (a != core.AgentId("a1"))
    assert hash(a) == hash(core.AgentId("a1"))
    assert a != core.AgentId("a2")
    assert (a == core.TeamId("a1"), a != core.TeamId("a1")) == (False, True)
    assert a != "a1" and not (a == "a1")
    assert hash(core.AgentId("a")) == hash(core.TeamId("a")) == 8186225505942432243
    assert hash(core.AgentId("")) == 3476900567878811119
    assert len({core.AgentId("a"), core.AgentId("a"), core.TeamId("a")}) == 2


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_ordering_identifiers_raises_type_error(op):
    with pytest.raises(TypeError, match="not supported between instances of"):
        eval(f"a {op} b", {"a": core.AgentId("a"), "b": core.AgentId("b")})


def test_identifiers_cannot_be_subclassed_or_given_attributes():
    with pytest.raises(TypeError):
        type("Sub", (core.AgentId,), {})
    with pytest.raises(AttributeError):
        core.AgentId("a").other = 1


# ---- budgets -----------------------------------------------------------------------------------

def counters(b):
    return b.remaining, b.reserved


def test_a_token_budget_spends_to_zero_then_refuses_without_change():
    b = core.TokenBudget(10)
    assert b.consume(10) is None
    assert counters(b) == (0, 0)
    b.consume(0)
    with pytest.raises(errors.BudgetExhausted) as info:
        b.consume(1)
    assert info.value.args == ("token budget exceeded",)
    assert isinstance(info.value, errors.AgentError)
    assert counters(b) == (0, 0)


def test_reserve_moves_tokens_and_release_clamps_to_the_reservation():
    b = core.TokenBudget(10)
    b.reserve(4)
    assert counters(b) == (6, 4)
    assert repr(b) == "TokenBudget(remaining=6, reserved=4)"
    b.release(10)
    assert counters(b) == (10, 0)
    b.release(5)
    assert counters(b) == (10, 0)
    with pytest.raises(errors.BudgetExhausted, match="^token budget exceeded$"):
        b.reserve(11)
    assert counters(b) == (10, 0)


@pytest.mark.parametrize("total, reserve, parts, each", [(10, 0, 3, 3), (2, 0, 5, 0), (10, 4, 2, 3), (10, 0, 0, None)])
def test_split_divides_what_remains_and_leaves_the_parent_alone(total, reserve, parts, each):
    b = core.TokenBudget(total)
    b.reserve(reserve)
    got = b.split(parts)
    assert type(got) is list
    assert [counters(p) for p in got] == [(each, 0)] * parts
    assert len({id(p) for p in got}) == parts
    assert counters(b) == (total - reserve, reserve)


@pytest.mark.parametrize("usd, micro, shown", [
    (8.2, 8199999, "8.199999"), (2.01, 2009999, "2.009999"), (1.5, 1500000, "1.500000"),
    (-1.0, 0, "0.000000"), (math.nan, 0, "0.000000"), (0.0000015, 1, "0.000001"), (1, 1000000, "1.000000"),
    (math.inf, 2**64 - 1, "%.6f" % (2**64 / 1e6)),
])
def test_money_from_usd_truncates_toward_zero_and_saturates(usd, micro, shown):
    m = core.MoneyBudget(usd)
    assert m.remaining_micro_usd == micro
    assert repr(m) == f"MoneyBudget(remaining_usd={shown})"
    assert m.remaining_usd == micro / 1000000.0


def test_money_accepts_what_float_conversion_accepts():
    class Dollars:
        def __float__(self):
            return 2.5

    assert core.MoneyBudget(Dollars()).remaining_micro_usd == 2500000
    assert core.MoneyBudget(usd=True).remaining_micro_usd == 1000000


@pytest.mark.parametrize("make, spend, text", [
    (lambda: core.TimeBudget(0), lambda b: b.consume_ms(1), "time budget exceeded"),
    (lambda: core.MoneyBudget(0.000001), lambda b: b.consume_micro(2), "money budget exceeded"),
    (lambda: core.IterationBudget(0), lambda b: b.consume_one(), "iteration budget exceeded"),
])
def test_each_budget_raises_budget_exhausted_with_its_own_text(make, spend, text):
    b = make()
    before = repr(b)
    with pytest.raises(errors.BudgetExhausted) as info:
        spend(b)
    assert info.value.args == (text,)
    assert repr(b) == before


def test_time_money_and_iteration_budgets_count_down():
    t = core.TimeBudget(2**64 - 1)
    t.consume_ms(2**64 - 1)
    t.consume_ms(0)
    assert repr(t) == "TimeBudget(remaining_ms=0)"
    m = core.MoneyBudget(1.5)
    m.consume_micro(500000)
    assert (m.remaining_micro_usd, m.remaining_usd) == (1000000, 1.0)
    i = core.IterationBudget(1)
    i.consume_one()
    assert repr(i) == "IterationBudget(remaining=0)"
    with pytest.raises(errors.BudgetExhausted):
        i.consume_one()


def test_budgets_compare_by_identity_only():
    a, b = core.TokenBudget(1), core.TokenBudget(1)
    assert a != b and a == a
    assert len({a, b}) == 2


@pytest.mark.parametrize("call, exc, text", [
    (lambda: core.TokenBudget("10"), TypeError, "argument 'total': 'str' object cannot be interpreted as an integer"),
    (lambda: core.TokenBudget(2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda: core.TokenBudget(1).consume(-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: core.TimeBudget(1).consume_ms(None), TypeError,
     "argument 'ms': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: core.MoneyBudget(None), TypeError, "argument 'usd': must be real number, not NoneType"),
    (lambda: core.MoneyBudget(1.0).consume_micro(1.0), TypeError,
     "argument 'micro': 'float' object cannot be interpreted as an integer"),
])
def test_bad_budget_arguments(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and str(info.value) == text

