#pragma once
// Structured diagnostics: an event has a level, a target naming the module
// ("nuvro_core::actor::actor_cell"), a message and named fields.
//
//   nuvro::log::warn("nuvro_core::actor::actor_cell", "handle panicked",
//                    {{"path", path}, {"error", err.display()}});
//
// Events go to standard error. The filter comes from the environment variable NUVRO_LOG
// (default "warn"): a level (trace, debug, info, warn, error, off) and/or comma-separated
// "target=level" directives, where the longest matching target prefix wins, e.g.
// "info,nuvro_core::actor=debug". A disabled event costs one relaxed atomic load; build
// expensive field values under `if (log::enabled(...))` when that matters.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvro::log {

enum class Level : std::uint8_t { Trace = 0, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"
std::optional<Level> parse_level(std::string_view text);  // case-insensitive; "warning" too

// A field value, borrowed for the duration of the call.
class Value {
 public:
  enum class Kind : std::uint8_t { Str, I64, U64, F64, Bool };

  Value(std::string_view s) : kind_(Kind::Str), str_(s) {}
  Value(const std::string& s) : kind_(Kind::Str), str_(s) {}
  Value(const char* s) : kind_(Kind::Str), str_(s) {}
  Value(bool b) : kind_(Kind::Bool), u_(b ? 1 : 0) {}
  template <std::signed_integral T>
  Value(T v) : kind_(Kind::I64), i_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : kind_(Kind::U64), u_(static_cast<std::uint64_t>(v)) {}
  Value(double d) : kind_(Kind::F64), f_(d) {}
  Value(float f) : kind_(Kind::F64), f_(static_cast<double>(f)) {}

  Kind kind() const { return kind_; }
  // Plain text of the value: the string itself, decimal numbers, "true"/"false".
  std::string text() const;

 private:
  Kind kind_;
  std::string_view str_;
  union {
    std::int64_t i_;
    std::uint64_t u_ = 0;
    double f_;
  };
};

struct Field {
  std::string_view key;
  Value value;
};

using Fields = std::initializer_list<Field>;

namespace detail {
// The lowest level any consumer wants; -1 until the filter has been read.
extern std::atomic<int> g_floor;
bool enabled_slow(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, Fields fields);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  const int floor = detail::g_floor.load(std::memory_order_relaxed);
  if (floor >= 0 && static_cast<int>(level) < floor) return false;
  return detail::enabled_slow(level, target);
}

inline void event(Level level, std::string_view target, std::string_view message,
                  Fields fields = {}) {
  if (enabled(level, target)) detail::emit(level, target, message, fields);
}

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, fields);
}

// Replaces the standard-error filter with `spec` (the NUVRO_LOG syntax). Directives that
// do not parse are skipped. Returns false when any was skipped.
bool set_filter(std::string_view spec);
// Reads NUVRO_LOG again (default "warn").
void reload_filter_from_env();

// One captured event.
struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // in the order given

  // The text of the first field named `key`, if any.
  std::optional<std::string> field(std::string_view key) const;
};

// While alive, records every event at `min_level` or above, whatever the standard-error
// filter says (events are still written to standard error when that filter allows).
// Meant for tests; several may be alive at once, each sees every event.
class Capture {
 public:
  explicit Capture(Level min_level = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Events whose target equals `target`.
  std::vector<Event> events_for(std::string_view target) const;
  void clear();

  struct State;  // defined in log.cpp

 private:
  State* state_;
};

}  // namespace nuvro::log
