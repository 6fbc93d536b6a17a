#include "bindings/catalogue/call_context.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/frame/errors.hpp"

namespace nuvro::py {
namespace {

// The keys in reading order; interned once, so each lookup hashes nothing new.
enum Key { AgentId, Tokens, TokenBudget, TimeMs, TimeBudgetMs, MoneyUsd, MoneyBudgetUsd, Iterations,
           IterationBudget, Trace, KeyCount };
constexpr const char* kKeyNames[KeyCount] = {
    "agent_id", "tokens", "token_budget", "time_ms", "time_budget_ms", "money_usd", "money_budget_usd",
    "iterations", "iteration_budget", "trace",
};

PyObject* key_object(Key k) {
  static PyObject* keys[KeyCount] = {};
  if (!keys[k]) keys[k] = PyUnicode_InternFromString(kKeyNames[k]);
  return keys[k];
}

// The value under `k`: nullptr with no error when the key is missing or maps to None.
bool lookup(PyObject* dict, Key k, PyObject*& value) {
  PyObject* key = key_object(k);
  if (!key) return false;
  // Borrowed from the dict: `read` takes its own reference before converting, since __index__,
  // __float__ or iteration may run code that changes the dict.
  value = PyDict_GetItemWithError(dict, key);
  if (!value) return !PyErr_Occurred();
  if (value == Py_None) value = nullptr;
  return true;
}

template <class T>
bool read(PyObject* dict, Key k, std::optional<T>& out) {
  PyObject* v = nullptr;
  if (!lookup(dict, k, v)) return false;
  if (!v) return true;
  Ref hold = Ref::borrow(v);
  T value{};
  if (!convert(v, value)) return false;
  out = std::move(value);
  return true;
}

// Reads the pair (first, second) into out; the second, read last, wins.
template <class T>
bool read_pair(PyObject* dict, Key first, Key second, std::optional<T>& out) {
  return read(dict, first, out) && read(dict, second, out);
}

}  // namespace

std::optional<core::CallContext> call_context_from_py(PyObject* ctx) {
  core::CallContext c;
  if (!ctx || ctx == Py_None) return c;
  if (!PyDict_Check(ctx)) {
    PyErr_SetString(PyExc_ValueError, "ctx must be a dict or None");
    return std::nullopt;
  }
  std::optional<std::string> agent_id;
  std::optional<std::uint32_t> tokens, iterations;
  std::optional<std::uint64_t> time_ms;
  std::optional<double> money_usd;
  std::optional<std::vector<std::string>> trace;
  if (!read(ctx, AgentId, agent_id) || !read_pair(ctx, Tokens, TokenBudget, tokens) ||
      !read_pair(ctx, TimeMs, TimeBudgetMs, time_ms) || !read_pair(ctx, MoneyUsd, MoneyBudgetUsd, money_usd) ||
      !read_pair(ctx, Iterations, IterationBudget, iterations) || !read(ctx, Trace, trace))
    return std::nullopt;

  c.agent_id = std::move(agent_id);
  if (tokens) c.tokens = core::TokenBudget(*tokens);
  if (time_ms) c.time = core::TimeBudget(*time_ms);
  if (money_usd) c.money = core::MoneyBudget::from_usd(*money_usd);
  if (iterations) c.iterations = core::IterationBudget(*iterations);
  if (trace) c.trace = std::move(*trace);
  return c;
}

std::optional<Version> version_from_py(std::string_view text) {
  auto v = parse_version(text);
  if (!v) {
    raise(PyExc_ValueError, v.error());
    return std::nullopt;
  }
  return std::move(*v);
}

}  // namespace nuvro::py
