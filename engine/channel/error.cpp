#include "engine/channel/error.hpp"

#include <string_view>

namespace nuvro::channel {

namespace {

constexpr std::string_view kPrefixes[] = {
    "unknown channel: ",
    "unknown thread: ",
    "duplicate channel: ",
    "provider error: ",
    "webhook verification failed: ",
    "webhook parse failed: ",
    "capability disabled on this channel: ",
    "unsupported operation for this provider: ",
    "config error: ",
    "store error: ",
    "transport error: ",
    "serialization error: ",
    "",
    "internal: ",
};

}  // namespace

const std::string& ChannelError::payload() const {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : kEmpty;
}

std::string ChannelError::display() const {
  std::string out(kPrefixes[static_cast<std::size_t>(kind_)]);
  if (const auto* j = json()) {
    out += j->text();
  } else if (const auto* c = core_error()) {
    out += c->display();
  } else {
    out += payload();
  }
  return out;
}

}  // namespace nuvro::channel
