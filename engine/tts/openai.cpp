/*
 * Checks a synthesis request, resolves it against the configuration into a Call, and posts that as
 * JSON. prepare does all the work that can fail before the network, and both synthesis methods
 * start with it. synthesize then runs attempt under the retry policy and returns the complete
 * body, while synthesize_stream sends once and hands the open response to a stream. Reported
 * formats come from the name that was sent, not from anything in the response.
 */
#include "engine/tts/openai.hpp"

#include <utility>
#include <vector>

#include "engine/net/url.hpp"
#include "engine/tts/capabilities.hpp"
#include "engine/tts/rest.hpp"

namespace nuvro::tts {

namespace asio = boost::asio;

// Only the kind is read, so other details of the format are lost: a request for 16000 Hz pcm sends
// "pcm" and is reported back as 24000 Hz.
std::string_view openai_format_name(const AudioFormat& f) {
  using K = AudioFormat::Kind;
  switch (f.kind) {
    case K::Pcm: return "pcm";
    case K::Wav: return "wav";
    case K::Flac: return "flac";
    case K::Opus: return "opus";
    case K::Aac: return "aac";
    default: return "mp3";
  }
}

AudioFormat openai_parse_response_format(std::string_view name) {
  using K = AudioFormat::Kind;
  if (name == "pcm") return AudioFormat::pcm(24000, 1, SampleFormat::I16);
  if (name == "wav") return AudioFormat::of(K::Wav);
  if (name == "flac") return AudioFormat::of(K::Flac);
  if (name == "opus") return AudioFormat::of(K::Opus);
  if (name == "aac") return AudioFormat::of(K::Aac);
  return AudioFormat::of(K::Mp3);
}

SttResult<std::shared_ptr<OpenAiTtsRunner>> OpenAiTtsRunner::create(OpenAiTtsConfig config, std::string roots_pem) {
  // Reads the timeouts before config is moved into the runner below.
  auto client = speech::remote::build_http_client(config.timeouts, std::move(roots_pem));
  if (!client) return stt_fail(client.error());
  return std::make_shared<OpenAiTtsRunner>(std::move(config), std::move(*client));
}

const Capabilities& OpenAiTtsRunner::capabilities() const { return openai_capabilities(); }

namespace {

// What one request sends, taken from the request and the configuration.
struct Call {
  std::string url;
  // The complete header value, key included, so a Call must be handled like the key itself.
  std::string authorization;
  std::string model;
  std::string input;
  std::string voice;
  std::string format_name;
  // Unset leaves the field out of the body, and the service then applies its own default.
  std::optional<float> speed;
  std::optional<std::string> instructions;
};

// Turns away what this engine does not serve, naming the missing capability. The request kind is
// tested before the voice, because only speech requests are read for a voice here.
SttResult<void> refuse(const SynthesisRequest& request) {
  if (std::holds_alternative<SynthesisRequest::SoundEffect>(request.value)) {
    return stt_fail(SttError::unsupported("sound_effects"));
  }
  if (std::holds_alternative<SynthesisRequest::Dialogue>(request.value)) {
    return stt_fail(SttError::unsupported("dialogue_multispeaker"));
  }
  // std::get throws if another alternative is held, so a new request kind needs its own refusal
  // above this line.
  const auto& voice = std::get<SynthesisRequest::Speech>(request.value).voice.value;
  if (std::holds_alternative<VoiceRef::Described>(voice)) return stt_fail(SttError::unsupported("voicegen_from_text"));
  if (std::holds_alternative<VoiceRef::Cloned>(voice)) return stt_fail(SttError::unsupported("voice_cloning"));
  if (std::holds_alternative<VoiceRef::Custom>(voice)) return stt_fail(SttError::unsupported("custom_voice"));
  return {};
}

// Refusal, then the body fields, the URL and the key, in that order.
SttResult<Call> prepare(const OpenAiTtsConfig& config, SynthesisRequest& request) {
  // Runs first so that an unsupported request is reported as such even when the URL or the key is
  // also bad.
  if (auto refused = refuse(request); !refused) return stt_fail(refused.error());
  auto& speech = std::get<SynthesisRequest::Speech>(request.value);
  const auto& opts = speech.options;
  Call call;
  // Relies on refuse having rejected described, cloned and custom voices. A new voice kind without
  // a library id must be refused there too, or this dereferences null.
  call.voice = *speech.voice.library_id();
  call.model = opts.model ? *opts.model : config.model;
  // A format from the request is mapped to a known name, while the configured one is sent exactly
  // as written.
  call.format_name = opts.format ? std::string(openai_format_name(*opts.format)) : config.response_format;
  // The request wins over the configuration: a rate of 1.5 against a configured 1.0 sends 1.5. If
  // neither is set, speed stays unset.
  call.speed = opts.rate ? opts.rate : config.speed;
  call.instructions = opts.style;
  auto url = speech::remote::join_endpoint(config.base_url, "audio/speech");
  if (!url) return stt_fail(std::move(url.error()));
  call.url = std::move(*url);
  auto auth = rest::bearer_header(config.api_key);
  if (!auth) return stt_fail(auth.error());
  call.authorization = std::move(*auth);
  // Moves the text out of the caller's request, so anything that needs it, such as the character
  // count, must be taken before prepare.
  call.input = std::move(speech.text);
  return call;
}

std::string speech_body(const Call& call) {
  JsonOrdered body = JsonOrdered::object();
  body["model"] = call.model;
  body["input"] = call.input;
  body["voice"] = call.voice;
  body["response_format"] = call.format_name;
  // Optional fields are left out when unset rather than sent as null.
  if (call.speed) body["speed"] = rest::f32_number(*call.speed);
  if (call.instructions) body["instructions"] = *call.instructions;
  return json_dump(body);
}

// Cannot report an error of its own: the URL and the header value were already checked in prepare.
net::HttpRequest build_request(const OpenAiTtsConfig& config, const Call& call) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = call.url;
  r.headers.emplace_back("Authorization", call.authorization);
  r.headers.emplace_back("Content-Type", "application/json");
  if (config.organization) r.headers.emplace_back("OpenAI-Organization", *config.organization);
  r.body = speech_body(call);
  return r;
}

// One try at the request, from sending to the last body byte. The parameters are taken by value
// because the coroutine starts only when awaited and must own what it uses across each suspension.
asio::awaitable<SttResult<std::string>> attempt(net::HttpClient client, net::HttpRequest request) {
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return stt_fail(SttError::transport("openai POST: " + sent.error().text));
  net::HttpResponse response = std::move(*sent);
  const auto status = response.status();
  // Anything outside 200 to 299, redirects included, goes to classify_response and becomes an
  // error.
  if (status >= 200 && status <= 299) {
    auto reading = response.bytes();
    auto body = co_await std::move(reading);
    // A connection lost midway through the body fails the whole attempt, so no partial audio is
    // returned.
    if (!body) co_return stt_fail(SttError::transport("openai read body: " + body.error().text));
    co_return std::move(*body);
  }
  auto classifying = rest::classify_response(std::move(response), true);
  SttError e = co_await std::move(classifying);
  co_return stt_fail(std::move(e));
}

}  // namespace

asio::awaitable<SttResult<AudioOutput>> OpenAiTtsRunner::synthesize(SynthesisRequest request) const {
  // Counted first, because prepare moves the text out of the request.
  const std::uint32_t characters = request.character_count();
  auto call = prepare(config_, request);
  if (!call) co_return stt_fail(call.error());
  // Each attempt sends its own copy of the request.
  auto op = [client = client_, req = build_request(config_, *call)]() { return attempt(client, req); };
  // op is a named local, so it stays alive in this coroutine's frame for as long as the retries
  // run.
  auto retrying = speech::remote::with_retry(config_.retry, op);
  auto body = co_await std::move(retrying);
  if (!body) co_return stt_fail(body.error());
  AudioOutput out;
  out.format = openai_parse_response_format(call->format_name);
  // The encoded file is copied as received; nothing is decoded, so the sample and duration fields
  // are not filled in.
  out.container_bytes = std::make_shared<const std::vector<std::uint8_t>>(body->begin(), body->end());
  out.characters_processed = characters;
  // call is taken apart from here on; format_name was read above, and the body no longer needs any
  // of it.
  out.model_id = std::move(call->model);
  out.voice_id_used = std::move(call->voice);
  out.backend = backend_kind();
  co_return out;
}

asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> OpenAiTtsRunner::synthesize_stream(
    SynthesisRequest request) const {
  auto call = prepare(config_, request);
  if (!call) co_return stt_fail(call.error());
  // The pump waits for queue room between reads; only sending and reading count against the
  // request limit, so a player at playback pace is not cut off.
  net::HttpRequest http = build_request(config_, *call);
  http.limit = net::RequestLimit::Active;
  // Sent once, without with_retry, so a failure here goes straight to the caller.
  auto sending = client_.send(std::move(http));
  auto sent = co_await std::move(sending);
  if (!sent) co_return stt_fail(SttError::transport("openai POST: " + sent.error().text));
  net::HttpResponse response = std::move(*sent);
  const auto status = response.status();
  // The status is checked before a stream exists, so an HTTP error arrives as this call's result
  // and not as a stream item.
  if (status < 200 || status > 299) {
    auto classifying = rest::classify_response(std::move(response), false);
    SttError e = co_await std::move(classifying);
    co_return stt_fail(std::move(e));
  }
  // The response moves into the stream, which reads the rest of the body from it.
  auto starting = rest::start_stream(capabilities(), openai_parse_response_format(call->format_name),
                                     std::move(response), "openai stream: ");
  auto stream = co_await std::move(starting);
  co_return stream;
}

asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> OpenAiTtsRunner::open_realtime(RealtimeOptions) const {
  // Refuses without touching the network or the key.
  co_return stt_fail(SttError::unsupported(std::string(kOpenAiRealtimeRefusal)));
}

}  // namespace nuvro::tts
