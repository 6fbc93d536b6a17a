#pragma once
// The one error of every speech engine. Callers decide on the kind, never on the text; the
// display text is what a user sees.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "engine/base/error.hpp"

namespace nuvro::speech {

class SttError : public Caused<SttError> {
 public:
  enum class Kind : std::uint8_t {
    AudioDecode, UnsupportedFormat, BackendRejected, Transport, Auth, RateLimited, Unsupported,
    ModelLoad, Io, Serialization, Internal
  };

  static SttError audio_decode(std::string t) { return {Kind::AudioDecode, std::move(t)}; }
  static SttError unsupported_format(std::string t) { return {Kind::UnsupportedFormat, std::move(t)}; }
  static SttError backend_rejected(std::uint16_t status, std::string message) {
    SttError e{Kind::BackendRejected, std::move(message)};
    e.number_ = status;
    return e;
  }
  static SttError transport(std::string t) { return {Kind::Transport, std::move(t)}; }
  static SttError auth() { return {Kind::Auth, {}}; }
  static SttError rate_limited(std::uint64_t retry_after_ms) {
    SttError e{Kind::RateLimited, {}};
    e.number_ = retry_after_ms;
    return e;
  }
  // `capability` names what the engine cannot do, e.g. "diarization".
  static SttError unsupported(std::string capability) { return {Kind::Unsupported, std::move(capability)}; }
  static SttError model_load(std::string t) { return {Kind::ModelLoad, std::move(t)}; }
  // An I/O failure with the operating system's text for it.
  static SttError io(std::string os_text) { return {Kind::Io, std::move(os_text)}; }
  static SttError io_errno(int err);
  static SttError serialization(JsonError e) {
    SttError s{Kind::Serialization, {}};
    s.json_ = std::move(e);
    return s;
  }
  static SttError internal(std::string t) { return {Kind::Internal, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The text payload: the message of AudioDecode, Transport, ..., the capability of
  // Unsupported, the OS text of Io, the message of BackendRejected.
  const std::string& message() const { return text_; }
  std::uint16_t status() const { return static_cast<std::uint16_t>(number_); }
  std::uint64_t retry_after_ms() const { return number_; }
  const JsonError& json() const { return json_; }

  // "audio decode failed: ...", "authentication failed", "io: ...", ...
  std::string display() const;
  bool operator==(const SttError&) const = default;

 private:
  SttError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::uint64_t number_ = 0;
  JsonError json_;
};

template <class T>
using SttResult = std::expected<T, SttError>;

inline std::unexpected<SttError> stt_fail(SttError e) { return std::unexpected(std::move(e)); }

}  // namespace nuvro::speech
