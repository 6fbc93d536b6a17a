"""Argument binding, argument conversion and borrowing, seen through real classes.

Rows whose class is still a placeholder (no constructor yet) are skipped, so the table fills in
as the submodules gain their bindings.
"""

import pytest

import nuvro_agents._native as n
from nuvro_agents._native import core

C = core


def _cls(path):
    mod, name = path.split(".")
    return getattr(getattr(n, mod), name)


def _bound(cls):
    try:
        cls()
    except TypeError as exc:
        return not str(exc).startswith("No constructor defined for")
    return True


# (id, class path, args, kwargs, exception type, exact text)
BINDING_CASES = [
    ("too many with every parameter required", "core.AgentId", ("a", "b"), {}, TypeError,
     "AgentId.__new__() takes 1 positional arguments but 2 were given"),
    ("the word stays arguments after 1", "core.TokenBudget", (1, 2, 3), {}, TypeError,
     "TokenBudget.__new__() takes 1 positional arguments but 3 were given"),
    ("too many is checked before keywords", "core.AgentId", ("a", "b"), {"nope": 1}, TypeError,
     "AgentId.__new__() takes 1 positional arguments but 2 were given"),
    ("one missing", "core.AgentId", (), {}, TypeError,
     "AgentId.__new__() missing 1 required positional argument: 'value'"),
    ("keyword after the same positional", "core.AgentId", ("a",), {"value": "b"}, TypeError,
     "AgentId.__new__() got multiple values for argument 'value'"),
    ("unexpected keyword even when all else is right", "core.TimeBudget", (5,), {"ms": 1}, TypeError,
     "TimeBudget.__new__() got an unexpected keyword argument 'ms'"),
    ("unexpected keyword before a missing one", "core.MoneyBudget", (), {"dollars": 1.0}, TypeError,
     "MoneyBudget.__new__() got an unexpected keyword argument 'dollars'"),
    ("from required to all, optional parameters", "core.TokenUsage", (1, 2, 3, 4, 5), {}, TypeError,
     "TokenUsage.__new__() takes from 0 to 4 positional arguments but 5 were given"),
    ("from required to all, some required", "core.MemoryItem", (1, 2, 3, 4, 5, 6, 7), {}, TypeError,
     "MemoryItem.__new__() takes from 4 to 6 positional arguments but 7 were given"),
    ("two missing are joined by and", "core.MemoryChunk", ("s", "t"), {}, TypeError,
     "MemoryChunk.__new__() missing 2 required positional arguments: 'score' and 'estimated_tokens'"),
    ("three missing take the serial comma", "core.MemoryChunk", ("s",), {}, TypeError,
     "MemoryChunk.__new__() missing 3 required positional arguments: 'text', 'score', and 'estimated_tokens'"),
    ("missing lists only the empty required slots", "core.MemoryChunk", ("s",), {"score": 1.0}, TypeError,
     "MemoryChunk.__new__() missing 2 required positional arguments: 'text' and 'estimated_tokens'"),
    ("was after exactly one", "voice.ConversationOptions", ("x",), {}, TypeError,
     "ConversationOptions.__new__() takes 0 positional arguments but 1 was given"),
    ("keyword-only names bind by keyword", "voice.ConversationOptions", (), {"voice_id": 1}, TypeError,
     "argument 'voice_id': 'int' object cannot be converted to 'PyString'"),
    # conversion of one argument
    ("a str parameter refuses an int", "core.AgentId", (1,), {}, TypeError,
     "argument 'value': 'int' object cannot be converted to 'PyString'"),
    ("a str parameter refuses bytes by keyword", "core.TeamId", (), {"value": b"a"}, TypeError,
     "argument 'value': 'bytes' object cannot be converted to 'PyString'"),
    ("an integer parameter refuses a str", "core.TokenBudget", ("10",), {}, TypeError,
     "argument 'total': 'str' object cannot be interpreted as an integer"),
    ("an integer parameter refuses a float", "core.IterationBudget", (1.0,), {}, TypeError,
     "argument 'n': 'float' object cannot be interpreted as an integer"),
    ("a float parameter refuses a str", "core.MoneyBudget", ("1.5",), {}, TypeError,
     "argument 'usd': must be real number, not str"),
    ("a narrow field refuses a negative value without the prefix", "core.TokenBudget", (-1,), {}, OverflowError,
     "out of range integral type conversion attempted"),
    ("a narrow field refuses 2**32", "core.TokenBudget", (2**32,), {}, OverflowError,
     "out of range integral type conversion attempted"),
    ("beyond the signed 64-bit range", "core.IterationBudget", (2**64,), {}, OverflowError,
     "Python int too large to convert to C long"),
    ("an unsigned 64-bit field refuses negatives", "core.TimeBudget", (-1,), {}, OverflowError,
     "can't convert negative int to unsigned"),
    ("an unsigned 64-bit field refuses 2**64", "core.TimeBudget", (2**64,), {}, OverflowError,
     "int too big to convert"),
]


@pytest.mark.parametrize("path, args, kwargs, exc, text",
                         [c[1:] for c in BINDING_CASES], ids=[c[0] for c in BINDING_CASES])
def test_a_failing_call_raises_the_documented_exception_and_text(path, args, kwargs, exc, text):
    cls = _cls(path)
    if not _bound(cls):
        pytest.skip(f"{path} has no constructor yet")
    with pytest.raises(exc) as info:
        cls(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text



def _memory_item_args():
    if not _bound(C.MemoryItem) or not hasattr(C.MemoryNamespace, "agent"):
        pytest.skip("MemoryItem has no constructor yet")
    return ["i1", C.MemoryKind("episodic"), C.MemoryNamespace.agent("a1"), {}]


@pytest.mark.parametrize("index, value, text", [
    (1, {}, "argument 'kind': 'dict' object cannot be converted to 'MemoryKind'"),
    (2, 7, "argument 'namespace': 'int' object cannot be converted to 'MemoryNamespace'"),
    (5, "ab", "argument 'tags': Can't extract `str` to `Vec`"),
    (5, 5, "argument 'tags': 'int' object cannot be converted to 'Sequence'"),
    (5, ["a", 1], "argument 'tags': 'int' object cannot be converted to 'PyString'"),
], ids=["class argument of another type", "class argument given an int", "str for a list",
        "non-sequence for a list", "bad list item names the list"])
def test_class_and_list_arguments_refuse_other_types_in_argument_form(index, value, text):
    args = _memory_item_args() + [None, None]
    args[index] = value
    with pytest.raises(TypeError) as info:
        C.MemoryItem(*args)
    assert str(info.value) == text

# (id, bound method maker, args, kwargs, text)
METHOD_CASES = [
    ("method with too many", lambda: C.TokenBudget(5).consume, (1, 2), {},
     "TokenBudget.consume() takes 1 positional arguments but 2 were given"),
    ("method missing its argument", lambda: C.TimeBudget(5).consume_ms, (), {},
     "TimeBudget.consume_ms() missing 1 required positional argument: 'ms'"),
    ("method keyword twice", lambda: C.MoneyBudget(1.0).consume_micro, (1,), {"micro": 2},
     "MoneyBudget.consume_micro() got multiple values for argument 'micro'"),
    ("method unexpected keyword", lambda: C.TokenBudget(5).split, (), {"parts": 2},
     "TokenBudget.split() got an unexpected keyword argument 'parts'"),
    ("method argument form", lambda: C.TokenBudget(5).reserve, ("1",), {},
     "argument 'n': 'str' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("make, args, kwargs, text", [c[1:] for c in METHOD_CASES], ids=[c[0] for c in METHOD_CASES])
def test_methods_bind_with_the_class_and_method_name(make, args, kwargs, text):
    with pytest.raises(TypeError) as info:
        make()(*args, **kwargs)
    assert str(info.value) == text


def test_keywords_bind_like_positionals():
    assert C.AgentId(value="a1") == C.AgentId("a1")
    b = C.TokenBudget(total=10)
    b.consume(n=3)
    assert b.remaining == 7
    assert C.TimeBudget(milliseconds=4).remaining_ms == 4


def test_a_method_without_parameters_is_refused_arguments_by_python_itself():
    with pytest.raises(TypeError, match=r"consume_one\(\) takes no arguments \(1 given\)"):
        C.IterationBudget(3).consume_one(1)
    with pytest.raises(TypeError, match=r"generate\(\) takes no arguments \(1 given\)"):
        C.AgentId.generate(1)


class Index:
    def __init__(self, value, action=None):
        self.value, self.action = value, action

    def __index__(self):
        if self.action:
            self.action()
        return self.value


def test_integers_convert_through_index_and_accept_bool():
    assert C.TokenBudget(Index(7)).remaining == 7
    assert C.TokenBudget(True).remaining == 1
    assert C.TimeBudget(Index(2**64 - 1)).remaining_ms == 2**64 - 1


def test_only_an_exact_type_error_gets_the_argument_prefix_and_keeps_its_cause():
    class Sub(TypeError):
        pass

    def chained():
        try:
            raise KeyError("inner")
        except KeyError as e:
            raise TypeError("bad index") from e

    with pytest.raises(TypeError) as info:
        C.TokenBudget(Index(0, chained))
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'total': bad index"
    assert isinstance(info.value.__cause__, KeyError)

    def plain():
        raise TypeError("no cause")

    with pytest.raises(TypeError) as info:
        C.TokenBudget(Index(0, plain))
    assert str(info.value) == "argument 'total': no cause"
    assert info.value.__cause__ is None

    for exc in (Sub("sub"), RuntimeError("rt"), OverflowError("of"), ValueError("v")):
        def boom(exc=exc):
            raise exc

        with pytest.raises(type(exc)) as info:
            C.TokenBudget(Index(0, boom))
        assert info.value is exc, "the error must pass unchanged"
        assert str(info.value) == str(exc)


# Borrowing: an argument's __index__ runs while the method holds its receiver, which lets a test
# reach the instance in the middle of a call.

def _attempt(fn):
    try:
        fn()
    except RuntimeError as exc:
        return str(exc)
    return None


def test_while_a_spending_method_holds_the_budget_every_other_access_fails_at_once():
    b = C.TokenBudget(10)
    seen = {}

    def during():
        seen["read"] = _attempt(lambda: b.remaining)
        seen["repr"] = _attempt(lambda: repr(b))
        seen["split"] = _attempt(lambda: b.split(2))
        seen["spend"] = _attempt(lambda: b.consume(1))

    b.consume(Index(3, during))
    assert seen == {"read": "Already mutably borrowed", "repr": "Already mutably borrowed",
                    "split": "Already mutably borrowed", "spend": "Already borrowed"}
    assert b.remaining == 7, "the borrow was released and the spend applied"


@pytest.mark.parametrize("make, spend", [
    (lambda: C.TimeBudget(10), lambda b, n: b.consume_ms(n)),
    (lambda: C.MoneyBudget(1.0), lambda b, n: b.consume_micro(n)),
])
def test_every_budget_spends_under_exclusive_access(make, spend):
    b = make()
    seen = []
    spend(b, Index(1, lambda: seen.append(_attempt(lambda: repr(b)))))
    assert seen == ["Already mutably borrowed"]
    spend(b, 1)


def test_shared_borrows_nest_and_refuse_only_exclusive_access():
    b = C.TokenBudget(10)
    seen = {}

    def during():
        seen["read"] = b.remaining
        seen["nested split"] = len(b.split(Index(2, lambda: seen.setdefault("inner", repr(b)))))
        seen["spend"] = _attempt(lambda: b.consume(1))

    parts = b.split(Index(5, during))
    assert [p.remaining for p in parts] == [2] * 5
    assert seen == {"read": 10, "inner": "TokenBudget(remaining=10, reserved=0)", "nested split": 2,
                    "spend": "Already borrowed"}
    b.consume(10)  # every shared borrow was given back
    assert b.remaining == 0


def test_borrows_are_released_when_the_routine_raises():
    b = C.TokenBudget(1)

    def fail():
        raise ValueError("stop")

    with pytest.raises(ValueError):
        b.consume(Index(0, fail))
    with pytest.raises(ValueError):
        b.split(Index(0, fail))
    with pytest.raises(n.errors.BudgetExhausted):
        b.consume(2)
    b.consume(1)
    assert b.remaining == 0


def test_frozen_instances_are_read_while_anything_else_happens():
    a = C.AgentId("a1")
    reads = []
    C.TokenBudget(Index(1, lambda: reads.append((a.value, str(a), repr(a), hash(a) == hash(C.AgentId("a1"))))))
    assert reads == [("a1", "a1", 'AgentId("a1")', True)]


def test_getters_are_read_only():
    b = C.TokenBudget(3)
    with pytest.raises(AttributeError):
        b.remaining = 5
    with pytest.raises(AttributeError):
        del b.reserved
    with pytest.raises(AttributeError):
        C.AgentId("a").value = "b"
    assert b.remaining == 3


def test_constructors_make_instances_of_exactly_the_class_and_reads_are_fresh_objects():
    a = C.AgentId("a" * 50)
    assert type(a) is C.AgentId
    assert a.value == a.value and a.value is not a.value
    b = C.TokenBudget(4)
    assert type(b.split(1)[0]) is C.TokenBudget
