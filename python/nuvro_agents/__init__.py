"""nuvro_agents: a framework for building and running language-model agents."""

# Everything here is an attribute of the native module already: importing stays one extension load.
from . import _native
from ._native import (
    agent,
    agent_sdk,
    cache,
    callable,
    channel,
    coding_cli,
    context,
    core,
    embed,
    errors,
    eval,
    guest,
    harness,
    host,
    ingest,
    instruction,
    memory,
    observability,
    org,
    parser,
    persona,
    registry,
    retriever,
    sandbox,
    skill,
    state,
    strategy,
    stt,
    stt_harness,
    tool,
    tts,
    voice,
    voice_extras,
    workflow,
)

__version__ = _native.__version__


def _enter_submodules() -> str:
    """Enters each submodule under its dotted names, so `import nuvro_agents.agent` and
    `from nuvro_agents._native.agent import AgentSpec` find it (the spellings the stubs give), and
    names them in the package's help."""
    import sys

    names = []
    for name in _native.__all__:
        sub = getattr(_native, name)
        if type(sub) is type(_native):
            sys.modules[f"{__name__}._native.{name}"] = sys.modules[f"{__name__}.{name}"] = sub
            names.append(name)
    return "\n\nSubmodules (nuvro_agents.NAME, also nuvro_agents._native.NAME):\n" + "".join(
        f"    {name}\n" for name in sorted(names))


__doc__ += _enter_submodules()
del _enter_submodules

# The exception family is qualified as nuvro_agents.X, so pickle (and with it a worker process
# handing an error back) looks each class up here.
AgentError = errors.AgentError
RegistryError = errors.RegistryError
BudgetExhausted = errors.BudgetExhausted
ToolError = errors.ToolError
StrategyError = errors.StrategyError
WorkflowError = errors.WorkflowError
HarnessError = errors.HarnessError
EvalError = errors.EvalError
MemoryError = errors.MemoryError
ParserError = errors.ParserError
CacheError = errors.CacheError

# A star import leaves out the names that would rebind builtins in the importing module
# (callable, eval, MemoryError); they are still attributes of the package.
__all__ = [
    "__version__",
    "AgentError", "RegistryError", "BudgetExhausted", "ToolError", "StrategyError", "WorkflowError",
    "HarnessError", "EvalError", "ParserError", "CacheError",
    "agent", "agent_sdk", "cache", "channel", "coding_cli", "context", "core", "embed", "errors", "guest",
    "harness", "host", "ingest", "instruction", "memory", "observability", "org", "parser", "persona",
    "registry", "retriever", "sandbox", "skill", "state", "strategy", "stt", "stt_harness", "tool", "tts",
    "voice", "voice_extras", "workflow",
]
