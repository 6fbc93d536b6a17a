#include "engine/net/secret.hpp"

#include <cstring>

namespace nuvro::net {

void wipe_string(std::string& s) {
  // The capacity too: a shorter value may sit in a buffer that once held a longer one.
  s.resize(s.capacity());
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

void Secret::wipe() { wipe_string(value_); }

Secret::Secret(Secret&& o) noexcept : value_(std::move(o.value_)) { o.wipe(); }

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    wipe();
    value_ = std::move(o.value_);
    o.wipe();
  }
  return *this;
}

}  // namespace nuvro::net
