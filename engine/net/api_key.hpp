#pragma once
// Where a remote service's API key comes from: an environment variable, a file, or the key
// itself. Read when an operation runs, never when an engine is built; a literal key is wiped
// when its holder is released.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/net/error.hpp"
#include "engine/net/secret.hpp"

namespace nuvro::net {

class ApiKey {
 public:
  enum class Source : std::uint8_t { Env, File, Literal };

  // "env:NAME" -> Env NAME, "file:PATH" -> File PATH (prefixes exact, case-sensitive; the rest
  // may be empty), anything else -> Literal with the whole text.
  static ApiKey parse(std::string_view text);
  static ApiKey env(std::string name) { return ApiKey(Source::Env, std::move(name)); }

  ApiKey(const ApiKey&) = default;
  ApiKey(ApiKey&&) noexcept = default;
  ApiKey& operator=(const ApiKey&) = default;
  ApiKey& operator=(ApiKey&&) noexcept = default;
  ~ApiKey();

  Source source() const { return source_; }
  // The variable name, the path, or the key itself.
  const std::string& value() const { return value_; }

  bool operator==(const ApiKey&) const = default;

  // Reads the key now: a literal as is; a variable exactly as set; a file's first line that
  // is not blank, trimmed. Every failure (unset, not UTF-8, unreadable, no such line, a file
  // over 1 MiB, a NUL in the path) is Auth.
  NetResult<Secret> resolve() const;

 private:
  ApiKey(Source s, std::string v) : source_(s), value_(std::move(v)) {}
  Source source_;
  std::string value_;
};

}  // namespace nuvro::net
