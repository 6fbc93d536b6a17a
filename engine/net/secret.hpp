#pragma once
// A key in memory: overwritten with zeros when released or moved from, never printed (no
// stream or format support on purpose). Copy it only into the header value that needs it.
#include <string>
#include <string_view>

namespace nuvro::net {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept;
  Secret& operator=(Secret&& o) noexcept;
  ~Secret() { wipe(); }

  std::string_view expose() const { return value_; }
  bool empty() const { return value_.empty(); }
  void wipe();

 private:
  std::string value_;
};

// Overwrites a string's bytes (its whole capacity) in a way the optimiser keeps.
void wipe_string(std::string& s);

}  // namespace nuvro::net
