#pragma once
// The `ctx` argument of callables and retrievers, and version strings, read from Python.
//
//   std::optional<core::CallContext> c = call_context_from_py(a.has(1) ? a[1] : nullptr);
//   if (!c) return nullptr;                       // ValueError, TypeError or OverflowError set
//
// `ctx` absent (nullptr) or None gives the defaults (1000000 tokens, 3600000 ms, 1000000000
// micro-USD, 1000 iterations, no agent id, empty trace). Otherwise it must be a dict (a subclass
// is read with plain dict lookups, never its own __getitem__/__missing__), else ValueError
// "ctx must be a dict or None". Keys are read in this order, the second of each pair winning,
// a key mapped to None ignored, unknown keys ignored:
//   agent_id (str); tokens, token_budget (int 0..2^32-1); time_ms, time_budget_ms (int
//   0..2^64-1); money_usd, money_budget_usd (a number in USD); iterations, iteration_budget (int
//   0..2^32-1); trace (a sequence of str, not a str).
// The first value that does not convert ends the call with its conversion error, which does not
// name the key.
#include <optional>
#include <string_view>

#include "bindings/frame/python.hpp"
#include "engine/base/semver.hpp"
#include "engine/core/call_context.hpp"

namespace nuvro::py {

std::optional<core::CallContext> call_context_from_py(PyObject* ctx);

// Strict SemVer 2.0.0; a malformed text raises ValueError with the parser's description.
std::optional<Version> version_from_py(std::string_view text);

}  // namespace nuvro::py
