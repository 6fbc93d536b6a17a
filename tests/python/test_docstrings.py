"""Docstrings a Python user reads with help(): every function and method of the host submodule
says in one line what it does; every function of guest keeps its own runtime text, while its stub
says what the target must have and which function reads it; docstrings of our own wording name
no engine internals."""

import ast
import re
from pathlib import Path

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


# The guest functions whose docstring is their text signature alone, with that signature.
SIGNATURE_ALONE = [
    ("register_tool_factory", "(key, target, descriptor=None)"),
    ("register_strategy_factory", "(kind, key, target)"),
    *[(f"register_{kind}_factory", "(key, target)") for kind in (
        "persona", "skill", "parser", "scorer", "memory", "embedder", "callable", "retriever", "loader",
        "splitter", "kv_cache", "long_store", "tracer", "conversation_agent", "diarizer", "vad", "phonemizer",
        "journal", "repair_model", "persona_reconciler", "inference_client", "ann_index", "agent_sdk")],
    ("list_factories", "(kind)"),
    ("clear_factories", "()"),
    ("build_guest_toolset", "(id, version, keys=None)"),
    *[(f"build_guest_{what}", "(key)") for what in (
        "instruction_strategy", "memory_strategy", "skill_strategy", "persona", "memory_store", "embedder")],
]

# The two the harness adapters add say what they take and where it is kept.
WITH_TEXT = [
    ("register_loop_strategy_factory", "(key, target)",
     "Register a Python class or instance implementing `LoopStrategy.step`.\n"
     "The target is stored under the kind loop_strategy in the shared `GUESTS`\n"
     "registry."),
    ("register_termination_factory", "(key, target)",
     "Register a Python class or instance implementing\n"
     "`TerminationStrategy.should_terminate`. The target is stored under the kind\n"
     "termination in the shared `GUESTS` registry."),
]


def test_every_guest_function_has_its_runtime_text():
    assert sorted([n for n, _ in SIGNATURE_ALONE] + [n for n, _, _ in WITH_TEXT]) == [n for n, _ in GUEST]


@pytest.mark.parametrize("name,signature,doc", [(n, s, None) for n, s in SIGNATURE_ALONE] + WITH_TEXT,
                         ids=[n for n, _ in SIGNATURE_ALONE] + [n for n, _, _ in WITH_TEXT])
def test_guest_runtime_docstrings(name, signature, doc):
    fn = getattr(guest, name)
    assert (fn.__text_signature__, fn.__doc__) == (signature, doc)


def stub_help():
    """Function name -> the docstring its stub carries (None when it has none)."""
    import nuvro_agents._native
    tree = ast.parse((Path(nuvro_agents._native.__file__).parent / "_native" / "guest.pyi").read_text())
    return {node.name: ast.get_docstring(node) for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_the_guest_stub_has_every_function():
    assert sorted(stub_help()) == [n for n, _ in GUEST]


@pytest.mark.parametrize("name,fn", GUEST, ids=[n for n, _ in GUEST])
def test_every_guest_stub_says_what_the_target_must_have_and_who_reads_it(name, fn):
    doc = (stub_help()[name] or "").strip()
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


def test_the_embedder_help_says_a_batch_is_embedded_text_by_text():
    doc = stub_help()["register_embedder_factory"]
    assert "text by text" in doc and "optionally" not in doc, doc
