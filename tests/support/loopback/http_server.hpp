#pragma once
// A loopback HTTP/1.1 server on 127.0.0.1:0 for tests and benchmarks, plain or TLS, running on
// its own thread: it records every request and answers each path by its script.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvro::test_support {

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent as chunked transfer coding, one chunk per piece (`body` is then ignored).
  std::vector<std::string> chunks;
  std::chrono::milliseconds delay{0};        // before the status line
  std::chrono::milliseconds chunk_delay{0};  // before each chunk
  std::optional<std::size_t> stop_after;     // close after this many bytes of the answer
  bool silence = false;                      // read the request, never answer
  bool close = false;                        // "connection: close" and close after it
  bool drop = false;                         // close after it without saying so
  std::optional<std::string> raw;            // these bytes instead of a built answer
  std::size_t raw_piece = 0;                 // `raw` in writes of this many bytes, `chunk_delay` apart
};

struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::size_t connection = 0;  // which accepted connection (from 1) carried it

  std::optional<std::string> header(std::string_view name) const;
};

class LoopbackHttp {
 public:
  enum class Tls { None, Good, WrongName, Expired };
  // `handshake` false: accept TCP, never speak (an unfinished TLS handshake).
  // `threads` run the server (benchmarks use several).
  explicit LoopbackHttp(Tls tls = Tls::None, bool handshake = true, unsigned threads = 1);
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  // Replies for `path` (the target without its query), in turn; the last repeats.
  void route(std::string path, std::vector<Reply> replies);
  void route(std::string path, Reply reply) { route(std::move(path), std::vector<Reply>{std::move(reply)}); }

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{path}" ("https" with TLS).
  std::string url(std::string_view path = "/") const;
  std::vector<Recorded> requests() const;
  // Off: requests are answered but not kept (long benchmark runs).
  void set_recording(bool on);
  std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvro::test_support
