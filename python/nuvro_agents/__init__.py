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
