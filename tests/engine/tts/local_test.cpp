/*
 * Checks four speech engines that have no working backend here: what they refuse, how they word
 * their failures and what they log when built. The helpers run a call to its end and fold the
 * result into one string, so success, a refused capability and a failed model load compare alike.
 * The on-device pair looks at the request before it reports the load failure, while the colocated
 * pair reports the load failure for every synthesis request tried. The remaining tests pin
 * identities, defaults and the parsing of endpoints and model names.
 */
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/base/log.hpp"
#include "engine/tts/capabilities.hpp"
#include "engine/tts/local.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::tts {
namespace {

namespace asio = boost::asio;
using test_support::run;

// Takes the request by value and moves it on, so a caller needs a new request for each call.
// error() is read on the failure path, where the result holds one.
std::string display(const TextToSpeech& e, SynthesisRequest r) {
  auto out = run(e.synthesize(std::move(r)));
  return out ? "ok" : out.error().display();
}
std::string stream_display(const TextToSpeech& e) {
  auto out = run(e.synthesize_stream(SynthesisRequest::speech("x", VoiceRef::library("a"))));
  return out ? "ok" : out.error().display();
}
std::string realtime_display(const TextToSpeech& e) {
  auto out = run(e.open_realtime(RealtimeOptions{}));
  return out ? "ok" : out.error().display();
}

SynthesisRequest with_voice(VoiceRef v) { return SynthesisRequest::speech("hello", std::move(v)); }
SynthesisRequest dialogue() { return {SynthesisRequest::Dialogue{{{"a", "hi"}}, {}}}; }
SynthesisRequest sound_effect() { return {SynthesisRequest::SoundEffect{"boom", {}, 1.0f}}; }

// The prefix tells the two failures apart: a capability the engine lacks, or a backend that could
// not be loaded.
const std::string kRefused = "capability not supported by backend: ";
const std::string kLoad = "model load failed: ";

// With no model to load, the order of the checks shows in the error: if loading came first, each
// of the refusals below would read as a load failure.
TEST(LocalEnginesTest, OnDeviceEnginesCheckTheRequestFirst) {
  KokoroRunner kokoro({"/no/model.onnx", "/no/voices.bin", "", 0.0f, false});
  PiperRunner piper({});
  const std::pair<const TextToSpeech*, std::string> engines[] = {
      {&kokoro,
       kLoad + "nuvro-agents-tts-runtime-kokoro: ORT pipeline not yet wired in this revision (voice=af_bella). "
               "Rebuild with --features kokoro-ort once the binding lands."},
      {&piper,
       kLoad + "nuvro-agents-tts-runtime-piper: ORT pipeline not yet wired in this revision (voice=af_bella). Track "
               "upstream velmo-runtime-ort completion or enable --features piper-ort once the binding lands."},
  };
  for (const auto& [engine, library_text] : engines) {
    SCOPED_TRACE(engine->backend_kind().name());
    EXPECT_EQ(display(*engine, with_voice(VoiceRef::library("af_bella"))), library_text);
    EXPECT_EQ(display(*engine, dialogue()), kRefused + "dialogue_multispeaker");
    EXPECT_EQ(display(*engine, sound_effect()), kRefused + "sound_effects");
    EXPECT_EQ(display(*engine, with_voice(VoiceRef::described("warm"))), kRefused + "voicegen_from_text");
    EXPECT_EQ(display(*engine, with_voice(VoiceRef::cloned(AudioInput::file("/x.wav")))), kRefused + "voice_cloning");
    EXPECT_EQ(display(*engine, with_voice(VoiceRef::custom(Json::object()))), kRefused + "custom_voice");
    EXPECT_EQ(realtime_display(*engine), kRefused + "realtime_bidirectional");
    EXPECT_EQ(engine->transport_kind(), TransportKind::LocalModel);
  }
  // The voice id goes in as given.
  EXPECT_NE(display(piper, with_voice(VoiceRef::library("it's \"odd\""))).find("(voice=it's \"odd\")"), std::string::npos);
  EXPECT_EQ(stream_display(kokoro), kLoad + "nuvro-agents-tts-runtime-kokoro: streaming pipeline pending; rebuild "
                                            "with --features kokoro-ort once the ORT binding lands.");
  EXPECT_EQ(stream_display(piper), kLoad + "nuvro-agents-tts-runtime-piper: streaming pipeline pending; rebuild with "
                                           "--features piper-ort once the ORT binding lands.");
}

TEST(LocalEnginesTest, ColocatedEnginesFailWhateverTheRequest) {
  MossRunner moss({});
  XttsRunner xtts({});
  const std::string moss_text = kLoad +
      "nuvro-agents-tts-runtime-moss: HTTP client to colocated MOSS-TTS server not yet wired in this revision. "
      "Rebuild with --features moss-http once the binding lands.";
  const std::string xtts_text = kLoad +
      "nuvro-agents-tts-runtime-xtts: HTTP client to colocated Coqui XTTS server not yet wired in this revision. "
      "Rebuild with --features xtts-http once the binding lands.";
  // Unary plus turns functions and captureless lambdas into plain function pointers, which gives
  // the list a single element type. Calling make() twice builds a fresh request for each engine,
  // as display consumes its argument.
  for (auto make : {+[] { return with_voice(VoiceRef::library("v")); }, +dialogue, +sound_effect,
                    +[] { return with_voice(VoiceRef::described("d")); }}) {
    // A dialogue or a sound effect gets the same text as plain speech, so no capability refusal
    // comes before the load failure.
    EXPECT_EQ(display(moss, make()), moss_text);
    EXPECT_EQ(display(xtts, make()), xtts_text);
  }
  EXPECT_EQ(stream_display(moss), kLoad + "nuvro-agents-tts-runtime-moss: streaming HTTP client pending; rebuild "
                                          "with --features moss-http once the binding lands.");
  EXPECT_EQ(stream_display(xtts),
            kLoad + "nuvro-agents-tts-runtime-xtts: streaming pipeline pending; rebuild with --features xtts-http.");
  EXPECT_EQ(realtime_display(moss), kLoad + "nuvro-agents-tts-runtime-moss: realtime WS client pending; rebuild with "
                                            "--features moss-http once the binding lands.");
  // Realtime splits the pair: moss fails as unloaded, while xtts refuses it as a capability.
  EXPECT_EQ(realtime_display(xtts), kRefused + "realtime_bidirectional");
  EXPECT_EQ(moss.transport_kind(), TransportKind::Hybrid);
  EXPECT_EQ(xtts.transport_kind(), TransportKind::Hybrid);
}

TEST(LocalEnginesTest, IdentitiesAndRecords) {
  KokoroRunner kokoro({});
  PiperRunner piper({});
  MossRunner moss({});
  XttsRunner xtts({});
  EXPECT_EQ(kokoro.backend_kind().name(), "kokoro");
  EXPECT_EQ(piper.backend_kind().name(), "piper");
  EXPECT_EQ(moss.backend_kind().name(), "moss_tts");
  EXPECT_EQ(xtts.backend_kind().name(), "xtts_v2");
  // Addresses are compared, so each engine must hand out the shared record itself and not a copy
  // of it.
  EXPECT_EQ(&kokoro.capabilities(), &kokoro_capabilities());
  EXPECT_EQ(&piper.capabilities(), &piper_capabilities());
  EXPECT_EQ(&moss.capabilities(), &moss_capabilities());
  EXPECT_EQ(&xtts.capabilities(), &xtts_capabilities());
  // An empty config gives these defaults. The endpoints are kept with their trailing slash.
  EXPECT_EQ(moss.config().model_variant, MossModelVariant::Local1_7b);
  EXPECT_EQ(moss.config().endpoint.text, "http://127.0.0.1:30000/");
  EXPECT_EQ(xtts.config().endpoint.text, "http://127.0.0.1:8020/");
  EXPECT_EQ(xtts.config().default_language, "en");
  EXPECT_FALSE(xtts.config().default_speaker);
  EXPECT_FALSE(xtts.config().bearer_token);
  const PiperConfig p;
  EXPECT_EQ(p.length_scale, 1.0f);
  EXPECT_EQ(p.noise_scale, 0.667f);
  EXPECT_EQ(p.noise_w, 0.8f);
}

TEST(LocalEnginesTest, EachConstructionWarnsOnce) {
  struct Case {
    std::function<void()> build;
    std::string target, message;
  };
  // Each build makes a temporary engine and destroys it at once, so the warning has to appear
  // without any call to synthesize.
  const Case cases[] = {
      {[] { KokoroRunner{{}}; }, "nuvro_agents_tts_runtime_kokoro::runner",
       "nuvro-agents-tts-runtime-kokoro: built without `kokoro-ort` feature; synthesize() will return ModelLoad "
       "errors. Rebuild with --features kokoro-ort to enable on-device inference."},
      {[] { PiperRunner{{}}; }, "nuvro_agents_tts_runtime_piper::runner",
       "nuvro-agents-tts-runtime-piper: built without `piper-ort` feature; synthesize() will return ModelLoad "
       "errors. Rebuild with --features piper-ort to enable on-device inference."},
      {[] { MossRunner{{}}; }, "nuvro_agents_tts_runtime_moss::runner",
       "nuvro-agents-tts-runtime-moss: built without `moss-http` feature; synthesize() will return ModelLoad "
       "errors. Rebuild with --features moss-http once a colocated MOSS-TTS server is running."},
      {[] { XttsRunner{{}}; }, "nuvro_agents_tts_runtime_xtts::runner",
       "nuvro-agents-tts-runtime-xtts: built without `xtts-http` feature; synthesize() will return ModelLoad "
       "errors. Rebuild with --features xtts-http once a colocated Coqui XTTS Python server is running."},
  };
  for (const Case& c : cases) {
    // Opened inside the loop, so the count of two belongs to a single engine type.
    log::Capture capture(log::Level::Trace);
    c.build();
    // The second build shows that the warning is given per object, not once per process.
    c.build();
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
      EXPECT_EQ(e.level, log::Level::Warn);
      EXPECT_EQ(e.target, c.target);
      EXPECT_EQ(e.message, c.message);
    }
  }
}

TEST(LocalEnginesTest, EndpointsAndVariants) {
  EXPECT_EQ(Endpoint::parse("http://10.0.0.2:9000/api")->text, "http://10.0.0.2:9000/api");
  // An endpoint must be an absolute URL: plain words, an empty string and a bare path are refused,
  // and so is an IPv6 host without its closing bracket.
  for (const char* bad : {"not a url", "", "/relative/path", "http://[::1"}) EXPECT_FALSE(Endpoint::parse(bad)) << bad;
  const std::pair<const char*, MossModelVariant> names[] = {
      {"delay_8b", MossModelVariant::Delay8b},         {"local_1_7b", MossModelVariant::Local1_7b},
      {"ttsd", MossModelVariant::Ttsd},                {"tssd", MossModelVariant::Ttsd},
      {"voice_generator", MossModelVariant::VoiceGenerator},
      {"sound_effect", MossModelVariant::SoundEffect}, {"realtime", MossModelVariant::Realtime},
  };
  // Two spellings, ttsd and tssd, lead to the same variant.
  for (const auto& [name, v] : names) EXPECT_EQ(moss_model_variant(name), v);
  // Names match exactly: upper case, a shortened name or a trailing space finds no variant.
  for (const char* bad : {"TTSD", "local", "", "delay_8b "}) EXPECT_FALSE(moss_model_variant(bad)) << bad;
}

}  // namespace
}  // namespace nuvro::tts
