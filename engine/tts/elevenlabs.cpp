/*
 * Turns synthesis requests into HTTP posts to ElevenLabs and the answers into audio, either whole
 * or as a stream. Unsupported kinds of request or voice are refused first, then the address and
 * the key are worked out, so those failures come before anything is sent. Whole speech goes out
 * under the configured retry policy, while sound effects and streams are sent once. Answers
 * outside 2xx share one path to a speech error, and connection failures become transport errors
 * labelled with the kind of request.
 */
#include "engine/tts/elevenlabs.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/net/url.hpp"
#include "engine/tts/capabilities.hpp"
#include "engine/tts/rest.hpp"

namespace nuvro::tts {

namespace asio = boost::asio;

SttResult<std::shared_ptr<ElevenLabsRunner>> ElevenLabsRunner::create(ElevenLabsConfig config,
                                                                      std::string roots_pem) {
  // The client is built once and kept by the runner for its later requests. If it cannot be built,
  // for instance from the given roots, no runner is made.
  auto client = speech::remote::build_http_client(config.timeouts, std::move(roots_pem));
  if (!client) return stt_fail(client.error());
  return std::make_shared<ElevenLabsRunner>(std::move(config), std::move(*client));
}

const Capabilities& ElevenLabsRunner::capabilities() const { return elevenlabs_capabilities(); }

namespace {

// Reported in the output as the model used; the sound effect body itself names no model.
constexpr std::string_view kSfxModel = "eleven_sound_effects";

// The error texts of one kind of request.
struct Labels {
  std::string_view post;
  std::string_view body;
  // Passed on to the classifier of rejected answers. It is set for whole speech alone, the one
  // kind of request that is sent again under the retry policy.
  bool read_retry_after;
};
constexpr Labels kSpeechLabels{"11labs POST: ", "11labs body: ", true};
constexpr Labels kSfxLabels{"11labs sfx: ", "11labs sfx body: ", false};
// The body label is empty because the streaming path does not read the body through fetch; read
// errors there get the prefix handed to start_stream.
constexpr Labels kStreamLabels{"11labs stream POST: ", "", false};

// Refuses the three voice kinds that need another endpoint or are not offered, so library_id is
// asked only for what remains. The result is a pointer rather than a copy, and callers dereference
// it, so the request must stay alive while it is used.
SttResult<const std::string*> library_voice(const VoiceRef& voice) {
  if (std::holds_alternative<VoiceRef::Described>(voice.value)) {
    return stt_fail(SttError::unsupported("voicegen_from_text (use the /v1/voices/create endpoint instead)"));
  }
  if (std::holds_alternative<VoiceRef::Cloned>(voice.value)) {
    return stt_fail(
        SttError::unsupported("voice_cloning (use the /v1/voices/add endpoint to create a clone first)"));
  }
  if (std::holds_alternative<VoiceRef::Custom>(voice.value)) return stt_fail(SttError::unsupported("custom_voice"));
  return voice.library_id();
}

// "text-to-speech/" and the voice id under the base. The id goes in encoded after the join, as
// one segment: reference resolution would turn "../" or "%2E%2E" back into a step up, and "?"
// or "#" would start a query of the model's choosing.
SttResult<std::string> speech_url(const ElevenLabsConfig& config, std::string_view voice_id, bool stream) {
  auto url = speech::remote::join_endpoint(config.rest_base, "text-to-speech/");
  if (!url) return stt_fail(std::move(url.error()));
  url->append(net::encode_path_segment(voice_id));
  // Added after the encoding so that its slash remains a separator: the id "abc" gives a path
  // ending in "text-to-speech/abc/stream".
  if (stream) url->append("/stream");
  return std::move(*url);
}

std::string speech_body(const SynthesisRequest::Speech& speech, const std::string& model) {
  const auto& o = speech.options;
  JsonOrdered body = JsonOrdered::object();
  body["text"] = speech.text;
  body["model_id"] = model;
  // The settings are fixed; what the request asks only decides whether they go.
  if (o.style || o.pitch || o.rate) {
    JsonOrdered settings = JsonOrdered::object();
    settings["stability"] = rest::f32_number(0.5F);
    settings["similarity_boost"] = rest::f32_number(0.75F);
    // A request that sets only a rate sends stability 0.5 and similarity_boost 0.75 without this
    // member; one that sets a style sends all three.
    if (o.style) settings["style"] = rest::f32_number(0.5F);
    body["voice_settings"] = std::move(settings);
  }
  return json_dump(body);
}

std::string sfx_body(const SynthesisRequest::SoundEffect& sfx) {
  JsonOrdered body = JsonOrdered::object();
  body["text"] = sfx.prompt;
  // Left out when the request names no duration, rather than sent as zero or null.
  if (sfx.duration_secs) body["duration_seconds"] = rest::f32_number(*sfx.duration_secs);
  const auto& extra = sfx.options.extra;
  if (extra && extra->is_object()) {
    const auto it = extra->find("prompt_influence");
    // Anything but a number is ignored without an error, as is an `extra` that is not an object.
    // Whole numbers are accepted too, since they are read as a double and then narrowed to float.
    if (it != extra->end() && it->is_number()) {
      body["prompt_influence"] = rest::f32_number(static_cast<float>(it->get<double>()));
    }
  }
  return json_dump(body);
}

// The query stays apart from the address, as pairs for the client to add. No request limit is
// chosen here; the streaming caller sets its own on the result.
net::HttpRequest post(std::string url, net::QueryPairs query, std::string key, std::string body) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.query = std::move(query);
  r.headers.emplace_back("xi-api-key", std::move(key));
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// An answer outside 2xx as a speech error; an Auth answer's body is read (capped by the
// client) and dropped, so the connection can serve again.
asio::awaitable<SttError> rejected(net::HttpResponse response, bool read_retry_after) {
  // Read first, because the response is moved into the classifier below.
  const auto status = response.status();
  if (status == 401 || status == 403) {
    // The outcome of this read is ignored as well: a body that fails to arrive does not replace
    // the error made from the answer.
    auto draining = response.bytes();
    (void)co_await std::move(draining);
  }
  auto classifying = rest::classify_response(std::move(response), read_retry_after);
  SttError e = co_await std::move(classifying);
  co_return e;
}

// Sends once and reads a 2xx body whole.
asio::awaitable<SttResult<std::string>> fetch(net::HttpClient client, net::HttpRequest request, Labels labels) {
  // Client, request and labels are all taken by value, so they live in the coroutine and do not
  // depend on the caller's variables. A send failure with the text "timed out" comes back for
  // speech as "11labs POST: timed out".
  auto sending = client.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return stt_fail(SttError::transport(std::string(labels.post) + sent.error().text));
  net::HttpResponse response = std::move(*sent);
  const auto status = response.status();
  // Everything else, 3xx answers that reach this point included, is treated as a rejection.
  if (status >= 200 && status <= 299) {
    auto reading = response.bytes();
    auto body = co_await std::move(reading);
    // The answer was a success but its body broke off, so this is a transport error too, under the
    // label for bodies; the part already received is dropped.
    if (!body) co_return stt_fail(SttError::transport(std::string(labels.body) + body.error().text));
    co_return std::move(*body);
  }
  auto classifying = rejected(std::move(response), labels.read_retry_after);
  SttError e = co_await std::move(classifying);
  co_return stt_fail(std::move(e));
}

SharedBytes shared(const std::string& body) {
  return std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end());
}

}  // namespace

asio::awaitable<SttResult<AudioOutput>> ElevenLabsRunner::synthesize(SynthesisRequest request) const {
  if (std::holds_alternative<SynthesisRequest::Dialogue>(request.value)) {
    co_return stt_fail(SttError::unsupported("dialogue_multispeaker"));
  }
  // Counted from the request as given, before either branch, and reported in the output on
  // success.
  const std::uint32_t characters = request.character_count();
  if (auto* sfx = std::get_if<SynthesisRequest::SoundEffect>(&request.value)) {
    auto url = speech::remote::join_endpoint(config_.rest_base, "sound-generation");
    if (!url) co_return stt_fail(std::move(url.error()));
    auto key = elevenlabs::resolve_key(config_.api_key);
    if (!key) co_return stt_fail(key.error());
    // Sent once, outside the retry policy that speech uses below.
    auto fetching = fetch(client_, post(std::move(*url), {}, std::move(*key), sfx_body(*sfx)), kSfxLabels);
    auto body = co_await std::move(fetching);
    if (!body) co_return stt_fail(body.error());
    AudioOutput out;
    out.format = AudioFormat::of(AudioFormat::Kind::Mp3);
    out.container_bytes = shared(*body);
    // This is the length that was asked for, not one measured from the audio; it is 0 when the
    // request left the length open.
    out.duration_secs = sfx->duration_secs.value_or(0.0F);
    out.characters_processed = characters;
    out.model_id = std::string(kSfxModel);
    out.backend = backend_kind();
    co_return out;
  }

  const auto& speech = std::get<SynthesisRequest::Speech>(request.value);
  auto voice = library_voice(speech.voice);
  if (!voice) co_return stt_fail(voice.error());
  // The request's own model wins over the configured one. The reference points into the request or
  // the configuration, both of which outlive its use here.
  const std::string& model = speech.options.model ? *speech.options.model : config_.model;
  auto url = speech_url(config_, **voice, false);
  if (!url) co_return stt_fail(url.error());
  auto key = elevenlabs::resolve_key(config_.api_key);
  if (!key) co_return stt_fail(key.error());
  // Each attempt sends its own copy of the request.
  auto op = [client = client_,
             req = post(std::move(*url), {{"output_format", config_.output_format}}, std::move(*key),
                        speech_body(speech, model))]() { return fetch(client, req, kSpeechLabels); };
  // Address, key and body were fixed before the first attempt, so a retry repeats the same request
  // and does not look up the key again.
  auto retrying = speech::remote::with_retry(config_.retry, op);
  auto body = co_await std::move(retrying);
  if (!body) co_return stt_fail(body.error());
  AudioOutput out;
  // Taken from the configured format name that was also sent in the query, not from the answer's
  // headers.
  out.format = elevenlabs::parse_output_format(config_.output_format);
  out.container_bytes = shared(*body);
  out.characters_processed = characters;
  out.model_id = model;
  out.voice_id_used = **voice;
  out.backend = backend_kind();
  co_return out;
}

asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> ElevenLabsRunner::synthesize_stream(
    SynthesisRequest request) const {
  if (std::holds_alternative<SynthesisRequest::Dialogue>(request.value)) {
    co_return stt_fail(SttError::unsupported("dialogue_multispeaker"));
  }
  // Effects are available only through synthesize, which returns them whole.
  if (std::holds_alternative<SynthesisRequest::SoundEffect>(request.value)) {
    co_return stt_fail(SttError::unsupported("sfx streaming"));
  }
  const auto& speech = std::get<SynthesisRequest::Speech>(request.value);
  auto voice = library_voice(speech.voice);
  if (!voice) co_return stt_fail(voice.error());
  const std::string& model = speech.options.model ? *speech.options.model : config_.model;
  auto url = speech_url(config_, **voice, true);
  if (!url) co_return stt_fail(url.error());
  auto key = elevenlabs::resolve_key(config_.api_key);
  if (!key) co_return stt_fail(key.error());
  net::HttpRequest http = post(std::move(*url), {{"output_format", config_.output_format}}, std::move(*key),
                               speech_body(speech, model));
  // Only sending and reading count against the request limit: the pump waits for queue room
  // between reads, and a player at playback pace is not cut off.
  http.limit = net::RequestLimit::Active;
  // Sent once, with no retry. Both a failed send and a rejected status are dealt with before a
  // stream exists, so the caller receives an error result and not a stream that breaks on its
  // first read.
  auto sending = client_.send(std::move(http));
  auto sent = co_await std::move(sending);
  if (!sent) co_return stt_fail(SttError::transport(std::string(kStreamLabels.post) + sent.error().text));
  net::HttpResponse response = std::move(*sent);
  const auto status = response.status();
  if (status < 200 || status > 299) {
    auto classifying = rejected(std::move(response), kStreamLabels.read_retry_after);
    SttError e = co_await std::move(classifying);
    co_return stt_fail(std::move(e));
  }
  // The response moves into the stream, which reads the body from here on. The declared format
  // again comes from the configuration.
  auto starting = rest::start_stream(capabilities(), elevenlabs::parse_output_format(config_.output_format),
                                     std::move(response), "elevenlabs stream: ");
  auto stream = co_await std::move(starting);
  co_return stream;
}

}  // namespace nuvro::tts
