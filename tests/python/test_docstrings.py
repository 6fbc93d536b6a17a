"""Docstrings a Python user reads with help(): every function and method of the host submodule
says in one line what it does, every function of guest says what the target must have and
which function reads it, and docstrings of our own wording name no engine internals."""

import re

import pytest

import nuvro_agents._native as native
from nuvro_agents._native import guest, host, stt


def host_callables():
    for name in host.__all__:
        obj = getattr(host, name)
        if isinstance(obj, type):
            for member, value in vars(obj).items():
                if not member.startswith("__") and (callable(value) or isinstance(value, staticmethod)):
                    yield f"{name}.{member}", getattr(obj, member)
        elif callable(obj):
            yield name, obj


HOST = sorted(host_callables())


def test_the_host_submodule_has_its_functions_and_methods():
    assert len(HOST) == 87


@pytest.mark.parametrize("name,fn", HOST, ids=[n for n, _ in HOST])
def test_every_host_function_and_method_says_what_it_does_in_one_line(name, fn):
    doc = fn.__doc__ or ""
    assert fn.__text_signature__ is not None, name     # the signature stays in front
    assert doc.strip() and "\n" not in doc.strip(), f"{name}: {doc!r}"
    assert doc.strip().endswith((".", ")")), f"{name}: {doc!r}"


def test_voice_input_skill_names_no_engine_internals():
    doc = stt.voice_input_skill.__doc__
    assert doc.startswith("`voice_input_skill(stt_handle) -> Skill`.\n\n")
    assert "::" not in doc and "transcribe_audio" in doc


GUEST = sorted((n, getattr(guest, n)) for n in guest.__all__ if not isinstance(getattr(guest, n), type))


def test_the_guest_submodule_has_its_functions():
    assert len(GUEST) == 36


@pytest.mark.parametrize("name,fn", GUEST, ids=[n for n, _ in GUEST])
def test_every_guest_function_says_what_it_takes_and_who_reads_it(name, fn):
    doc = (fn.__doc__ or "").strip()
    assert fn.__text_signature__ is not None, name
    assert doc and "\n" not in doc and doc.endswith("."), f"{name}: {doc!r}"
    assert "GUESTS" not in doc and "::" not in doc, f"{name}: {doc!r}"
    # Every `submodule.name` the text points a user to exists under that name (`target.x` is
    # the argument's method).
    params = set(re.findall(r"\w+", fn.__text_signature__))
    for mod, attr in re.findall(r"`([a-z_]+)\.([A-Za-z_]+)", doc):
        if mod not in params:
            assert hasattr(getattr(native, mod, None), attr), f"{name} names {mod}.{attr}"
    for attr in re.findall(r"`(build_guest_[a-z_]+)`", doc):
        assert hasattr(guest, attr), f"{name} names {attr}"
