#pragma once
// The host's one error value. Every fallible host operation returns it; Python sees its
// display text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "engine/base/error.hpp"

namespace nuvro::host {

class HostError : public Caused<HostError> {
 public:
  // In declaration order; each has one display template.
  enum class Kind : std::uint8_t {
    AgentNotFound, AgentSpec, Config, Io, Yaml, Json, Markdown, Skill, Hook, ActorSystem,
    Scheduler, Registry, Eval, Branching, Mcp, Gateway, Curator, HookDispatch, Other
  };

  static HostError agent_not_found(std::string id, std::filesystem::path p) {
    HostError e(Kind::AgentNotFound);
    e.id_ = std::move(id);
    e.path_ = std::move(p);
    return e;
  }
  // Io, Yaml, Json: the path and the underlying reader's or system's text. Markdown, Hook:
  // the path and the reason.
  static HostError at(Kind k, std::filesystem::path p, std::string text) {
    HostError e(k);
    e.path_ = std::move(p);
    e.text_ = std::move(text);
    return e;
  }
  static HostError io(std::filesystem::path p, std::string source) { return at(Kind::Io, std::move(p), std::move(source)); }
  static HostError yaml(std::filesystem::path p, std::string source) { return at(Kind::Yaml, std::move(p), std::move(source)); }
  static HostError json(std::filesystem::path p, std::string source) { return at(Kind::Json, std::move(p), std::move(source)); }
  static HostError markdown(std::filesystem::path p, std::string reason) {
    return at(Kind::Markdown, std::move(p), std::move(reason));
  }
  static HostError hook(std::filesystem::path p, std::string reason) { return at(Kind::Hook, std::move(p), std::move(reason)); }
  static HostError skill(std::string id, std::string reason) {
    HostError e(Kind::Skill);
    e.id_ = std::move(id);
    e.text_ = std::move(reason);
    return e;
  }
  // The variants of one message: AgentSpec, Config, ActorSystem, Scheduler, Registry, Eval,
  // Branching, Mcp, Gateway, Curator, HookDispatch, Other.
  static HostError message(Kind k, std::string text) {
    HostError e(k);
    e.text_ = std::move(text);
    return e;
  }
  static HostError agent_spec(std::string m) { return message(Kind::AgentSpec, std::move(m)); }
  static HostError config(std::string m) { return message(Kind::Config, std::move(m)); }

  Kind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  const std::filesystem::path& path() const { return path_; }
  // The message, reason or source text.
  const std::string& text() const { return text_; }

  // "io error at /r/config.yaml: Permission denied" and the like.
  std::string display() const;
  // The variant's name and fields: Io { path: "/r", source: "..." }.
  std::string debug() const;

  bool operator==(const HostError&) const = default;

 private:
  explicit HostError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string id_;
  std::filesystem::path path_;
  std::string text_;
};

template <class T>
using HostResult = std::expected<T, HostError>;

inline std::unexpected<HostError> fail(HostError e) { return std::unexpected(std::move(e)); }

}  // namespace nuvro::host
