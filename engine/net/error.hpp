#pragma once
// The network layer's one error. Transport covers everything between us and the peer; Auth
// is a key that could not be read (it carries no detail, so no key text ever leaks).
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace nuvro::net {

struct NetError {
  enum class Kind : std::uint8_t { Transport, Auth };
  Kind kind = Kind::Transport;
  std::string text;  // empty for Auth

  static NetError transport(std::string t) { return {Kind::Transport, std::move(t)}; }
  static NetError auth() { return {Kind::Auth, {}}; }
  bool operator==(const NetError&) const = default;
};

template <class T>
using NetResult = std::expected<T, NetError>;

inline std::unexpected<NetError> net_fail(NetError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<NetError> transport_fail(std::string t) {
  return std::unexpected(NetError::transport(std::move(t)));
}

}  // namespace nuvro::net
