#pragma once
// The AssemblyAI engine's recorded-audio half: upload the audio (retried), create a transcript
// job, then poll it until it ends, within an overall limit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/net/api_key.hpp"
#include "engine/net/websocket.hpp"
#include "engine/speech/audio_file.hpp"
#include "engine/speech/engine.hpp"
#include "engine/speech/remote/assemblyai_records.hpp"
#include "engine/speech/remote/http.hpp"
#include "engine/speech/remote/retry.hpp"

namespace nuvro::speech::assemblyai {

struct AssemblyAiConfig {
  remote::HttpSettings http;
  net::ApiKey api_key = net::ApiKey::env("ASSEMBLYAI_API_KEY");
  std::string rest_base = "https://api.assemblyai.com/v2/";
  std::string ws_base = "wss://streaming.assemblyai.com/v3/ws";
  std::string speech_model = "universal";
  std::optional<std::string> language;
  remote::RetryPolicy retry;
  // The streaming connection: its connect and close time limits (its TLS roots follow the engine's).
  net::WsOptions ws_options;
  bool speaker_labels = false;
  // A job still queued or processing this long after the first poll fails the call; none
  // polls for as long as the job runs.
  std::optional<std::uint64_t> poll_timeout_secs = 3600;
  AudioLimits limits;
};

const Capabilities& assemblyai_capabilities();

// 0 for "A" (or "a", or anything before "A"), the letter's distance from "A" otherwise, at
// most 255.
std::uint8_t speaker_id(std::string_view label);
// The id as one path segment (net::encode_path_segment): "..", "/", "?" and "#" cannot change
// the request's path or query.
std::string encoded_segment(std::string_view id);
// The wait after poll `n` (from 0): 250 ms doubling, at most 5000 ms.
std::uint64_t poll_wait_ms(std::uint32_t n);
TranscriptRequest transcript_request(const AssemblyAiConfig& config, const TranscribeOptions& options,
                                     std::string audio_url);
Transcript completed_transcript(TranscriptResult result);

SttResult<SpeechToTextHandle> make_assemblyai(AssemblyAiConfig config, std::string roots_pem = {});

}  // namespace nuvro::speech::assemblyai
