#include "engine/net/api_key.hpp"

#include <cstring>

namespace nuvro::net {

ApiKey ApiKey::parse(std::string_view text) {
  if (text.starts_with("env:")) return ApiKey(Source::Env, std::string(text.substr(4)));
  if (text.starts_with("file:")) return ApiKey(Source::File, std::string(text.substr(5)));
  return ApiKey(Source::Literal, std::string(text));
}

ApiKey::~ApiKey() {
  if (source_ == Source::Literal && !value_.empty()) {
    // Through a volatile pointer, so the wipe is not dropped as a dead store.
    volatile char* p = value_.data();
    for (std::size_t i = 0; i < value_.size(); ++i) p[i] = 0;
  }
}

}  // namespace nuvro::net
