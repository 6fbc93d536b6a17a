// The loopback HTTP server as a process of its own, for the client benchmarks: answers POST and
// GET /bench with 1 KiB of JSON, and a transcription job's three requests at once (upload,
// creation, a completed poll under /v2/); prints "PORT <n>" and serves until its standard input
// closes. The first argument, when given, is the number of server threads.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback/http_server.hpp"

namespace {

// A completed transcript of 24 words in two utterances, as a job poll answers it.
std::string completed_transcript() {
  std::string words, utterances, text;
  for (int u = 0; u < 2; ++u) {
    std::string uwords, utext;
    for (int w = 0; w < 12; ++w) {
      const int start = (u * 12 + w) * 400;
      const std::string word = "word" + std::to_string(u * 12 + w);
      const std::string item = "{\"text\":\"" + word + "\",\"start\":" + std::to_string(start) +
                               ",\"end\":" + std::to_string(start + 350) + ",\"confidence\":0.93,\"speaker\":\"" +
                               (u == 0 ? "A" : "B") + "\"}";
      uwords += (w ? "," : "") + item;
      words += (u || w ? "," : "") + item;
      utext += (w ? " " : "") + word;
    }
    utterances += std::string(u ? "," : "") + "{\"text\":\"" + utext + "\",\"start\":" +
                  std::to_string(u * 4800) + ",\"end\":" + std::to_string(u * 4800 + 4750) +
                  ",\"confidence\":0.91,\"speaker\":\"" + (u == 0 ? "A" : "B") + "\",\"words\":[" + uwords + "]}";
    text += (u ? " " : "") + utext;
  }
  return "{\"id\":\"bench-1\",\"status\":\"completed\",\"text\":\"" + text +
         "\",\"language_code\":\"en\",\"speech_model\":\"universal\",\"audio_duration\":9.6,\"words\":[" + words +
         "],\"utterances\":[" + utterances + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  using nuvro::test_support::LoopbackHttp;
  using nuvro::test_support::Reply;
  const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  LoopbackHttp srv(LoopbackHttp::Tls::None, true, static_cast<unsigned>(threads));
  srv.set_recording(false);
  std::string json = "{\"text\":\"";
  json += std::string(1024 - 11, 'a');
  json += "\"}";
  srv.route("/bench", Reply{.headers = {{"Content-Type", "application/json"}}, .body = json});
  const std::vector<std::pair<std::string, std::string>> json_type{{"Content-Type", "application/json"}};
  srv.route("/v2/upload", Reply{.headers = json_type, .body = "{\"upload_url\":\"https://cdn.example/upload/bench-1\"}"});
  srv.route("/v2/transcript", Reply{.headers = json_type, .body = "{\"id\":\"bench-1\",\"status\":\"queued\"}"});
  srv.route("/v2/transcript/bench-1", Reply{.headers = json_type, .body = completed_transcript()});
  std::printf("PORT %u\n", static_cast<unsigned>(srv.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
