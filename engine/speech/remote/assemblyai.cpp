/*
 * Runs batch transcription against the AssemblyAI REST service and provides the engine object that
 * also opens live streams. make_assemblyai builds the HTTP client and a runner whose
 * configuration, client and endpoint URLs sit in one immutable shared state. A batch call moves to
 * the I/O thread, uploads the audio, creates a transcript from the returned URL, then polls until
 * a final status or the time limit. The finished answer is mapped to the engine's own Transcript.
 * Expected failures at any step come back as an SttError value that ends the call.
 */
#include "engine/speech/remote/assemblyai.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "engine/net/io_thread.hpp"
#include "engine/net/url.hpp"
#include "engine/rt/time.hpp"
#include "engine/speech/remote/audio_body.hpp"
#include "engine/speech/remote/assemblyai_stream.hpp"

namespace nuvro::speech::assemblyai {

namespace asio = boost::asio;

// Built once, on the first call, and shared by reference afterwards; C++ makes the initialization
// of a local static thread-safe.
const Capabilities& assemblyai_capabilities() {
  static const Capabilities caps = [] {
    using K = AudioFormat::Kind;
    Capabilities c;
    c.batch = true;
    c.streaming_push = true;
    c.realtime_microphone = true;
    c.diarization = DiarizationSupport::NamedSpeakers;
    c.word_timestamps = true;
    c.utterance_timestamps = true;
    c.language_detection = true;
    c.languages = LanguageSupport::subset({"en", "en-US", "en-AU", "en-GB", "es", "fr", "de", "it", "pt",
                                           "nl", "ja", "zh", "ko", "hi", "uk", "ru", "tr", "fi", "pl",
                                           "no", "sv", "da", "id", "ms", "vi", "th"});
    c.punctuation = true;
    c.profanity_filter = true;
    c.max_concurrent_streams = 32;
    c.requires_network = true;
    c.supported_audio_formats = {AudioFormat::of(K::Wav), AudioFormat::of(K::Mp3),  AudioFormat::of(K::Flac),
                                 AudioFormat::of(K::Mp4), AudioFormat::of(K::Webm), AudioFormat::of(K::Ogg)};
    c.min_chunk_ms = 50;
    c.partial_results = true;
    c.redaction = true;
    c.vad_endpointing = true;
    c.custom_vocabulary = true;
    c.cost_per_audio_min_usd = 0.0062f;
    return c;
  }();
  return caps;
}

// Maps a speaker label to a small number by its first character, ignoring ASCII case: "A" and "a"
// give 0, "B" gives 1. An empty label or a character below "A", such as a digit, also gives 0, so
// different labels can share an id. Results above 255 are capped to fit the byte.
std::uint8_t speaker_id(std::string_view label) {
  if (label.empty()) return 0;
  // The first character's code point; labels are UTF-8.
  const auto b = static_cast<unsigned char>(label[0]);
  std::uint32_t cp = b;
  if (b >= 0xC0) {
    const int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    // Keeps the payload bits of the lead byte, and the loop adds six from each following byte. For
    // "é", bytes C3 A9, this is 3, then 3 * 64 + 41 = 233, so the id is 233 - 65 = 168. The size
    // check stops a label cut in mid-character from being read past its end.
    cp = b & (0x3F >> extra);
    for (int i = 1; i <= extra && static_cast<std::size_t>(i) < label.size(); ++i)
      cp = (cp << 6) | (static_cast<unsigned char>(label[static_cast<std::size_t>(i)]) & 0x3F);
  }
  if (cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
  if (cp < 'A') return 0;
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(cp - 'A', 255));
}

std::string encoded_segment(std::string_view id) { return net::encode_path_segment(id); }

// Delay after poll number n, counted from 0: 250, 500, 1000, 2000, 4000, then 5000 ms for good.
// The loop stops once w reaches 5000, so a large n neither overflows nor costs time.
std::uint64_t poll_wait_ms(std::uint32_t n) {
  std::uint64_t w = 250;
  for (std::uint32_t i = 0; i < n && w < 5000; ++i) w *= 2;
  return std::min<std::uint64_t>(w, 5000);
}

// Per-call options win over the configuration for model and language. Speaker labels are on if
// either side asks for them, so a call cannot switch off what the configuration turned on.
TranscriptRequest transcript_request(const AssemblyAiConfig& config, const TranscribeOptions& options,
                                     std::string audio_url) {
  TranscriptRequest r;
  r.audio_url = std::move(audio_url);
  r.speech_model = options.model ? *options.model : config.speech_model;
  r.language_code = options.language ? options.language : config.language;
  r.speaker_labels = options.diarize || config.speaker_labels;
  r.punctuate = options.punctuation;
  r.format_text = true;
  return r;
}

namespace {

// Takes the word by non-const reference because its text is moved out, so each source word can be
// converted only once.
Word word_of(AssemblyWord& w) { return Word{std::move(w.text), w.start, w.end, w.confidence}; }

}  // namespace

// Utterances, when present, become the segments and the top-level words are ignored, even if the
// utterance list is empty. Otherwise the words form a single segment, and with neither there are
// no segments. A missing text or duration becomes an empty string or 0.
Transcript completed_transcript(TranscriptResult result) {
  Transcript t;
  t.backend = BackendKind{BackendKind::Kind::AssemblyAi};
  t.text = result.text ? std::move(*result.text) : std::string();
  t.language = std::move(result.language_code);
  t.model_id = std::move(result.speech_model);
  t.duration_secs = result.audio_duration.value_or(0.0f);
  if (result.utterances) {
    for (Utterance& u : *result.utterances) {
      Segment s;
      s.text = std::move(u.text);
      s.start_ms = u.start;
      s.end_ms = u.end;
      s.confidence = u.confidence;
      if (u.words)
        for (AssemblyWord& w : *u.words) s.words.push_back(word_of(w));
      // Braced initializers are evaluated left to right, so the id is computed before the label is
      // moved away.
      if (u.speaker) s.speaker = Speaker{speaker_id(*u.speaker), std::move(*u.speaker)};
      t.segments.push_back(std::move(s));
    }
  } else if (result.words) {
    Segment s;
    // Copied, not moved, because the transcript keeps the same text. The segment spans from the
    // first word's start to the last word's end, or 0 to 0 when the list is empty.
    s.text = t.text;
    if (!result.words->empty()) {
      s.start_ms = result.words->front().start;
      s.end_ms = result.words->back().end;
    }
    for (AssemblyWord& w : *result.words) s.words.push_back(word_of(w));
    t.segments.push_back(std::move(s));
  }
  return t;
}

namespace {

// Everything needed to send one request, held through a shared pointer to const so that repeated
// attempts and polls can reuse it unchanged.
struct Call {
  net::HttpClient client;
  std::string method;
  std::string url;
  net::Headers headers;
  std::shared_ptr<const std::string> body;
  std::string label;  // "assembly upload", ...
};

// One request; a 2xx body comes back as text for its reader.
asio::awaitable<SttResult<std::string>> exchange(std::shared_ptr<const Call> call) {
  net::HttpRequest req;
  req.method = call->method;
  req.url = call->url;
  req.headers = call->headers;
  // The body is copied into the request, so the Call still has it for another attempt.
  if (call->body) req.body = *call->body;
  auto sent = call->client.send(std::move(req));
  auto resp = co_await std::move(sent);
  if (!resp) co_return stt_fail(SttError::transport(call->label + ": " + resp.error().text));
  const std::uint16_t status = resp->status();
  if (status >= 200 && status <= 299) {
    auto read = resp->bytes();
    auto body = co_await std::move(read);
    if (!body) co_return stt_fail(SttError::transport(call->label + " parse: " + body.error().text));
    co_return std::move(*body);
  }
  // The error body is read for its text, and if that read fails too, the status is reported with
  // an empty text.
  auto read = resp->text();
  auto text = co_await std::move(read);
  co_return stt_fail(remote::status_error(status, std::nullopt, text ? std::move(*text) : std::string()));
}

// Turns a JSON reading failure into a transport error that names the call, such as "assembly
// create parse: ...".
template <class T>
SttResult<T> parsed(std::expected<T, JsonError> r, const std::string& label) {
  if (!r) return stt_fail(SttError::transport(label + " parse: " + r.error().text()));
  return std::move(*r);
}

// Reading the answer is part of the attempt, so with_retry also sees a reply that does not parse
// as a failed attempt.
asio::awaitable<SttResult<UploadResponse>> upload_attempt(std::shared_ptr<const Call> call) {
  auto go = exchange(call);
  auto body = co_await std::move(go);
  if (!body) co_return stt_fail(std::move(body.error()));
  co_return parsed(parse_upload_response(*body), call->label);
}

SttResult<std::string> key_text(const net::ApiKey& key) {
  auto k = remote::resolve_key(key);
  if (!k) return stt_fail(std::move(k.error()));
  return std::string(k->expose());
}

// What every call of one engine shares; the endpoint URLs are joined once.
struct RunnerState {
  AssemblyAiConfig config;
  net::HttpClient client;
  SttResult<std::string> upload_url;
  SttResult<std::string> create_url;
  SttResult<std::string> poll_base;

  // Members are initialized in the order they are declared, so config must stay ahead of the URLs
  // that read its rest_base. A failed join does not fail construction; it is stored and returned
  // when a transcription reaches that endpoint.
  RunnerState(AssemblyAiConfig c, net::HttpClient h)
      : config(std::move(c)),
        client(std::move(h)),
        upload_url(remote::join_endpoint(config.rest_base, "upload")),
        create_url(remote::join_endpoint(config.rest_base, "transcript")),
        poll_base(remote::join_endpoint(config.rest_base, "transcript/")) {}
};

class AssemblyAiRunner final : public SpeechToText {
 public:
  AssemblyAiRunner(AssemblyAiConfig config, net::HttpClient client)
      : state_(std::make_shared<const RunnerState>(std::move(config), std::move(client))) {}

  const Capabilities& capabilities() const override { return assemblyai_capabilities(); }
  BackendKind backend_kind() const override { return BackendKind{BackendKind::Kind::AssemblyAi}; }
  TransportKind transport_kind() const override { return TransportKind::Hybrid; }

  asio::awaitable<SttResult<Transcript>> transcribe(AudioInput input, TranscribeOptions options) const override {
    // run is static and receives the shared state by value, so a transcription under way does not
    // depend on the runner staying alive.
    return net::on_io_thread(run(state_, std::move(input), std::move(options)));
  }
  asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_stream(StreamOptions options) const override {
    return open_assemblyai_stream(state_->config, std::move(options));
  }

 private:
  static asio::awaitable<SttResult<Transcript>> run(std::shared_ptr<const RunnerState> state, AudioInput input,
                                                    TranscribeOptions options) {
    const AssemblyAiConfig& config = state->config;
    const net::HttpClient& client = state->client;
    std::string audio;
    if (auto* f = std::get_if<AudioInput::File>(&input.value)) {
      auto read = remote::read_file_off_loop(f->path, config.limits.max_file_bytes);
      auto bytes = co_await std::move(read);
      if (!bytes) co_return stt_fail(std::move(bytes.error()));
      audio = remote::body_of(*bytes);
    } else if (auto* b = std::get_if<AudioInput::Bytes>(&input.value)) {
      // Null data leaves the audio empty, and the upload then goes out with an empty body. The
      // format stored with the bytes is not consulted.
      if (b->data) audio = remote::body_of(*b->data);
    } else {
      // Decoded samples are refused before a key is resolved or a request is sent.
      co_return stt_fail(SttError::unsupported_format(
          "PCM input requires WAV-encoding via stt-audio::wav before assembly batch"));
    }

    auto key = key_text(config.api_key);
    if (!key) co_return stt_fail(std::move(key.error()));
    const auto& upload_url = state->upload_url;
    if (!upload_url) co_return stt_fail(upload_url.error());
    auto upload = std::make_shared<const Call>(
        Call{client, "POST", *upload_url,
             net::Headers{{"authorization", *key}, {"content-type", "application/octet-stream"}},
             std::make_shared<const std::string>(std::move(audio)), "assembly upload"});
    // The lambda holds the Call by shared pointer, so each attempt sends the same request. Only
    // the upload is retried; a failed create or poll ends the transcription.
    auto retried = remote::with_retry(config.retry, [upload] { return upload_attempt(upload); });
    auto uploaded = co_await std::move(retried);
    if (!uploaded) co_return stt_fail(std::move(uploaded.error()));

    // Resolved afresh after the upload, which may have taken several attempts. The polls reuse
    // this second key.
    key = key_text(config.api_key);
    if (!key) co_return stt_fail(std::move(key.error()));
    const auto& create_url = state->create_url;
    if (!create_url) co_return stt_fail(create_url.error());
    auto body = write_transcript_request(transcript_request(config, options, std::move(uploaded->upload_url)));
    auto create = std::make_shared<const Call>(
        Call{client, "POST", *create_url,
             net::Headers{{"authorization", *key}, {"content-type", "application/json"}},
             std::make_shared<const std::string>(std::move(body)), "assembly create"});
    auto created_op = exchange(create);
    auto created = co_await std::move(created_op);
    if (!created) co_return stt_fail(std::move(created.error()));
    auto stub = parsed(parse_transcript_stub(*created), create->label);
    if (!stub) co_return stt_fail(std::move(stub.error()));

    // The encoded id goes after the joined base: reference resolution would read "%2E%2E" as a
    // dot segment again.
    if (!state->poll_base) co_return stt_fail(state->poll_base.error());
    auto poll = std::make_shared<const Call>(
        Call{client, "GET", *state->poll_base + encoded_segment(stub->id), net::Headers{{"authorization", *key}}, nullptr, "assembly poll"});
    const auto started = std::chrono::steady_clock::now();
    // Without a configured limit, only a final status, an unknown one or a failed request ends
    // this loop.
    for (std::uint32_t n = 0;; ++n) {
      auto polled_op = exchange(poll);
      auto polled = co_await std::move(polled_op);
      if (!polled) co_return stt_fail(std::move(polled.error()));
      auto result = parsed(parse_transcript_result(*polled), poll->label);
      if (!result) co_return stt_fail(std::move(result.error()));
      if (result->status == "completed") co_return completed_transcript(std::move(*result));
      // The poll itself was answered with a 2xx status, so the rejection carries 0 in place of an
      // HTTP error code.
      if (result->status == "error")
        co_return stt_fail(SttError::backend_rejected(0, failed_transcript_text(result->error)));
      if (result->status != "queued" && result->status != "processing")
        co_return stt_fail(SttError::internal("assembly: unknown transcript status " + result->status));
      std::uint64_t wait = poll_wait_ms(n);
      if (config.poll_timeout_secs) {
        using std::chrono::milliseconds;
        // The cap of 2^40 seconds keeps the conversion to milliseconds within 64 bits when a huge
        // limit is configured.
        const auto limit = std::chrono::seconds(std::min<std::uint64_t>(*config.poll_timeout_secs, 1ULL << 40));
        const auto spent = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
        // Checked only after an answer that is not final, so at least one poll is made even with a
        // limit of 0.
        if (spent >= limit)
          co_return stt_fail(SttError::transport(
              fmt::format("assembly poll: no final status within {} s", *config.poll_timeout_secs)));
        // Shortens the last wait to the time left: with a 10 s limit, 9 s spent and a 4000 ms
        // delay, it sleeps 1000 ms and polls once more. The difference is positive here because
        // the check above has already returned otherwise.
        wait = std::min<std::uint64_t>(wait, static_cast<std::uint64_t>((limit - spent).count()));
      }
      auto nap = rt::sleep(std::chrono::milliseconds(static_cast<std::int64_t>(wait)));
      co_await std::move(nap);
    }
  }

  std::shared_ptr<const RunnerState> state_;
};

}  // namespace

SttResult<SpeechToTextHandle> make_assemblyai(AssemblyAiConfig config, std::string roots_pem) {
  // Roots set for the WebSocket side are kept, and empty ones take the shared text. This copy must
  // come before roots_pem is moved into the HTTP client below.
  if (config.ws_options.roots_pem.empty()) config.ws_options.roots_pem = roots_pem;
  auto client = remote::build_http_client(config.http, std::move(roots_pem));
  if (!client) return stt_fail(std::move(client.error()));
  return std::make_shared<const AssemblyAiRunner>(std::move(config), std::move(*client));
}

}  // namespace nuvro::speech::assemblyai
