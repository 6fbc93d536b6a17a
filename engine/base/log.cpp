/*
 * Decides which log events are wanted and delivers them to live captures and to standard error.
 * One process-wide registry, guarded by a mutex, holds the filter, the captures and the spdlog
 * logger. When the filter or the set of captures changes, the lowest level still wanted goes into
 * g_floor, which the header's inline check reads to drop events without taking the lock. An event
 * that gets past it goes through enabled_slow and then emit, which locks again and decides
 * separately for each capture and for standard error.
 */
#include "engine/base/log.hpp"

#include "engine/base/text.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace nuvro::log {

namespace detail {
// While this is -1 the inline check lets everything through to enabled_slow, whose first call
// loads the filter and stores the real floor.
std::atomic<int> g_floor{-1};
}  // namespace detail

// Owned by the Capture; the registry keeps plain pointers. mu guards events only, as min_level is
// set before the state is registered. Where both locks are held, the registry's is taken first.
struct Capture::State {
  Level min_level;
  mutable std::mutex mu;
  std::vector<Event> events;
};

namespace {

struct Directive {
  std::string target;
  Level level;
};

struct Filter {
  Level default_level = Level::Warn;
  std::vector<Directive> directives;  // longest prefix wins

  Level for_target(std::string_view target) const {
    Level level = default_level;
    std::size_t best = 0;
    bool found = false;
    for (const auto& d : directives) {
      // Prefixes are compared as plain text, so "nuvro_core::act" also matches
      // "nuvro_core::actor". With >= the later of two equal directives wins: "a=debug,a=off"
      // leaves "a" off.
      if (target.starts_with(d.target) && (!found || d.target.size() >= best)) {
        best = d.target.size();
        level = d.level;
        found = true;
      }
    }
    return level;
  }

  // The floor may admit too much but must not hide a level some directive wants. "warn,a=debug"
  // gives Debug, so an Info event for "b" passes the floor and is turned down by for_target.
  Level lowest() const {
    Level low = default_level;
    for (const auto& d : directives) low = std::min(low, d.level);
    return low;
  }
};

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns false when a directive was skipped.
bool parse_filter(std::string_view spec, Filter& out) {
  // A bad directive is skipped without undoing the others, and empty parts do not count as bad:
  // "info,,a=debug" sets the default and one directive and returns true. A later bare level
  // replaces an earlier one.
  bool ok = true;
  while (true) {
    const auto comma = spec.find(',');
    const std::string_view part = trim_ascii(spec.substr(0, comma));
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(part)) {
          out.default_level = *level;
        } else {
          ok = false;
        }
      } else {
        const std::string_view target = trim_ascii(part.substr(0, eq));
        const auto level = parse_level(trim_ascii(part.substr(eq + 1)));
        if (level && !target.empty()) {
          out.directives.push_back({std::string(target), *level});
        } else {
          ok = false;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return ok;
}

Filter filter_from_env() {
  Filter f;
  if (const char* env = std::getenv("NUVRO_LOG"); env != nullptr) parse_filter(env, f);
  return f;
}

struct Registry {
  std::mutex mu;
  bool loaded = false;
  Filter filter;
  std::vector<Capture::State*> captures;
  std::shared_ptr<spdlog::logger> logger;

  // Caller holds mu.
  void ensure_loaded() {
    // set_filter and reload_filter_from_env also set loaded, so a filter chosen before the first
    // event is not overwritten from the environment here.
    if (!loaded) {
      filter = filter_from_env();
      loaded = true;
      update_floor();
    }
  }

  // Caller holds mu.
  void update_floor() {
    Level low = filter.lowest();
    for (const auto* c : captures) low = std::min(low, c->min_level);
    detail::g_floor.store(static_cast<int>(low), std::memory_order_relaxed);
  }

  // Caller holds mu.
  spdlog::logger& sink() {
    if (!logger) {
      // Not registered with spdlog's global registry: other code may use spdlog freely.
      logger = std::make_shared<spdlog::logger>("nuvro",
                                                std::make_shared<spdlog::sinks::stderr_sink_mt>());
      logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
      logger->set_level(spdlog::level::trace);
      logger->flush_on(spdlog::level::trace);
    }
    return *logger;
  }
};

// Never destroyed: events may be logged from threads still running at exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// Field values in a log line: bare when that reads back unambiguously, else quoted.
void append_field_value(std::string& out, const Value& v) {
  std::string text = v.text();
  if (v.kind() != Value::Kind::Str) {
    out += text;
    return;
  }
  const bool bare = !text.empty() && text.find(' ') == std::string::npos &&
                    text.find('=') == std::string::npos && escape_debug(text) == text;
  if (bare) {
    out += text;
  } else {
    append_quoted(out, text);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string t = ascii_lower(text);
  if (t == "trace") return Level::Trace;
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  if (t == "off") return Level::Off;
  return std::nullopt;
}

std::string Value::text() const {
  switch (kind_) {
    case Kind::Str: return std::string(str_);
    case Kind::I64: return std::to_string(i_);
    case Kind::U64: return std::to_string(u_);
    case Kind::F64: return float_debug(f_);
    case Kind::Bool: return u_ != 0 ? "true" : "false";
  }
  return {};
}

std::optional<std::string> Event::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

bool detail::enabled_slow(Level level, std::string_view target) {
  // Off is the highest value and would pass every >= test below, so it is refused first. As a
  // filter level it admits nothing, since Error (4) is below Off (5).
  if (level == Level::Off) return false;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.ensure_loaded();
  for (const auto* c : r.captures) {
    if (level >= c->min_level) return true;
  }
  return level >= r.filter.for_target(target);
}

void detail::emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (level == Level::Off) return;
  auto& r = registry();
  bool to_stderr;
  spdlog::logger* logger = nullptr;
  {
    std::lock_guard lock(r.mu);
    r.ensure_loaded();
    for (auto* c : r.captures) {
      if (level < c->min_level) continue;
      Event e{level, std::string(target), std::string(message), {}};
      e.fields.reserve(fields.size());
      for (const auto& f : fields) e.fields.emplace_back(std::string(f.key), f.value.text());
      // The capture's own lock keeps out events() and clear(), which do not take the registry's.
      // Holding the registry's lock as well keeps ~Capture from deleting the state during this
      // loop.
      std::lock_guard clock(c->mu);
      c->events.push_back(std::move(e));
    }
    to_stderr = level >= r.filter.for_target(target);
    // The pointer is used after the lock is released; that holds because the registry is never
    // destroyed and sink() creates the logger only once.
    if (to_stderr) logger = &r.sink();
  }
  if (!to_stderr) return;
  std::string line;
  line.reserve(64 + message.size());
  const std::string_view name = level_name(level);
  // Pads to five columns: "WARN" gets one space, "TRACE" none. The min keeps the unsigned
  // subtraction from wrapping.
  line.append(5 - std::min<std::size_t>(5, name.size()), ' ');
  line += name;
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    append_field_value(line, f.value);
  }
  // Passed as a string view, the line is logged as it is; braces in a message are not taken as
  // format placeholders.
  logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

bool set_filter(std::string_view spec) {
  Filter f;
  const bool ok = parse_filter(spec, f);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.filter = std::move(f);
  r.loaded = true;
  r.update_floor();
  return ok;
}

void reload_filter_from_env() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.filter = filter_from_env();
  r.loaded = true;
  r.update_floor();
}

Capture::Capture(Level min_level) : state_(new State{min_level, {}, {}}) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Must come before update_floor: a floor computed from the unread default filter would let the
  // inline check drop events that only the environment's filter asks for.
  r.ensure_loaded();
  r.captures.push_back(state_);
  r.update_floor();
}

Capture::~Capture() {
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // Unregistered under the registry's lock before the delete, so emit can no longer reach the
    // state. The floor then rises again if this capture alone had lowered it.
    std::erase(r.captures, state_);
    r.update_floor();
  }
  delete state_;
}

std::vector<Event> Capture::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

std::vector<Event> Capture::events_for(std::string_view target) const {
  std::lock_guard lock(state_->mu);
  std::vector<Event> out;
  for (const auto& e : state_->events) {
    if (e.target == target) out.push_back(e);
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(state_->mu);
  state_->events.clear();
}

}  // namespace nuvro::log
