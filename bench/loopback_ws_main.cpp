// The loopback WebSocket echo server as a process of its own, for the client benchmarks: echoes
// every message on every connection, prints "PORT <n>" and serves until its standard input closes.
//
//   loopback_ws [tls]     (tls: the test certificates; clients trust tests' CA)
//   loopback_ws answer    (answers each binary message with one listen Results message instead)
#include <cstdio>
#include <iostream>
#include <string>

#include "bench/listen_answer.hpp"
#include "tests/support/loopback/ws_server.hpp"

int main(int argc, char** argv) {
  using nuvro::test_support::LoopbackHttp;
  using nuvro::test_support::LoopbackWs;
  using nuvro::test_support::WsScript;
  using nuvro::test_support::WsStep;
  const std::string mode = argc > 1 ? argv[1] : "";
  LoopbackWs srv(mode == "tls" ? LoopbackHttp::Tls::Good : LoopbackHttp::Tls::None);
  srv.set_recording(false);
  if (mode == "answer") {
    srv.script({WsScript{{WsStep::answer(std::string(nuvro::bench::kListenAnswer))}}});
  } else {
    srv.script({WsScript{{WsStep::echo()}}});
  }
  std::printf("PORT %u\n", static_cast<unsigned>(srv.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
