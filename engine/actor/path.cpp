/*
 * Derives, prints, compares and hashes actor paths; equality and hash read the same six fields, so
 * a field added to one belongs in the other.
 */
#include "engine/actor/path.hpp"

#include <fmt/format.h>

#include <functional>

namespace nuvro::actor {

ActorPath ActorPath::child(std::string name) const {
  ActorPath p{protocol, system, host, port, elements, 0};
  p.elements.push_back(std::move(name));
  return p;
}

ActorPath ActorPath::root() const { return ActorPath{protocol, system, host, port, {}, 0}; }

std::string ActorPath::address_text() const {
  if (host && port) return fmt::format("{}://{}@{}:{}", protocol, system, *host, *port);
  return fmt::format("{}://{}", protocol, system);
}

std::string ActorPath::to_string() const {
  return fmt::format("{}/{}", address_text(), fmt::join(elements, "/"));
}

bool operator==(const ActorPath& a, const ActorPath& b) {
  // The uid first: it is the cheapest test and tells incarnations apart.
  return a.uid == b.uid && a.protocol == b.protocol && a.system == b.system && a.host == b.host &&
         a.port == b.port && a.elements == b.elements;
}

// Mixing depends on order, so elements a, b and b, a normally hash differently.
std::size_t ActorPathHash::operator()(const ActorPath& p) const {
  std::size_t h = std::hash<std::uint64_t>{}(p.uid);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(p.protocol));
  mix(std::hash<std::string>{}(p.system));
  mix(p.host ? std::hash<std::string>{}(*p.host) : 1);
  mix(p.port ? std::hash<std::uint32_t>{}(*p.port) + 2 : 3);
  for (const auto& e : p.elements) mix(std::hash<std::string>{}(e));
  return h;
}

}  // namespace nuvro::actor
