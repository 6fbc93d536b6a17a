/*
 * Sends recorded audio to the "listen" endpoint in one POST and turns the JSON answer into a
 * Transcript. make_deepgram builds the HTTP client and stores it with the config in a runner. Each
 * transcription then prepares the URL, audio and key header once, freezes them in a shared Call
 * and lets the retry loop run one attempt per try. A 2xx body goes through parse_listen_response
 * and listen_transcript; other outcomes come back as an SttError. The runner's methods are const
 * and the batch coroutine works on its own copies, so calls share no changing state here.
 */
#include "engine/speech/remote/deepgram.hpp"

#include <memory>
#include <utility>

#include "engine/net/io_thread.hpp"
#include "engine/speech/millis.hpp"
#include "engine/speech/remote/audio_body.hpp"
#include "engine/speech/remote/deepgram_stream.hpp"

namespace nuvro::speech::deepgram {

namespace asio = boost::asio;
using remote::HttpSettings;

// A key that cannot be resolved is handed back as the error, which stops the caller before it
// sends a request.
SttResult<std::string> deepgram_auth_header(const DeepgramConfig& config) {
  auto key = remote::resolve_key(config.api_key);
  if (!key) return stt_fail(std::move(key.error()));
  std::string value = "Token ";
  value += key->expose();
  return value;  // `key` wipes itself here
}

const Capabilities& deepgram_capabilities() {
  // Built once on the first call, which C++ makes thread-safe for a local static; the returned
  // reference stays valid until the program exits.
  static const Capabilities caps = [] {
    using K = AudioFormat::Kind;
    Capabilities c;
    c.batch = true;
    c.streaming_push = true;
    c.realtime_microphone = true;
    c.diarization = DiarizationSupport::SpeakerCount;
    c.word_timestamps = true;
    c.utterance_timestamps = true;
    c.language_detection = true;
    c.languages = LanguageSupport::subset({"en", "en-US", "en-GB", "en-AU", "en-NZ", "en-IN", "es", "es-419", "fr",
                                           "fr-CA", "de", "it", "pt", "pt-BR", "pt-PT", "nl", "ru", "tr", "pl", "uk",
                                           "sv", "no", "da", "fi", "ja", "zh", "zh-CN", "zh-TW", "ko", "hi", "id",
                                           "th", "vi", "ms"});
    c.punctuation = true;
    c.profanity_filter = true;
    c.max_concurrent_streams = 100;
    c.requires_network = true;
    c.supported_audio_formats = {AudioFormat::of(K::Wav),  AudioFormat::of(K::Mp3),  AudioFormat::of(K::Flac),
                                 AudioFormat::of(K::Ogg),  AudioFormat::of(K::Opus), AudioFormat::mulaw(8000)};
    c.min_chunk_ms = 20;
    c.partial_results = true;
    c.redaction = true;
    c.vad_endpointing = true;
    c.custom_vocabulary = true;
    c.cost_per_audio_min_usd = 0.0043f;
    return c;
  }();
  return caps;
}

std::string_view content_type_for_format(const AudioFormat& format) { return remote::audio_mime_type(format); }

std::string_view content_type_for_path(std::string_view path) {
  // The directory part goes first so that a dot in it is not taken for an extension: "v1.2/call"
  // gives the name "call" and falls back to audio/wav, while "v1.2/Call.MP3" gives "mp3" and so
  // audio/mpeg.
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return "audio/wav";
  // A name ending in a dot gives an empty extension, which matches nothing below and ends as
  // audio/wav.
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "flac") return "audio/flac";
  if (ext == "opus") return "audio/opus";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "ogg") return "audio/ogg";
  return "audio/wav";
}

net::QueryPairs listen_query_start(const DeepgramConfig& config, const std::optional<std::string>& model,
                                   const std::optional<std::string>& language) {
  net::QueryPairs q;
  q.emplace_back("model", model ? *model : config.model);
  // Both sides are const lvalues of the same type, so this binds a reference and copies nothing.
  // The test is whether a value is set, not whether the string has text.
  const auto& lang = language ? language : config.language;
  if (lang) {
    q.emplace_back("language", *lang);
  } else {
    q.emplace_back("detect_language", "true");
  }
  return q;
}

// Flags are added only when set. With the default config and the options off, the pairs are
// model=nova-3, detect_language=true, smart_format=true and utterances=true.
net::QueryPairs listen_query(const DeepgramConfig& config, const TranscribeOptions& options) {
  net::QueryPairs q = listen_query_start(config, options.model, options.language);
  if (config.tier) q.emplace_back("tier", *config.tier);
  if (options.diarize) q.emplace_back("diarize", "true");
  if (options.punctuation) q.emplace_back("punctuate", "true");
  if (options.profanity_filter) q.emplace_back("profanity_filter", "true");
  q.emplace_back("smart_format", "true");
  // listen_transcript builds its segments from the utterances alone, so without this pair a
  // transcript would have text but no segments.
  q.emplace_back("utterances", "true");
  return q;
}

// Takes the response by value so its strings can be moved out. Only the first channel and its
// first alternative supply the language and the full text.
Transcript listen_transcript(ListenResponse response, const DeepgramConfig& config, const TranscribeOptions& options) {
  Transcript t;
  t.backend = BackendKind{BackendKind::Kind::Deepgram};
  t.model_id = options.model ? *options.model : config.model;
  if (response.metadata && response.metadata->duration) t.duration_secs = *response.metadata->duration;
  // An answer without results is not a failure: the caller gets a transcript with no text or
  // segments.
  if (!response.results) return t;
  ListenResults& res = *response.results;
  if (!res.channels.empty()) {
    Channel& first = res.channels.front();
    t.language = std::move(first.detected_language);
    if (!first.alternatives.empty()) t.text = std::move(first.alternatives.front().transcript);
  }
  if (!res.utterances) return t;
  t.segments.reserve(res.utterances->size());
  for (Utterance& u : *res.utterances) {
    Segment s;
    s.text = std::move(u.transcript);
    s.start_ms = secs_to_ms(u.start);
    s.end_ms = secs_to_ms(u.end);
    s.words.reserve(u.words.size());
    // The punctuated form wins over the bare word when the service sent one. The per-word speaker
    // is not carried over; the speaker is set on the whole segment.
    for (DgWord& w : u.words)
      s.words.push_back(Word{w.punctuated_word ? std::move(*w.punctuated_word) : std::move(w.word),
                             secs_to_ms(w.start), secs_to_ms(w.end), w.confidence});
    if (u.speaker) s.speaker = Speaker{*u.speaker, std::nullopt};
    s.confidence = u.confidence;
    t.segments.push_back(std::move(s));
  }
  return t;
}

namespace {

// What all tries of one transcription share. It is held as const, so a retry sends the same URL,
// headers and audio as the first try.
struct Call {
  net::HttpClient client;
  std::string url;
  net::Headers headers;
  std::shared_ptr<const std::string> body;
};

// One try. The shared_ptr is taken by value so that the Call lives in the coroutine frame across
// each suspension. The request is built anew here because send consumes it.
asio::awaitable<SttResult<ListenResponse>> attempt(std::shared_ptr<const Call> call) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = call->url;
  req.headers = call->headers;
  req.body = *call->body;
  auto sent = call->client.send(std::move(req));
  auto resp = co_await std::move(sent);
  if (!resp) co_return stt_fail(SttError::transport("deepgram POST: " + resp.error().text));
  const std::uint16_t status = resp->status();
  if (status >= 200 && status <= 299) {
    auto read = resp->bytes();
    auto body = co_await std::move(read);
    if (!body) co_return stt_fail(SttError::transport("deepgram parse: " + body.error().text));
    auto parsed = parse_listen_response(*body);
    // A 2xx answer that cannot be parsed is reported as a transport error too, with its own
    // "deepgram parse" prefix.
    if (!parsed) co_return stt_fail(SttError::transport("deepgram parse: " + parsed.error().text()));
    co_return std::move(*parsed);
  }
  std::optional<std::uint64_t> wait;
  if (auto h = resp->header("retry-after")) wait = remote::strict_retry_after_ms(*h);
  // If the error body cannot be read, an empty text stands in, so the status and the wait still
  // reach the caller.
  auto read = resp->text();
  auto text = co_await std::move(read);
  co_return stt_fail(remote::status_error(status, wait, text ? std::move(*text) : std::string()));
}

class DeepgramRunner final : public SpeechToText {
 public:
  DeepgramRunner(DeepgramConfig config, net::HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}

  const Capabilities& capabilities() const override { return deepgram_capabilities(); }
  BackendKind backend_kind() const override { return BackendKind{BackendKind::Kind::Deepgram}; }
  TransportKind transport_kind() const override { return TransportKind::Hybrid; }

  asio::awaitable<SttResult<Transcript>> transcribe(AudioInput input, TranscribeOptions options) const override {
    return net::on_io_thread(run(config_, client_, std::move(input), std::move(options)));
  }

  // Streaming is given only the config; client_ serves the batch path alone.
  asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_stream(StreamOptions options) const override {
    return open_deepgram_stream(config_, std::move(options));
  }

 private:
  // Static, with its parameters by value, so the coroutine frame owns all it uses and does not
  // depend on the runner still being there when it resumes.
  static asio::awaitable<SttResult<Transcript>> run(DeepgramConfig config, net::HttpClient client, AudioInput input,
                                                    TranscribeOptions options) {
    // Joined before the audio is touched, so a bad base address fails without reading a file.
    auto url = remote::join_endpoint(config.rest_base, "listen");
    if (!url) co_return stt_fail(std::move(url.error()));
    std::string body;
    std::string_view content_type;
    if (auto* f = std::get_if<AudioInput::File>(&input.value)) {
      auto read = remote::read_file_off_loop(f->path, config.limits.max_file_bytes);
      auto bytes = co_await std::move(read);
      if (!bytes) co_return stt_fail(std::move(bytes.error()));
      body = remote::body_of(*bytes);
      content_type = content_type_for_path(f->path);
    } else if (auto* b = std::get_if<AudioInput::Bytes>(&input.value)) {
      // A null data pointer leaves the body empty, and the request is still made.
      if (b->data) body = remote::body_of(*b->data);
      content_type = content_type_for_format(b->format);
    } else {
      co_return stt_fail(SttError::unsupported_format(
          "PCM input requires WAV-encoding via stt-audio::wav before deepgram batch"));
    }
    auto auth = deepgram_auth_header(config);
    if (!auth) co_return stt_fail(std::move(auth.error()));
    // The body is moved, not copied, into the shared Call; `body` must not be used after this.
    auto shared = std::make_shared<const Call>(
        Call{client, net::append_query(*url, listen_query(config, options)),
             net::Headers{{"Authorization", std::move(*auth)}, {"Content-Type", std::string(content_type)}},
             std::make_shared<const std::string>(std::move(body))});
    // The lambda holds its own reference to the Call and starts a new attempt each time the retry
    // loop calls it.
    auto retried = remote::with_retry(config.retry, [shared] { return attempt(shared); });
    auto response = co_await std::move(retried);
    if (!response) co_return stt_fail(std::move(response.error()));
    co_return listen_transcript(std::move(*response), config, options);
  }

  DeepgramConfig config_;
  net::HttpClient client_;
};

}  // namespace

SttResult<SpeechToTextHandle> make_deepgram(DeepgramConfig config, std::string roots_pem) {
  // Must come before the move below, which may leave roots_pem empty. Roots already set for the
  // WebSocket are kept.
  if (config.ws_options.roots_pem.empty()) config.ws_options.roots_pem = roots_pem;
  auto client = remote::build_http_client(config.http, std::move(roots_pem));
  if (!client) return stt_fail(std::move(client.error()));
  return std::make_shared<const DeepgramRunner>(std::move(config), std::move(*client));
}

}  // namespace nuvro::speech::deepgram
