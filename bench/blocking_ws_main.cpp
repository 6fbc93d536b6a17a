// A minimal blocking WebSocket server for the client benchmarks: a thread per connection that
// receives what the connection holds in one call and answers each frame with one send, so that
// the clients it serves set the pace, not the server. Prints "PORT <n>" and serves on 127.0.0.1
// until its standard input closes.
//
//   blocking_ws          (echoes every frame as it came, unmasked)
//   blocking_ws answer   (answers each binary message with one listen Results message; a text
//                         message ends the session with a close frame)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "bench/listen_answer.hpp"

namespace {

bool answer_mode = false;

bool send_all(int fd, const iovec* parts, int count) {
  std::vector<iovec> left(parts, parts + count);
  std::size_t at = 0;
  while (at < left.size()) {
    const ssize_t n = ::writev(fd, left.data() + at, static_cast<int>(left.size() - at));
    if (n <= 0) return false;
    auto done = static_cast<std::size_t>(n);
    while (at < left.size() && done >= left[at].iov_len) done -= left[at++].iov_len;
    if (at < left.size()) {
      left[at].iov_base = static_cast<char*>(left[at].iov_base) + done;
      left[at].iov_len -= done;
    }
  }
  return true;
}

// What the connection has sent and not yet been used; one receive takes all that is there.
struct Input {
  int fd;
  std::vector<unsigned char> buf = std::vector<unsigned char>(256 * 1024);
  std::size_t begin = 0, end = 0;

  bool want(std::size_t n) {
    while (end - begin < n) {
      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      if (buf.size() < n) buf.resize(n);
      const ssize_t got = ::recv(fd, buf.data() + end, buf.size() - end, 0);
      if (got <= 0) return false;
      end += static_cast<std::size_t>(got);
    }
    return true;
  }
  unsigned char* at() { return buf.data() + begin; }
};

std::string accept_key(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[32];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return {reinterpret_cast<char*>(out), static_cast<std::size_t>(n)};
}

// Reads the upgrade request and answers it; false when it is not one.
bool upgrade(Input& in) {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  std::size_t scanned = 0;
  for (;;) {
    const std::string_view got(reinterpret_cast<const char*>(in.at()), in.end - in.begin);
    if (const auto end = got.find(kEnd, scanned > 3 ? scanned - 3 : 0); end != std::string_view::npos) {
      std::string head(got.substr(0, end + 2));
      in.begin += end + kEnd.size();
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      static constexpr std::string_view kKey = "\r\nsec-websocket-key:";
      const auto k = lower.find(kKey);
      if (k == std::string::npos) return false;
      auto from = k + kKey.size();
      const auto to = head.find("\r\n", from);
      while (from < to && head[from] == ' ') ++from;
      const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: " +
                                accept_key(std::string_view(head).substr(from, to - from)) + "\r\n\r\n";
      const iovec part{const_cast<char*>(reply.data()), reply.size()};
      return send_all(in.fd, &part, 1);
    }
    scanned = got.size();
    if (!in.want(got.size() + 1)) return false;
  }
}

// An unmasked frame header for `n` payload bytes: its length.
std::size_t head_for(unsigned char* head, unsigned char first, std::uint64_t n) {
  head[0] = first;
  if (n < 126) {
    head[1] = static_cast<unsigned char>(n);
    return 2;
  }
  if (n <= 0xFFFF) {
    head[1] = 126;
    head[2] = static_cast<unsigned char>(n >> 8);
    head[3] = static_cast<unsigned char>(n);
    return 4;
  }
  head[1] = 127;
  for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(n >> (8 * (7 - i)));
  return 10;
}

void serve(int fd) {
  Input in{fd};
  if (!upgrade(in)) {
    ::close(fd);
    return;
  }
  for (;;) {
    if (!in.want(2)) break;
    const unsigned char first = in.at()[0];
    const unsigned len7 = in.at()[1] & 0x7F;
    const bool masked = (in.at()[1] & 0x80) != 0;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t head = 2 + ext + (masked ? 4 : 0);
    if (!in.want(head)) break;
    std::uint64_t n = len7;
    if (ext > 0) {
      n = 0;
      for (std::size_t i = 0; i < ext; ++i) n = (n << 8) | in.at()[2 + i];
    }
    if (n > (std::uint64_t{64} << 20) || !in.want(head + n)) break;
    unsigned char* payload = in.at() + head;
    if (masked) {
      const unsigned char* key = in.at() + 2 + ext;
      for (std::uint64_t i = 0; i < n; ++i) payload[i] ^= key[i & 3];
    }
    in.begin += head + n;
    const unsigned opcode = first & 0x0F;
    unsigned char out_head[10];
    iovec parts[2];
    std::size_t out_n = n;
    const unsigned char* out = payload;
    unsigned char out_first = first;
    if (opcode == 0x9) {
      out_first = 0x8A;  // the pong for a ping, with its payload
    } else if (opcode == 0xA) {
      continue;
    } else if (opcode == 0x8 || (answer_mode && opcode == 0x1)) {
      // A close is answered with a close; in the answer mode a text message ends the session.
      const unsigned char normal[2] = {0x03, 0xE8};
      if (opcode == 0x1) {
        out = normal;
        out_n = 2;
      }
      const std::size_t h = head_for(out_head, 0x88, out_n);
      parts[0] = {out_head, h};
      parts[1] = {const_cast<unsigned char*>(out), out_n};
      send_all(fd, parts, 2);
      ::shutdown(fd, SHUT_WR);
      if (opcode == 0x1) {
        while (in.want(in.end - in.begin + 1)) in.begin = in.end;  // until the peer's close ends it
      }
      break;
    } else if (answer_mode) {
      if ((first & 0x80) == 0) continue;  // the answer follows the message's last frame
      out_first = 0x81;
      out = reinterpret_cast<const unsigned char*>(nuvro::bench::kListenAnswer.data());
      out_n = nuvro::bench::kListenAnswer.size();
    }
    const std::size_t h = head_for(out_head, out_first, out_n);
    parts[0] = {out_head, h};
    parts[1] = {const_cast<unsigned char*>(out), out_n};
    if (!send_all(fd, parts, 2)) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  answer_mode = argc > 1 && std::string_view(argv[1]) == "answer";
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 128) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("blocking_ws");
    return 1;
  }
  std::thread([ls] {
    for (;;) {
      const int fd = ::accept(ls, nullptr, nullptr);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread(serve, fd).detach();
    }
  }).detach();
  std::printf("PORT %u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
