"""Routines declared through the typed layer: binding, conversion, borrowing and results, seen
through the `core._test_typed_*` seams (one per shape the layer deduces) and the classes bound
with it."""

import pytest

from nuvro_agents._native import core, errors, tool

T = core
PARSER = tool.ToolCallParser(tool.Provider.openai())

# (id, call, expected result)
RESULTS = [
    ("defaults fill the optional ones", lambda: T._test_typed_plain("a"), "a|0|false|None"),
    ("positional and keyword-only", lambda: T._test_typed_plain("a", 2, True, scale=0.5), "a|2|true|0.5"),
    ("positional by keyword", lambda: T._test_typed_plain(count=3, text="b"), "b|3|false|None"),
    ("a list in, a list out", lambda: T._test_typed_reversed((1, 2, 3)), [3, 2, 1]),
    ("an optional left out", lambda: T._test_typed_maybe(), None),
    ("an optional given None", lambda: T._test_typed_maybe(None), None),
    ("an optional given", lambda: T._test_typed_maybe("x"), "x"),
    ("the raw argument", lambda: T._test_typed_raw(PARSER), PARSER),
    ("the raw argument left out", lambda: T._test_typed_raw(), "absent"),
    ("void gives None", lambda: T._test_typed_none(), None),
    ("a successful Result<void>", lambda: T._test_typed_engine_failure("no"), None),
    ("a successful PyResult", lambda: T._test_typed_python_failure("fine"), "fine"),
    ("JSON in and out", lambda: T._test_typed_json({"a": [1, None]}), {"a": [1, None]}),
]


@pytest.mark.parametrize("call, expected", [pytest.param(c, e, id=i) for i, c, e in RESULTS])
def test_results(call, expected):
    got = call()
    assert got == expected if expected is not PARSER else got is PARSER


# (id, call, exception type, exact text)
ERRORS = [
    ("too many positional", lambda: T._test_typed_plain("a", 1, True, 2.0), TypeError,
     "_test_typed_plain() takes from 1 to 3 positional arguments but 4 were given"),
    ("keyword-only is not positional", lambda: T._test_typed_plain(), TypeError,
     "_test_typed_plain() missing 1 required positional argument: 'text'"),
    ("unknown keyword", lambda: T._test_typed_plain("a", nope=1), TypeError,
     "_test_typed_plain() got an unexpected keyword argument 'nope'"),
    ("conversion in argument form", lambda: T._test_typed_plain("a", "b"), TypeError,
     "argument 'count': 'str' object cannot be interpreted as an integer"),
    ("an overflow stays unprefixed", lambda: T._test_typed_plain("a", 2**31), OverflowError,
     "out of range integral type conversion attempted"),
    ("the first failing argument wins", lambda: T._test_typed_plain(1, "x"), TypeError,
     "argument 'text': 'int' object cannot be converted to 'PyString'"),
    ("a list item", lambda: T._test_typed_reversed([1, "x"]), TypeError,
     "argument 'items': 'str' object cannot be interpreted as an integer"),
    ("a str is not a list", lambda: T._test_typed_reversed("ab"), TypeError,
     "argument 'items': Can't extract `str` to `Vec`"),
    ("no arguments at all", lambda: T._test_typed_none(1), TypeError,
     "core._test_typed_none() takes no arguments (1 given)"),
    ("an engine error", lambda: T._test_typed_engine_failure("core"), errors.AgentError, "internal: engine said no"),
    ("a Python error already set", lambda: T._test_typed_python_failure("python"), LookupError,
     "python said no"),
    ("a class value of the wrong class", lambda: T._test_typed_copied(PARSER), TypeError,
     "argument 'budget': 'ToolCallParser' object cannot be converted to 'TokenBudget'"),
    ("JSON errors pass unchanged", lambda: T._test_typed_json(object()), TypeError,
     "Object of type object is not JSON serializable"),
]


@pytest.mark.parametrize("call, exc, text", [pytest.param(c, x, t, id=i) for i, c, x, t in ERRORS])
def test_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == text


def test_a_class_value_argument_is_a_copy_and_a_class_result_a_new_instance():
    b = core.TokenBudget(5)
    out = T._test_typed_copied(b)
    assert type(out) is core.TokenBudget and out is not b
    assert (b.remaining, out.remaining) == (5, 6)
    assert [x.remaining for x in T._test_typed_budgets([1, 2])] == [1, 2]


def test_borrowed_arguments_hold_for_the_call_and_conflict_with_each_other():
    a, b = core.TokenBudget(2), core.TokenBudget(3)
    assert T._test_typed_both(a, b) == 5 and b.remaining == 5
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        T._test_typed_both(a, a)
    # Both borrows ended with the refused call.
    assert T._test_typed_both(b, a) == 7


@pytest.mark.parametrize("call, text", [
    (lambda b: b.consume("x"), "argument 'n': 'str' object cannot be interpreted as an integer"),
    (lambda b: b.consume(), "TokenBudget.consume() missing 1 required positional argument: 'n'"),
    (lambda b: b.split(1, 2), "TokenBudget.split() takes 1 positional arguments but 2 were given"),
    (lambda b: core.IterationBudget(1).consume_one(1), "IterationBudget.consume_one() takes no arguments (1 given)"),
    (lambda b: core.AgentId.generate(1), "AgentId.generate() takes no arguments (1 given)"),
])
def test_methods_bind_in_the_class_forms(call, text):
    with pytest.raises(TypeError) as info:
        call(core.TokenBudget(1))
    assert str(info.value) == text


def test_an_exclusive_method_refuses_a_receiver_already_borrowed():
    b = core.TokenBudget(3)
    # The receiver is borrowed exclusively while the argument converts: a conversion that reads
    # the same budget through a shared method finds it taken.
    class Sneaky:
        def __index__(self):
            return b.remaining
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.consume(Sneaky())
    assert b.remaining == 3
    b.consume(1)
    assert b.remaining == 2
