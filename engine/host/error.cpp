/*
 * Renders a host error as text in two forms, a readable message and a dump of the variant with its
 * fields. Both switch on the kind: variants that carry a path or an id have their own format, and
 * the rest share a default that takes its name or prefix from one table.
 */
#include "engine/host/error.hpp"

#include <fmt/format.h>

#include "engine/base/text.hpp"

namespace nuvro::host {

namespace {

struct Shape {
  const char* name;
  const char* prefix;  // the display text of a one-message variant, before the message
};

// Indexed by the numeric value of Kind, so the rows must follow the enum's order exactly; a new
// kind needs its row at the same position. A null prefix marks a kind that display formats in a
// case of its own.
constexpr Shape kShapes[] = {
    {"AgentNotFound", nullptr},
    {"AgentSpec", "agent spec error: "},
    {"Config", "host config error: "},
    {"Io", nullptr},
    {"Yaml", nullptr},
    {"Json", nullptr},
    {"Markdown", nullptr},
    {"Skill", nullptr},
    {"Hook", nullptr},
    {"ActorSystem", "actor system error: "},
    {"Scheduler", "scheduler error: "},
    {"Registry", "registry error: "},
    {"Eval", "eval error: "},
    {"Branching", "branching error: "},
    {"Mcp", "mcp error: "},
    {"Gateway", "gateway error: "},
    {"Curator", "curator error: "},
    {"HookDispatch", "hook dispatch error: "},
    {"Other", "other: "},
};

const Shape& shape(HostError::Kind k) { return kShapes[static_cast<std::size_t>(k)]; }

}  // namespace

std::string HostError::display() const {
  const std::string& p = path_.native();
  switch (kind_) {
    case Kind::AgentNotFound: return fmt::format("agent `{}` not found at {}", id_, p);
    case Kind::Io: return fmt::format("io error at {}: {}", p, text_);
    case Kind::Yaml: return fmt::format("yaml error at {}: {}", p, text_);
    case Kind::Json: return fmt::format("json error at {}: {}", p, text_);
    case Kind::Markdown: return fmt::format("invalid markdown at {}: {}", p, text_);
    case Kind::Skill: return fmt::format("invalid skill `{}`: {}", id_, text_);
    case Kind::Hook: return fmt::format("invalid hook at {}: {}", p, text_);
    // Reached only by kinds whose prefix is set; a kind with a null prefix must be handled above,
    // since adding a null pointer to a string is undefined.
    default: return shape(kind_).prefix + text_;
  }
}

std::string HostError::debug() const {
  const char* name = shape(kind_).name;
  const std::string p = quoted(path_.native());
  const std::string t = quoted(text_);
  switch (kind_) {
    case Kind::AgentNotFound: return fmt::format("{} {{ id: {}, path: {} }}", name, quoted(id_), p);
    case Kind::Io:
    case Kind::Yaml:
    case Kind::Json: return fmt::format("{} {{ path: {}, source: {} }}", name, p, t);
    case Kind::Markdown:
    case Kind::Hook: return fmt::format("{} {{ path: {}, reason: {} }}", name, p, t);
    case Kind::Skill: return fmt::format("{} {{ id: {}, reason: {} }}", name, quoted(id_), t);
    default: return fmt::format("{}({})", name, t);
  }
}

}  // namespace nuvro::host
