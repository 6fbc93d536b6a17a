"""Start-up of nuvro_agents._native: module members, submodules, re-import, sub-interpreters and the exceptions."""

import builtins
import importlib
import os
import subprocess
import sys
import textwrap
import types
import wave

import pytest

import nuvro_agents
import nuvro_agents._native as n

SUBMODULES = [
    "errors", "core", "callable", "strategy", "embed", "memory", "instruction", "context", "state",
    "observability", "org", "registry", "retriever", "ingest", "tool", "skill", "persona", "parser", "cache",
    "agent", "workflow", "harness", "eval", "host", "guest", "stt", "stt_harness", "coding_cli", "agent_sdk",
    "sandbox", "channel", "tts", "voice", "voice_extras",
]

EXCEPTIONS = [
    ("AgentError", "Base nuvro-agents error."),
    ("RegistryError", "Artifact registry lookup, publish, or eval-gate failure."),
    ("BudgetExhausted", "Token / time / money / iteration budget exceeded."),
    ("ToolError", "Tool invocation, descriptor, or registry failure."),
    ("StrategyError", "Strategy resolution failure."),
    ("WorkflowError", "Workflow / DAG execution failure."),
    ("HarnessError", "Persistent harness loop failure."),
    ("EvalError", "Eval suite, scorer, or regression-gate failure."),
    ("MemoryError", "Memory store / long store / namespace failure."),
    ("ParserError", "Output parser / schema validation failure."),
    ("CacheError", "LLM cache get / put failure."),
]

CALLABLE_ALIASES = ["with_retry", "with_timeout", "with_fallbacks", "with_config", "fan_out", "branch"]


def run_python(code):
    """Runs code in a fresh interpreter process, so a crash or a started thread cannot touch this one."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, env=os.environ.copy())


def test_version_is_0_21_0():
    assert n.__version__ == "0.21.0"


def test_native_all_is_version_then_the_34_submodules_in_start_up_order():
    assert n.__all__ == ["__version__", *SUBMODULES]
    assert len(n.__all__) == 35


@pytest.mark.parametrize("name", SUBMODULES)
def test_each_submodule_is_a_module_named_by_its_bare_name_and_entered_only_by_its_dotted_ones(name):
    sub = getattr(n, name)
    assert isinstance(sub, types.ModuleType)
    assert sub.__name__ == name
    assert sys.modules["nuvro_agents._native." + name] is sub
    assert sys.modules.get(name) is not sub


def test_functions_in_submodules_are_bound_to_them_and_report_the_bare_module_name():
    wrong = []
    for name in SUBMODULES:
        sub = getattr(n, name)
        for member in sub.__all__:
            f = getattr(sub, member)
            if isinstance(f, types.BuiltinFunctionType) and (f.__self__ is not sub or f.__module__ != name):
                wrong.append(f"{name}.{member}: __module__ {f.__module__!r}")
    assert wrong == []


def _no_argument_routines():
    """Every module function and static method whose text signature takes nothing."""
    for name in SUBMODULES:
        sub = getattr(n, name)
        for member in sub.__all__:
            obj = getattr(sub, member)
            if isinstance(obj, types.BuiltinFunctionType) and obj.__text_signature__ == "()":
                yield f"{name}.{member}", obj, f"{name}.{member}"
            elif isinstance(obj, type):
                for attr, raw in vars(obj).items():
                    f = getattr(obj, attr)
                    if isinstance(raw, staticmethod) and f.__text_signature__ == "()":
                        yield f"{name}.{member}.{attr}", f, f"{member}.{attr}"


NO_ARGUMENT_ROUTINES = list(_no_argument_routines())


def test_every_no_argument_routine_refuses_an_argument_in_cpythons_own_words():
    assert {"guest.clear_factories", "core.AgentId.generate", "tool.Provider.openai"} <= {
        r[0] for r in NO_ARGUMENT_ROUTINES}
    wrong = []
    for where, f, shown in NO_ARGUMENT_ROUTINES:
        try:
            f(1)
        except TypeError as exc:
            if str(exc) != f"{shown}() takes no arguments (1 given)":
                wrong.append(f"{where}: {exc}")
        else:
            wrong.append(f"{where}: accepted an argument")
    assert wrong == []


def test_callable_aliases_are_the_same_function_objects_under_a_second_name():
    c = n.callable
    for alias in CALLABLE_ALIASES:
        assert getattr(c, alias) is getattr(c, alias + "_")
        assert getattr(c, alias).__name__ == alias + "_"
    assert c.__all__ == ["Callable", "Pipeline", *(a + "_" for a in CALLABLE_ALIASES), "lambda_", "passthrough",
                         *CALLABLE_ALIASES]


def test_reimport_after_removal_from_sys_modules_returns_the_identical_module_and_core():
    first, core = n, n.core
    del sys.modules["nuvro_agents._native"]
    try:
        again = importlib.import_module("nuvro_agents._native")
    finally:
        sys.modules["nuvro_agents._native"] = first
        nuvro_agents._native = first
    assert again is first
    assert again.core is core


# A sub-interpreter that shares the main one's lock, so the import reaches the module's own
# refusal rather than the interpreter's check for modules without per-interpreter support. The
# private module and its call for that were renamed in 3.13.
if sys.version_info >= (3, 13):
    _SUBINTERPRETER_CREATE = "import _interpreters as interpreters\niid = interpreters.create('legacy')"
else:
    _SUBINTERPRETER_CREATE = "import _xxsubinterpreters as interpreters\niid = interpreters.create(isolated=False)"


def test_import_from_a_second_sub_interpreter_raises_import_error():
    script = "import nuvro_agents._native  # the main interpreter becomes the owner\n"
    script += _SUBINTERPRETER_CREATE + "\n"
    script += textwrap.dedent("""
        interpreters.run_string(iid, '''
        try:
            import nuvro_agents._native
        except ImportError as e:
            print("outcome", type(e).__name__, e, flush=True)
        else:
            print("outcome imported", flush=True)
        ''')
        interpreters.destroy(iid)
    """)
    result = run_python(script)
    assert result.returncode == 0, result.stderr
    outcome = next(line for line in result.stdout.splitlines() if line.startswith("outcome"))
    kind, _, message = outcome.removeprefix("outcome ").partition(" ")
    assert kind == "ImportError", outcome
    assert message == ("nuvro_agents._native does not yet support sub-interpreters: it is already "
                       "loaded in another interpreter of this process"), outcome


def test_import_starts_no_thread():
    result = run_python("""
        import os, threading
        before = len(os.listdir("/proc/self/task"))
        import nuvro_agents._native
        after = len(os.listdir("/proc/self/task"))
        print(before, after, len(threading.enumerate()))
    """)
    assert result.returncode == 0, result.stderr
    before, after, python_threads = map(int, result.stdout.split())
    assert (after, python_threads) == (before, 1)


def test_ffmpeg_is_loaded_by_the_first_decode_that_needs_it_not_by_import(tmp_path):
    # A plain PCM WAV is read without it; bytes only FFmpeg can judge load it.
    path = tmp_path / "a.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"\x10\x00" * 800)
    result = run_python(f"""
        import asyncio
        import nuvro_agents._native as n
        from nuvro_agents._native import stt, stt_harness as sh

        def ffmpeg_libraries():
            with open("/proc/self/maps") as maps:
                names = {{line.rsplit("/", 1)[-1].split(".so")[0] for line in maps if "/" in line}}
            return sorted(name for name in names if name in ("libavformat", "libavcodec", "libavutil"))

        def run(audio):
            async def go():
                return await sh.SttHarness(sh.SttHarnessSpec("f"), stt.mock_speech_to_text(text="f"), audio).run()
            return asyncio.run(go())

        print(ffmpeg_libraries())
        print([t.text for t in run(stt.audio_file({str(path)!r})).turns], ffmpeg_libraries())
        try:
            run(stt.audio_bytes(b"not audio at all, but long enough to be probed by the readers", "wav"))
        except n.errors.AgentError as e:
            print(str(e).split(":")[:2], ffmpeg_libraries())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[]",
        "['f'] []",
        "['stt error', ' audio decode failed'] ['libavcodec', 'libavformat', 'libavutil']",
    ]


def test_errors_all_names_the_eleven_exceptions_in_order():
    assert n.errors.__all__ == [name for name, _ in EXCEPTIONS]


@pytest.mark.parametrize("name, doc", EXCEPTIONS, ids=[name for name, _ in EXCEPTIONS])
def test_each_exception_class_is_named_in_the_package_and_derives_from_agent_error_only(name, doc):
    cls = getattr(n.errors, name)
    assert cls.__module__ == "nuvro_agents"
    assert cls.__name__ == cls.__qualname__ == name
    assert repr(cls) == f"<class 'nuvro_agents.{name}'>"
    assert cls.__doc__ == doc
    expected_base = Exception if name == "AgentError" else n.errors.AgentError
    assert cls.__bases__ == (expected_base,)
    others = [getattr(n.errors, o) for o, _ in EXCEPTIONS if o not in (name, "AgentError")]
    assert not any(issubclass(cls, o) for o in others)


def test_memory_error_of_the_family_is_not_the_builtin_one():
    assert n.errors.MemoryError is not builtins.MemoryError
    assert not issubclass(n.errors.MemoryError, builtins.MemoryError)


def test_agent_error_is_reached_through_errors_and_not_through_native():
    assert not hasattr(n, "AgentError")
    assert issubclass(n.errors.AgentError, Exception)
