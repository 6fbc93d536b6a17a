/*
 * Four speech engines that can be built and asked for their capabilities but answer every
 * synthesis, streaming and realtime call with an error. Kokoro and Piper sort a synthesis request
 * by shape and voice first, so the caller learns whether the engine lacks the capability
 * (unsupported) or the pipeline is absent from this build (model_load). MOSS and XTTS give one
 * fixed answer per call without looking at the request. Each constructor logs a warning, so the
 * state of the build shows before the first request. Endpoint::parse and moss_model_variant turn
 * configuration texts into typed values.
 */
#include "engine/tts/local.hpp"

#include <boost/url/parse.hpp>

#include <utility>

#include "engine/base/log.hpp"
#include "engine/tts/capabilities.hpp"

namespace nuvro::tts {

namespace asio = boost::asio;

namespace {

using speech::stt_fail;

// These two helpers return a bare std::unexpected, which converts to an SttResult of any value
// type, so the same helper serves the audio, stream and session calls.
std::unexpected<SttError> model_load(std::string text) { return stt_fail(SttError::model_load(std::move(text))); }
std::unexpected<SttError> refused(std::string capability) { return stt_fail(SttError::unsupported(std::move(capability))); }

// What an on-device engine answers a request: shapes it never serves are refused first; a
// library voice reaches the missing pipeline, named with the voice id as given.
std::unexpected<SttError> on_device_answer(const SynthesisRequest& request, std::string_view engine,
                                           std::string_view after_voice) {
  // These two checks must stay ahead of the std::get below, which throws std::bad_variant_access
  // when the request holds anything but Speech.
  if (std::holds_alternative<SynthesisRequest::Dialogue>(request.value)) return refused("dialogue_multispeaker");
  if (std::holds_alternative<SynthesisRequest::SoundEffect>(request.value)) return refused("sound_effects");
  const VoiceRef& voice = std::get<SynthesisRequest::Speech>(request.value).voice;
  // A non-null id marks a library voice. For Kokoro and the voice v the text reads "...in this
  // revision (voice=v). Rebuild with...": after_voice follows the closing bracket directly, so it
  // has to bring its own full stop and space.
  if (const std::string* id = voice.library_id())
    return model_load(std::string(engine) + ": ORT pipeline not yet wired in this revision (voice=" + *id + ")" +
                      std::string(after_voice));
  // The remaining voice kinds each map to the capability they would need; whatever is neither
  // described nor cloned ends as custom_voice.
  if (std::holds_alternative<VoiceRef::Described>(voice.value)) return refused("voicegen_from_text");
  if (std::holds_alternative<VoiceRef::Cloned>(voice.value)) return refused("voice_cloning");
  return refused("custom_voice");
}


constexpr std::string_view kKokoro = "nuvro-agents-tts-runtime-kokoro";
constexpr std::string_view kPiper = "nuvro-agents-tts-runtime-piper";

}  // namespace

// Checks syntax only: tts/v1 fails for want of a scheme and a text with a #fragment fails too,
// while any well-formed scheme is accepted. On failure the caller gets the parser's message as
// plain text.
std::expected<Endpoint, std::string> Endpoint::parse(std::string_view text) {
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) return std::unexpected(r.error().message());
  // The parse result is a view into the caller's text, so the endpoint takes a copy that can
  // outlive it.
  return Endpoint{std::string(r->buffer())};
}

// Matches the whole name, case-sensitively: delay_8b is found, Delay_8B gives nullopt. Both ttsd
// and tssd select Ttsd, so neither entry is a duplicate to remove.
std::optional<MossModelVariant> moss_model_variant(std::string_view name) {
  static constexpr std::pair<std::string_view, MossModelVariant> kNames[] = {
      {"delay_8b", MossModelVariant::Delay8b},          {"local_1_7b", MossModelVariant::Local1_7b},
      {"ttsd", MossModelVariant::Ttsd},                 {"tssd", MossModelVariant::Ttsd},
      {"voice_generator", MossModelVariant::VoiceGenerator},
      {"sound_effect", MossModelVariant::SoundEffect},  {"realtime", MossModelVariant::Realtime},
  };
  for (const auto& [n, v] : kNames)
    if (n == name) return v;
  return std::nullopt;
}

// ---- Kokoro -----------------------------------------------------------------------------------

KokoroRunner::KokoroRunner(KokoroConfig config) : config_(std::move(config)) {
  // Logged once for each runner built, not for each request.
  log::warn("nuvro_agents_tts_runtime_kokoro::runner",
                     "nuvro-agents-tts-runtime-kokoro: built without `kokoro-ort` feature; synthesize() will return "
                     "ModelLoad errors. Rebuild with --features kokoro-ort to enable on-device inference.");
}

const Capabilities& KokoroRunner::capabilities() const { return kokoro_capabilities(); }

// A dialogue, a sound effect or a voice from outside the library comes back as unsupported; only
// speech with a library voice gets the model_load error with the rebuild advice.
asio::awaitable<SttResult<AudioOutput>> KokoroRunner::synthesize(SynthesisRequest request) const {
  co_return on_device_answer(request, kKokoro, ". Rebuild with --features kokoro-ort once the binding lands.");
}

// The request is not examined, so a dialogue gets model_load here although synthesize would call
// it unsupported.
asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> KokoroRunner::synthesize_stream(SynthesisRequest) const {
  co_return model_load("nuvro-agents-tts-runtime-kokoro: streaming pipeline pending; rebuild with --features "
                       "kokoro-ort once the ORT binding lands.");
}

// Unsupported, where streaming answers model_load: a caller that branches on the error kind sees
// realtime as a capability this engine lacks.
asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> KokoroRunner::open_realtime(RealtimeOptions) const {
  co_return refused("realtime_bidirectional");
}

// ---- Piper ------------------------------------------------------------------------------------

PiperRunner::PiperRunner(PiperConfig config) : config_(std::move(config)) {
  log::warn("nuvro_agents_tts_runtime_piper::runner",
                     "nuvro-agents-tts-runtime-piper: built without `piper-ort` feature; synthesize() will return "
                     "ModelLoad errors. Rebuild with --features piper-ort to enable on-device inference.");
}

const Capabilities& PiperRunner::capabilities() const { return piper_capabilities(); }

// Shares Kokoro's checks and their order through on_device_answer; only the engine name and the
// closing advice differ, so a change to the helper affects both engines.
asio::awaitable<SttResult<AudioOutput>> PiperRunner::synthesize(SynthesisRequest request) const {
  co_return on_device_answer(request, kPiper,
                             ". Track upstream velmo-runtime-ort completion or enable --features piper-ort once the "
                             "binding lands.");
}

// As with Kokoro, every request shape gets this one answer.
asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> PiperRunner::synthesize_stream(SynthesisRequest) const {
  co_return model_load("nuvro-agents-tts-runtime-piper: streaming pipeline pending; rebuild with --features "
                       "piper-ort once the ORT binding lands.");
}

asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> PiperRunner::open_realtime(RealtimeOptions) const {
  co_return refused("realtime_bidirectional");
}

// ---- MOSS -------------------------------------------------------------------------------------

MossRunner::MossRunner(MossConfig config) : config_(std::move(config)) {
  log::warn("nuvro_agents_tts_runtime_moss::runner",
                     "nuvro-agents-tts-runtime-moss: built without `moss-http` feature; synthesize() will return "
                     "ModelLoad errors. Rebuild with --features moss-http once a colocated MOSS-TTS server is "
                     "running.");
}

const Capabilities& MossRunner::capabilities() const { return moss_capabilities(); }

// No shape is refused as unsupported here: speech, dialogue and sound effects all get the same
// model_load error, whatever model variant the config names.
asio::awaitable<SttResult<AudioOutput>> MossRunner::synthesize(SynthesisRequest) const {
  co_return model_load("nuvro-agents-tts-runtime-moss: HTTP client to colocated MOSS-TTS server not yet wired in "
                       "this revision. Rebuild with --features moss-http once the binding lands.");
}

asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> MossRunner::synthesize_stream(SynthesisRequest) const {
  co_return model_load("nuvro-agents-tts-runtime-moss: streaming HTTP client pending; rebuild with --features "
                       "moss-http once the binding lands.");
}

// The one runner here that answers realtime with model_load; the other three refuse it as
// unsupported.
asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> MossRunner::open_realtime(RealtimeOptions) const {
  co_return model_load("nuvro-agents-tts-runtime-moss: realtime WS client pending; rebuild with --features "
                       "moss-http once the binding lands.");
}

// ---- XTTS -------------------------------------------------------------------------------------

XttsRunner::XttsRunner(XttsConfig config) : config_(std::move(config)) {
  log::warn("nuvro_agents_tts_runtime_xtts::runner",
                     "nuvro-agents-tts-runtime-xtts: built without `xtts-http` feature; synthesize() will return "
                     "ModelLoad errors. Rebuild with --features xtts-http once a colocated Coqui XTTS Python server "
                     "is running.");
}

const Capabilities& XttsRunner::capabilities() const { return xtts_capabilities(); }

// The request is ignored, so the error names neither the voice nor a missing capability, unlike
// the answers of Kokoro and Piper.
asio::awaitable<SttResult<AudioOutput>> XttsRunner::synthesize(SynthesisRequest) const {
  co_return model_load("nuvro-agents-tts-runtime-xtts: HTTP client to colocated Coqui XTTS server not yet wired in "
                       "this revision. Rebuild with --features xtts-http once the binding lands.");
}

asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> XttsRunner::synthesize_stream(SynthesisRequest) const {
  co_return model_load("nuvro-agents-tts-runtime-xtts: streaming pipeline pending; rebuild with --features xtts-http.");
}

// Uses the same capability name as Kokoro and Piper, so a caller can match one text for all three;
// keep them equal.
asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> XttsRunner::open_realtime(RealtimeOptions) const {
  co_return refused("realtime_bidirectional");
}

}  // namespace nuvro::tts
