/*
 * Pins the exact texts and JSON forms of the speech records, along with the conversion from
 * seconds to milliseconds. Most tests build a literal value, serialize it and compare the dump
 * with a fixed string, or look up single keys where the whole text would be too much. The expected
 * strings rely on object keys coming out sorted and on floats being widened to double. Serializing
 * returns a result because it can fail, so must unwraps the cases meant to succeed while the
 * failing ones look at the error directly.
 */
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "engine/speech/error.hpp"
#include "engine/speech/millis.hpp"
#include "engine/speech/mock.hpp"
#include "engine/speech/record_fields.hpp"
#include "engine/speech/records.hpp"
#include "tests/engine/support/json.hpp"

namespace nuvro::speech {
namespace {

using test_support::parse;

TEST(SttErrorTest, DisplayTexts) {
  // The errno case expects the system's message text for ENOENT, and the JSON case shows line and
  // column being appended to the parser's message.
  const std::pair<SttError, std::string> cases[] = {
      {SttError::audio_decode("x"), "audio decode failed: x"},
      {SttError::unsupported_format("opus"), "unsupported audio format: opus"},
      {SttError::backend_rejected(503, "busy"), "backend rejected request (503): busy"},
      {SttError::transport("ws connect: refused"), "transport error: ws connect: refused"},
      {SttError::auth(), "authentication failed"},
      {SttError::rate_limited(1500), "rate limited; retry after 1500 ms"},
      {SttError::unsupported("diarization"), "capability not supported by backend: diarization"},
      {SttError::model_load("no model"), "model load failed: no model"},
      {SttError::io_errno(ENOENT), "io: No such file or directory"},
      {SttError::serialization(JsonError{"bad", 1, 2}), "serialization: bad at line 1 column 2"},
      {SttError::internal("boom"), "internal: boom"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}

// Records a failure and hands back a null value, so the calling test runs on to its comparisons
// without dereferencing an empty result. A fatal ASSERT cannot be used here, because those need a
// function returning void.
Json must(Result<Json> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : Json();
}

TEST(SpeechJsonTest, SegmentWordsSpeakerAndFloats) {
  // 0.9f has no exact binary form and widens to 0.8999999761581421. NaN cannot be written in JSON
  // and becomes null, as does the segment's own unset confidence.
  Segment s{"hi", 0, 1200, {{"hi", 0, 500, 0.9f}, {"x", 1, 2, std::numeric_limits<float>::quiet_NaN()}}, {}, {}};
  EXPECT_EQ(json_dump(must(s.serialize())),
            R"({"confidence":null,"end_ms":1200,"speaker":null,"start_ms":0,"text":"hi","words":[)"
            R"({"confidence":0.8999999761581421,"end_ms":500,"start_ms":0,"text":"hi"},)"
            R"({"confidence":null,"end_ms":2,"start_ms":1,"text":"x"}]})");
  // Id 0 is a real speaker and must give an object, unlike an unset speaker, which gives null. The
  // missing label stays in that object as null.
  s.speaker = Speaker{0, std::nullopt};
  s.confidence = std::numeric_limits<float>::infinity();
  const Json j = must(s.serialize());
  EXPECT_EQ(j["speaker"], parse(R"({"id":0,"label":null})"));
  EXPECT_TRUE(j["confidence"].is_null());
}

TEST(SpeechJsonTest, TranscriptBackendNames) {
  // A custom backend is written as its bare name, just like the built-in ones, so a reader cannot
  // tell the two apart by form. AssemblyAi has no underscore, although WhisperLocal gets one.
  const std::pair<BackendKind, std::string> cases[] = {
      {BackendKind::custom_named("mock"), "mock"},
      {{BackendKind::Kind::WhisperLocal, {}}, "whisper_local"},
      {{BackendKind::Kind::AssemblyAi, {}}, "assemblyai"},
      {{BackendKind::Kind::OpenAi, {}}, "openai"},
  };
  for (const auto& [backend, name] : cases) {
    Transcript t;
    t.backend = backend;
    // 0.5 is exact in both float and double, so the comparison below can use plain equality.
    t.duration_secs = 0.5f;
    const Json j = must(t.to_json());
    EXPECT_EQ(j["backend"], name);
    EXPECT_EQ(j["duration_secs"], 0.5);
    EXPECT_TRUE(j["cost_usd"].is_null());
    EXPECT_TRUE(j["language"].is_null());
    // Unset fields are written as null and not left out, so the key count stays at seven.
    EXPECT_EQ(j.size(), 7u);
  }
}

TEST(SpeechJsonTest, StreamEventForms) {
  // Each event is one flat object tagged by kind. Metadata is merged into that object: a kind of
  // its own is replaced by the tag, and null adds nothing. The first text needs the j delimiter
  // because it contains a parenthesis followed by a quote, which would end a plain raw string
  // early.
  const std::pair<StreamEvent, std::string> cases[] = {
      {{StreamEvent::Partial{"(partial 3)", 0, 0, {}}},
       R"j({"end_ms":0,"kind":"partial","start_ms":0,"text":"(partial 3)","words":[]})j"},
      {{StreamEvent::Final{Segment{"t", 1, 2, {}, {}, 1.0f}}},
       R"({"kind":"final","segment":{"confidence":1.0,"end_ms":2,"speaker":null,"start_ms":1,"text":"t","words":[]}})"},
      {{StreamEvent::SpeakerTurn{Speaker{3, "Ann"}, 70}},
       R"({"at_ms":70,"kind":"speaker_turn","speaker":{"id":3,"label":"Ann"}})"},
      {{StreamEvent::UtteranceEnd{9}}, R"({"at_ms":9,"kind":"utterance_end"})"},
      {{StreamEvent::Metadata{parse(R"({"a":1})")}}, R"({"a":1,"kind":"metadata"})"},
      {{StreamEvent::Metadata{parse(R"({"kind":"theirs","z":[1]})")}}, R"({"kind":"metadata","z":[1]})"},
      {{StreamEvent::Metadata{nullptr}}, R"({"kind":"metadata"})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(json_dump(must(event.to_json())), text);
}

// Merging needs keys, so metadata other than an object or null is refused, and the message names
// the type that was found.
TEST(SpeechJsonTest, MetadataThatIsNoObjectFails) {
  const std::pair<Json, std::string> cases[] = {
      {Json("s"), "a string"}, {Json(true), "a boolean"}, {Json(3), "an integer"},
      {Json(1.5), "a float"}, {Json::array(), "a sequence"},
  };
  for (const auto& [value, what] : cases) {
    auto r = StreamEvent{StreamEvent::Metadata{value}}.to_json();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Serialization);
    EXPECT_EQ(r.error().json().message, "cannot serialize tagged newtype variant StreamEvent::Metadata containing " + what);
  }
}

TEST(SpeechJsonTest, AudioFormatForms) {
  // PCM is written with rate, channels and sample type, mu-law with its rate alone, and the
  // container formats here with nothing but their kind.
  const std::pair<AudioFormat, std::string> cases[] = {
      {AudioFormat::pcm(16000, 1, SampleFormat::I16), R"({"channels":1,"kind":"pcm","sample":"i16","sample_rate":16000})"},
      {AudioFormat::pcm(48000, 2, SampleFormat::F32), R"({"channels":2,"kind":"pcm","sample":"f32","sample_rate":48000})"},
      {AudioFormat::mulaw(8000), R"({"kind":"mulaw","sample_rate":8000})"},
      {AudioFormat::of(AudioFormat::Kind::Webm), R"({"kind":"webm"})"},
      {AudioFormat::of(AudioFormat::Kind::Mp4), R"({"kind":"mp4"})"},
  };
  for (const auto& [format, text] : cases) EXPECT_EQ(json_dump(must(format.serialize())), text);
}

TEST(SpeechJsonTest, CapabilitiesOfTheMock) {
  const Json j = must(mock_capabilities().to_json());
  // The count makes this test fail when a capability is added or removed, even if no line below
  // names it.
  EXPECT_EQ(j.size(), 21u);
  EXPECT_EQ(j["diarization"], "speaker_count");
  EXPECT_EQ(j["languages"], parse(R"({"kind":"all"})"));
  EXPECT_EQ(j["max_audio_secs"], nullptr);
  EXPECT_EQ(j["max_concurrent_streams"], 8);
  EXPECT_EQ(j["real_time_factor"], 0.0);
  EXPECT_EQ(j["supported_audio_formats"], parse(R"([{"kind":"wav"},{"kind":"mp3"},{"kind":"flac"},{"kind":"ogg"}])"));
  Capabilities c;
  // An empty subset must stay a subset with no codes; turning it into all would reverse its
  // meaning.
  c.languages = LanguageSupport::subset({});
  EXPECT_EQ(must(c.to_json())["languages"], parse(R"({"codes":[],"kind":"subset"})"));
}

TEST(SpeechFieldsTest, SpeakerLabelsSortAsTexts) {
  // JSON keys are strings, so the numeric ids are ordered as text and "10" comes before "2".
  Json o = record_begin();
  ASSERT_TRUE(json_field_speaker_labels(o, {{2, "b"}, {10, "a"}}));
  EXPECT_EQ(json_dump(o), R"({"speaker_labels":{"10":"a","2":"b"}})");
  Json w = record_begin();
  // This form leaves out the word's confidence although 0.5 is set, unlike the words inside a
  // serialized segment.
  ASSERT_TRUE(json_field_words(w, {{"a", 1, 2, 0.5f}}));
  EXPECT_EQ(json_dump(w), R"({"words":[{"end_ms":2,"start_ms":1,"text":"a"}]})");
  ASSERT_TRUE(json_field_status(w, false));
  EXPECT_EQ(w["status"], "partial");
  // The field writers add a key to an existing object; given an array they report failure.
  Json not_object = Json::array();
  EXPECT_FALSE(json_field_segment(not_object, Segment{}));
}

TEST(MillisTest, SaturatesAndNanIsZero) {
  // Converting a NaN or out-of-range float to an integer is undefined in C++, so these values need
  // handling before the cast. Negative values and NaN give 0, and 1e12 s would be 1e15 ms, so it
  // stops at the 32-bit maximum of 4294967295.
  const std::pair<float, std::uint32_t> cases[] = {
      {0.5f, 500}, {1.0f, 1000}, {0.0f, 0}, {-3.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 4294967295u},
      {1e12f, 4294967295u},
  };
  for (const auto& [secs, ms] : cases) EXPECT_EQ(secs_to_ms(secs), ms) << secs;
}

}  // namespace
}  // namespace nuvro::speech
