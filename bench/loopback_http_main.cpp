// The loopback HTTP server as a process of its own, for the client benchmarks: answers POST and
// GET /bench with 1 KiB of JSON, prints "PORT <n>" and serves until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/support/loopback/http_server.hpp"

int main() {
  using nuvro::test_support::LoopbackHttp;
  using nuvro::test_support::Reply;
  LoopbackHttp srv(LoopbackHttp::Tls::None, true, 1);
  srv.set_recording(false);
  std::string json = "{\"text\":\"";
  json += std::string(1024 - 11, 'a');
  json += "\"}";
  srv.route("/bench", Reply{.headers = {{"Content-Type", "application/json"}}, .body = json});
  std::printf("PORT %u\n", static_cast<unsigned>(srv.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
