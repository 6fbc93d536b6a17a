"""The class catalogue as Python sees it: names, modules, doc texts, constructors and type shape.

The expectations live in data/classes.json, written independently of the native class table so
that a slip in either shows up here.
"""

import json
from pathlib import Path

import pytest

import nuvro_agents._native as n

PREFIX = "nuvro_agents._native."
CLASSES = json.loads((Path(__file__).parent / "data" / "classes.json").read_text(encoding="utf-8"))
CLASS_MODULES = list(dict.fromkeys(e["module"] for e in CLASSES))

Py_TPFLAGS_HAVE_GC = 1 << 14
SPECIAL_METHODS = {"str": ("__str__",), "len": ("__len__",), "aiter": ("__aiter__", "__anext__")}


def _entry_id(e):
    if (e["module"], e["name"]) == ("harness", "Harness"):
        return "harness.Harness[adapter]" if e["adapter"] else "harness.Harness[loop]"
    return f"{e['module']}.{e['name']}"


def resolve(entry):
    """The class an entry describes; the loop Harness is shadowed and only found among object's subclasses."""
    sub = getattr(n, entry["module"])
    if (entry["module"], entry["name"]) == ("harness", "Harness") and not entry["adapter"]:
        shadowed = [c for c in object.__subclasses__()
                    if c.__module__ == PREFIX + "harness" and c.__name__ == "Harness" and c is not sub.Harness]
        assert len(shadowed) == 1, f"expected one shadowed harness Harness class, found {shadowed}"
        return shadowed[0]
    return getattr(sub, entry["name"])


def test_the_expectation_table_holds_242_classes_with_the_published_counts():
    assert len(CLASSES) == 242
    assert len(CLASS_MODULES) == 33
    assert sum(e["signature"] is not None for e in CLASSES) == 115
    assert sum(e["doc"] != "" for e in CLASSES) == 36
    assert sum(e["eq"] and not e["hash"] for e in CLASSES) == 9
    assert sum(e["frozen"] for e in CLASSES) == 44


@pytest.mark.parametrize("entry", CLASSES, ids=_entry_id)
def test_every_class_shows_its_catalogued_name_module_doc_constructor_and_shape(entry):
    cls = resolve(entry)
    name, sig, doc = entry["name"], entry["signature"], entry["doc"]
    problems = []

    def check(ok, what):
        if not ok:
            problems.append(what)

    check(isinstance(cls, type), f"not a type: {cls!r}")
    check(cls.__module__ == PREFIX + entry["module"], f"__module__ {cls.__module__!r}")
    check(cls.__name__ == name, f"__name__ {cls.__name__!r}")
    check(cls.__qualname__ == name, f"__qualname__ {cls.__qualname__!r}")
    check(cls.__text_signature__ == sig, f"__text_signature__ {cls.__text_signature__!r}, expected {sig!r}")

    if doc is None:
        check(isinstance(cls.__doc__, str) and cls.__doc__.strip() != "", f"__doc__ {cls.__doc__!r}, expected text")
        check(isinstance(cls.__doc__, str) and "\n--\n\n" not in cls.__doc__, "__doc__ still holds a signature")
    elif doc:
        check(cls.__doc__ == doc, f"__doc__ {cls.__doc__!r}, expected {doc!r}")
    elif sig is not None:
        check(cls.__doc__ == "", f"__doc__ {cls.__doc__!r}, expected ''")
    else:
        check(cls.__doc__ is None, f"__doc__ {cls.__doc__!r}, expected None")

    if sig is None:
        try:
            cls()
        except TypeError as exc:
            check(str(exc) == f"No constructor defined for {name}", f"call raised TypeError {str(exc)!r}")
        except Exception as exc:  # noqa: BLE001 - any other outcome is the fault being reported
            problems.append(f"call raised {type(exc).__name__}: {exc}")
        else:
            problems.append("calling the class built an instance")

    try:
        type("Sub", (cls,), {})
    except TypeError:
        pass
    else:
        problems.append("the class could be subclassed")

    d = cls.__dict__
    check(cls.__bases__ == (object,), f"__bases__ {cls.__bases__!r}")
    check(cls.__dictoffset__ == 0, "instances have a __dict__")
    check(cls.__weakrefoffset__ == 0, "instances take weak references")
    # Classes whose values can hold Python objects take part in cyclic GC; the others do not.
    check(bool(cls.__flags__ & Py_TPFLAGS_HAVE_GC) == entry["gc"], f"cyclic GC flag {not entry['gc']}")
    check(("__eq__" in d) == entry["eq"], f"generated equality present: {'__eq__' in d}")
    if entry["eq"] and not entry["hash"]:
        check(d.get("__hash__", 0) is None, f"__hash__ {d.get('__hash__', '<absent>')!r}, expected None")
    else:
        check(cls.__hash__ is not None, "__hash__ is None")
        check(("__hash__" in d) == entry["hash"], f"generated hashing present: {'__hash__' in d}")
    check(("__int__" in d) == entry["enum"], f"__int__ present: {'__int__' in d}")
    # The special methods of a class's method block are checked below; here only their absence.
    for key, slots in SPECIAL_METHODS.items():
        if not entry[key]:
            check(not any(s in d for s in slots), f"unexpected {'/'.join(s for s in slots if s in d)}")

    assert not problems, f"{_entry_id(entry)}: " + "; ".join(problems)


# Submodules whose classes are still table shapes without their method blocks.
UNBOUND_MODULES = set()
# Classes of those submodules that are bound already.
BOUND_CLASSES = set()


def _special_method_case(e):
    unbound = e["module"] in UNBOUND_MODULES and (e["module"], e["name"]) not in BOUND_CLASSES
    marks = [pytest.mark.xfail(reason="method blocks are not bound yet", strict=True)] if unbound else []
    return pytest.param(e, marks=marks, id=_entry_id(e))


@pytest.mark.parametrize("entry", [_special_method_case(e) for e in CLASSES if any(e[k] for k in SPECIAL_METHODS)])
def test_classes_with_str_len_or_async_iteration_define_those_special_methods(entry):
    d = resolve(entry).__dict__
    missing = [s for key, slots in SPECIAL_METHODS.items() if entry[key] for s in slots if s not in d]
    assert missing == []


def test_the_catalogue_classes_are_exactly_the_native_types_in_class_submodules():
    modules = {PREFIX + m for m in CLASS_MODULES}
    found = sorted((c.__module__[len(PREFIX):], c.__name__) for c in object.__subclasses__()
                   if c.__module__ in modules)
    assert found == sorted((e["module"], e["name"]) for e in CLASSES)


@pytest.mark.parametrize("module", CLASS_MODULES)
def test_each_submodule_all_lists_its_classes_in_order_of_addition(module):
    sub = getattr(n, module)
    expected = [e["name"] for e in CLASSES if e["module"] == module]
    names = sub.__all__
    assert type(names) is list
    assert [x for x in names if x in set(expected)] == expected
    # Every registration adds its classes before its functions, except host, which interleaves them.
    first_pass = [e["name"] for e in CLASSES if e["module"] == module and not e["adapter"]]
    if module != "host":
        assert names[:len(first_pass)] == first_pass
    assert [x for x in names if not hasattr(sub, x)] == []


def test_harness_all_names_harness_twice_and_the_attribute_is_the_adapter_class():
    names = n.harness.__all__
    assert names.count("Harness") == 2
    assert names[-1] == "Harness"
    h = n.harness.Harness
    assert h.__text_signature__ is None
    with pytest.raises(TypeError, match="^No constructor defined for Harness$"):
        h()


def test_the_harness_attribute_is_built_through_its_static_from_spec():
    assert callable(n.harness.Harness.__dict__.get("from_spec"))


def test_instruction_carries_messages_placeholder_as_the_message_template_type():
    inst = n.instruction
    assert inst.MessagesPlaceholder is inst.MessageTemplate
    assert inst.MessagesPlaceholder.__name__ == "MessageTemplate"
    assert inst.__all__[-1] == "MessagesPlaceholder"
    assert inst.__all__.count("MessagesPlaceholder") == 1


def test_guest_all_ends_with_the_two_functions_the_harness_adapters_add():
    assert n.guest.__all__[-2:] == ["register_loop_strategy_factory", "register_termination_factory"]


@pytest.mark.parametrize("name, first, second", [
    ("Document", "ingest", "retriever"),
    ("Capabilities", "stt", "tts"),
])
def test_same_name_classes_of_two_submodules_are_unrelated_types(name, first, second):
    a = getattr(getattr(n, first), name)
    b = getattr(getattr(n, second), name)
    assert a is not b
    assert not issubclass(a, b) and not issubclass(b, a)
    assert (a.__module__, b.__module__) == (PREFIX + first, PREFIX + second)
    assert a.__name__ == b.__name__ == name


@pytest.mark.parametrize("module, name, members, equals_int", [
    ("ingest", "CodeLang", ["Rust", "Python", "Js"], False),
    ("sandbox", "SandboxProfile", ["PythonOnly", "NpmOnly", "RustOnly", "PythonAndNpm", "FullStack"], True),
])
def test_enumeration_members_are_class_attributes_holding_instances_numbered_from_zero(module, name, members,
                                                                                       equals_int):
    cls = getattr(getattr(n, module), name)
    values = [getattr(cls, m) for m in members]
    for i, (member, value) in enumerate(zip(members, values)):
        assert type(value) is cls, member
        assert int(value) == i, member
        assert getattr(cls, member) is value, f"{member} is made anew on each read"
        assert value == value
        assert (value == i) is equals_int, f"{member} compared with its integer"
    for i, a in enumerate(values):
        for b in values[i + 1:]:
            assert a != b
