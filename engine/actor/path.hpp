#pragma once
// Actor paths: an address (protocol, system, optional host and port), the elements below
// the system root, and the incarnation uid. Text form: "proto://system[@host:port]/a/b".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvro::actor {

struct ActorPath {
  std::string protocol;
  std::string system;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> elements;
  std::uint64_t uid = 0;

  // The same address, one more element (taken unchanged), uid 0.
  ActorPath child(std::string name) const;
  // The same address with no elements and uid 0.
  ActorPath root() const;

  // "protocol://system", plus "@host:port" only when both are present.
  std::string address_text() const;
  // The address text, then "/" and the elements joined with "/".
  std::string to_string() const;
  // Two elements, the first "user": an actor registered by name with its system.
  bool is_top_level() const { return elements.size() == 2 && elements[0] == "user"; }

  friend bool operator==(const ActorPath& a, const ActorPath& b);
};

struct ActorPathHash {
  std::size_t operator()(const ActorPath& p) const;
};

}  // namespace nuvro::actor
