#pragma once
// A loopback WebSocket server on 127.0.0.1:0 for tests, plain or TLS, on its own thread: it
// records each upgrade request and the frames it receives, and plays a script per connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/loopback/http_server.hpp"

namespace nuvro::test_support {

struct WsStep {
  enum class Kind { SendText, SendBinary, SendPing, Close, AwaitFrames, Stall, Echo, Sleep, Hangup, Answer, Raw };
  Kind kind;
  std::string data;      // what to send
  std::uint16_t code = 1000;  // Close
  std::size_t count = 1;      // AwaitFrames: data messages to wait for
  std::chrono::milliseconds pause{0};  // Sleep

  static WsStep text(std::string s) { return {Kind::SendText, std::move(s)}; }
  static WsStep binary(std::string s) { return {Kind::SendBinary, std::move(s)}; }
  static WsStep ping() { return {Kind::SendPing, {}}; }
  static WsStep close(std::uint16_t code = 1000) { return {Kind::Close, {}, code}; }
  static WsStep await_frames(std::size_t n) { return {Kind::AwaitFrames, {}, 1000, n}; }
  static WsStep stall() { return {Kind::Stall, {}}; }
  static WsStep echo() { return {Kind::Echo, {}}; }  // echo every message until the peer closes
  static WsStep sleep(std::chrono::milliseconds d) { return {Kind::Sleep, {}, 1000, 1, d}; }
  static WsStep hangup() { return {Kind::Hangup, {}}; }  // drop the connection, no close frame
  // These bytes as they are, outside any frame the server builds (frames it would never send).
  static WsStep raw(std::string bytes) { return {Kind::Raw, std::move(bytes)}; }
  // Answer every binary message with the text `s`; a text message (a closing message) is
  // answered with a close frame, as a service ends its session.
  static WsStep answer(std::string s) { return {Kind::Answer, std::move(s)}; }
};

struct WsFrame {
  std::string kind;  // "text", "binary", "close", "ping", "pong"
  std::string data;
  std::uint16_t close_code = 0;  // for "close": 1005 when the frame had no code
};

struct WsScript {
  std::vector<WsStep> steps;
  std::optional<std::string> refuse;  // answer the upgrade with these raw bytes instead
  bool silent = false;                // accept TCP and never answer the upgrade
  std::vector<std::pair<std::string, std::string>> answer_headers;  // added to the upgrade's answer
};

struct WsRecorded {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::vector<WsFrame> frames;
};

// One frame's bytes for WsStep::raw: `first` is the FIN/RSV/opcode byte; the payload is masked
// with the four bytes of `mask` when given; `announced` (when not 0) replaces its length in the
// header.
std::string server_frame(unsigned char first, std::string_view payload, std::string_view mask = {},
                         std::uint64_t announced = 0);

// The frames as "kind:data" ("close:<code>" for a close frame), for comparing with a list.
std::vector<std::string> frame_texts(const WsRecorded& r);

class LoopbackWs {
 public:
  explicit LoopbackWs(LoopbackHttp::Tls tls = LoopbackHttp::Tls::None);
  ~LoopbackWs();
  LoopbackWs(const LoopbackWs&) = delete;
  LoopbackWs& operator=(const LoopbackWs&) = delete;

  // Scripts for the connections in turn; the last repeats.
  void script(std::vector<WsScript> scripts);
  std::uint16_t port() const;
  std::string url(std::string_view path_and_query = "/") const;
  std::vector<WsRecorded> connections() const;
  // Off: requests and frames are not kept (benchmarks; memory stays flat).
  void set_recording(bool on);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvro::test_support
