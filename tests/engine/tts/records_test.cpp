/*
 * Pins down the values and JSON forms of the speech records: backend names, the capability table
 * of each engine, request character counts, audio output and realtime events. Most checks build a
 * record, turn it into JSON through must() and compare the result with a literal, either as a
 * parsed value, where key order does not matter, or as dumped text, where it does. The capability
 * tables are driven by rows that pair an engine's accessor with its expected values. A changed
 * field, default or voice list therefore has to be changed here too.
 */
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tts/capabilities.hpp"
#include "engine/tts/record_fields.hpp"
#include "engine/tts/records.hpp"
#include "tests/engine/support/json.hpp"

namespace nuvro::tts {
namespace {

using test_support::parse;
using K = BackendKind::Kind;

// A failed conversion is reported with its error text and replaced by a null value, so the caller
// carries on and its own comparisons fail as well.
Json must(Result<Json> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : Json();
}

std::shared_ptr<const std::vector<std::uint8_t>> bytes(std::vector<std::uint8_t> b) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(b));
}

TEST(BackendKindTest, NamesAndDebugTexts) {
  struct Case {
    BackendKind kind;
    std::string name, debug;
  };
  // name() gives a custom name back untouched, while debug_text() quotes and escapes it. In the
  // last row the six characters a, quote, b, backslash, c, newline become nine between the quotes,
  // as three of them gain a backslash.
  const Case cases[] = {
      {BackendKind::of(K::ElevenLabs), "elevenlabs", "ElevenLabs"},
      {BackendKind::of(K::OpenAi), "openai", "OpenAi"},
      {BackendKind::of(K::OpenAiRealtime), "openai_realtime", "OpenAiRealtime"},
      {BackendKind::of(K::GeminiLive), "gemini_live", "GeminiLive"},
      {BackendKind::of(K::MossTts), "moss_tts", "MossTts"},
      {BackendKind::of(K::Piper), "piper", "Piper"},
      {BackendKind::of(K::Kokoro), "kokoro", "Kokoro"},
      {BackendKind::of(K::XttsV2), "xtts_v2", "XttsV2"},
      {BackendKind::custom_named("mock"), "mock", "Custom(\"mock\")"},
      {BackendKind::custom_named("a\"b\\c\n"), "a\"b\\c\n", "Custom(\"a\\\"b\\\\c\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind.name(), c.name);
    EXPECT_EQ(c.kind.debug_text(), c.debug);
  }
}

// One row per engine: the values of the capability tables.
struct CapsRow {
  const char* engine;
  // A function and not a record, so that the test can call it twice and compare the addresses it
  // returns.
  const Capabilities& (*caps)();
  const char* numbers;  // the numeric fields and voice_cloning, as JSON
  const char* library_kind;
  // Zero for the dynamic libraries, whose voices are not part of the table.
  std::size_t voices;
  std::vector<std::string> languages;  // empty: all
  std::string formats;                 // JSON list
  // Flags left out here must be false: the test walks the full key list, not just this set.
  std::set<std::string> true_flags;
};

// Every boolean key of the record. "ssml" appears in no row's true_flags, so it is expected to be
// false for all nine engines. A new flag must be added here and to the key list in the test.
const std::vector<std::string> kBoolKeys = {
    "plain_tts",       "voicegen_from_text", "sound_effects",   "realtime_bidirectional", "streaming_output",
    "style_control",   "ssml",               "prosody_control", "word_timestamps",        "requires_network",
    "partial_results"};

// Spliced into the rows' format lists as JSON text, so the pieces around it must supply the
// brackets and commas.
const std::string kPcm24 = R"({"channels":1,"kind":"pcm","sample":"i16","sample_rate":24000})";

std::vector<CapsRow> caps_rows() {
  return {
      {"mock", mock_capabilities,
       R"({"max_chars_per_request":null,"real_time_factor":0.0,"cost_per_1k_chars_usd":0.0,
           "cost_per_audio_min_usd":0.0,"max_concurrent_streams":8,"typical_ttfb_ms":0,"dialogue_multispeaker":5,
           "voice_cloning":{"kind":"zero_shot","min_sample_secs":3.0}})",
       "static", 2, {}, R"([{"kind":"wav"},{"kind":"mp3"},{"kind":"opus"}])",
       {"plain_tts", "voicegen_from_text", "sound_effects", "realtime_bidirectional", "streaming_output",
        "style_control", "prosody_control", "word_timestamps", "partial_results"}},
      {"xtts", xtts_capabilities,
       R"({"max_chars_per_request":400,"real_time_factor":0.4000000059604645,"cost_per_1k_chars_usd":null,
           "cost_per_audio_min_usd":null,"max_concurrent_streams":2,"typical_ttfb_ms":350,
           "dialogue_multispeaker":null,"voice_cloning":{"kind":"zero_shot","min_sample_secs":6.0}})",
       "dynamic", 0,
       {"en", "es", "fr", "de", "it", "pt", "pl", "tr", "ru", "nl", "cs", "ar", "zh", "ja", "ko", "hu", "hi"},
       "[" + kPcm24 + "]", {"plain_tts", "streaming_output", "prosody_control", "partial_results"}},
      {"piper", piper_capabilities,
       R"({"max_chars_per_request":null,"real_time_factor":0.05000000074505806,"cost_per_1k_chars_usd":null,
           "cost_per_audio_min_usd":null,"max_concurrent_streams":null,"typical_ttfb_ms":80,
           "dialogue_multispeaker":null,"voice_cloning":{"kind":"none"}})",
       "dynamic", 0,
       {"ar", "ca", "cs", "cy", "da", "de", "el", "en", "es", "fa", "fi", "fr", "hu", "is", "it", "ka", "kk",
        "lb", "ne", "nl", "no", "pl", "pt", "ro", "ru", "sk", "sl", "sr", "sv", "sw", "tr", "uk", "vi", "zh"},
       R"([{"channels":1,"kind":"pcm","sample":"i16","sample_rate":22050}])",
       {"plain_tts", "streaming_output", "prosody_control", "partial_results"}},
      {"moss", moss_capabilities,
       R"({"max_chars_per_request":null,"real_time_factor":0.5099999904632568,"cost_per_1k_chars_usd":null,
           "cost_per_audio_min_usd":null,"max_concurrent_streams":4,"typical_ttfb_ms":180,
           "dialogue_multispeaker":5,"voice_cloning":{"kind":"zero_shot","min_sample_secs":3.0}})",
       "dynamic", 0, {"en", "zh", "ja", "ko", "fr", "de", "es", "ar", "ru", "hi"}, "[" + kPcm24 + "]",
       {"plain_tts", "voicegen_from_text", "sound_effects", "realtime_bidirectional", "streaming_output",
        "style_control", "prosody_control", "partial_results"}},
      {"kokoro", kokoro_capabilities,
       R"({"max_chars_per_request":null,"real_time_factor":0.10000000149011612,"cost_per_1k_chars_usd":null,
           "cost_per_audio_min_usd":null,"max_concurrent_streams":null,"typical_ttfb_ms":120,
           "dialogue_multispeaker":null,"voice_cloning":{"kind":"none"}})",
       "static", 21, {"en"}, "[" + kPcm24 + "]",
       {"plain_tts", "streaming_output", "prosody_control", "partial_results"}},
      {"openai", openai_capabilities,
       R"({"max_chars_per_request":4096,"real_time_factor":null,"cost_per_1k_chars_usd":0.014999999664723873,
           "cost_per_audio_min_usd":null,"max_concurrent_streams":null,"typical_ttfb_ms":400,
           "dialogue_multispeaker":null,"voice_cloning":{"kind":"none"}})",
       "static", 11, {},
       R"([{"kind":"mp3"},{"kind":"opus"},{"kind":"aac"},{"kind":"flac"},{"kind":"wav"},)" + kPcm24 + "]",
       {"plain_tts", "streaming_output", "style_control", "requires_network", "partial_results"}},
      {"elevenlabs", elevenlabs_capabilities,
       R"({"max_chars_per_request":5000,"real_time_factor":null,"cost_per_1k_chars_usd":0.30000001192092896,
           "cost_per_audio_min_usd":null,"max_concurrent_streams":10,"typical_ttfb_ms":150,
           "dialogue_multispeaker":null,"voice_cloning":{"kind":"both","min_sample_secs":60.0}})",
       "dynamic", 0,
       {"en", "es", "fr", "de", "it", "pt", "pl", "tr", "ru", "nl", "cs", "ar", "zh", "ja", "hu",
        "ko", "hi", "id", "fi", "fil", "uk", "el", "vi", "no", "ro", "da", "sk", "sv", "ta", "ms"},
       R"([{"kind":"mp3"},{"channels":1,"kind":"pcm","sample":"i16","sample_rate":16000},
           {"channels":1,"kind":"pcm","sample":"i16","sample_rate":22050},)" +
           kPcm24 + R"(,{"channels":1,"kind":"pcm","sample":"i16","sample_rate":44100},
           {"kind":"mulaw","sample_rate":8000}])",
       {"plain_tts", "voicegen_from_text", "sound_effects", "realtime_bidirectional", "streaming_output",
        "style_control", "word_timestamps", "requires_network", "partial_results"}},
      {"gemini_live", gemini_live_capabilities,
       R"({"max_chars_per_request":null,"real_time_factor":null,"cost_per_1k_chars_usd":null,
           "cost_per_audio_min_usd":null,"max_concurrent_streams":4,"typical_ttfb_ms":280,
           "dialogue_multispeaker":null,"voice_cloning":{"kind":"none"}})",
       "static", 5, {}, "[" + kPcm24 + "]",
       {"realtime_bidirectional", "streaming_output", "requires_network", "partial_results"}},
      {"openai_realtime", openai_realtime_capabilities,
       R"({"max_chars_per_request":null,"real_time_factor":null,"cost_per_1k_chars_usd":null,
           "cost_per_audio_min_usd":0.05999999865889549,"max_concurrent_streams":8,"typical_ttfb_ms":220,
           "dialogue_multispeaker":null,"voice_cloning":{"kind":"none"}})",
       "static", 8, {}, "[" + kPcm24 + R"(,{"kind":"mulaw","sample_rate":8000}])",
       {"realtime_bidirectional", "streaming_output", "style_control", "requires_network", "partial_results"}},
  };
}

TEST(CapabilitiesTest, NineEnginesMatchTheirTables) {
  // The complete key set in alphabetical order, the order in which the object is walked. The 22
  // keys are covered below as 8 from the row's numbers text, 11 flags, and the voice library,
  // languages and output formats. A field added to the record fails here until it is listed.
  const std::vector<std::string> keys = {
      "cost_per_1k_chars_usd", "cost_per_audio_min_usd", "dialogue_multispeaker", "languages",
      "max_chars_per_request", "max_concurrent_streams", "partial_results",       "plain_tts",
      "prosody_control",       "real_time_factor",       "realtime_bidirectional", "requires_network",
      "sound_effects",         "ssml",                   "streaming_output",       "style_control",
      "supported_output_formats", "typical_ttfb_ms",     "voice_cloning",          "voice_library",
      "voicegen_from_text",    "word_timestamps"};
  for (const CapsRow& row : caps_rows()) {
    SCOPED_TRACE(row.engine);
    const Json d = must(row.caps().to_json());
    std::vector<std::string> got;
    for (const auto& [k, v] : d.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
    const Json numbers = parse(row.numbers);
    // Walks the row's keys, not the record's, so a key forgotten in a row would go unchecked. An
    // expected null is compared like any other value.
    for (const auto& [k, v] : numbers.items()) EXPECT_EQ(d[k], v) << k;
    EXPECT_EQ(d["voice_library"]["kind"], row.library_kind);
    // The default array makes a library without a "voices" key count as zero voices.
    EXPECT_EQ(d["voice_library"].value("voices", Json::array()).size(), row.voices);
    // An empty list stands for the "all" form, not for a subset without codes. Arrays compare
    // element by element, so a row must list its codes in the engine's own order.
    const Json langs = row.languages.empty() ? parse(R"({"kind":"all"})")
                                             : Json{{"kind", "subset"}, {"codes", row.languages}};
    EXPECT_EQ(d["languages"], langs);
    EXPECT_EQ(d["supported_output_formats"], parse(row.formats));
    for (const std::string& k : kBoolKeys) EXPECT_EQ(d[k], row.true_flags.contains(k)) << k;
    // The record is one constant: the same object on every call.
    EXPECT_EQ(&row.caps(), &row.caps());
  }
}

TEST(CapabilitiesTest, VoiceListsAndGenders) {
  EXPECT_EQ(must(mock_capabilities().to_json())["voice_library"],
            parse(R"({"kind":"static","voices":[{"gender":"female","id":"alpha","language":"en","name":"Alpha"},
                      {"gender":"male","id":"beta","language":"en","name":"Beta"}]})"));
  // Returns the first voice with the id. A missing one is reported as a failure and replaced by a
  // default record, so the remaining checks still run.
  auto voice = [](const Capabilities& c, std::string_view id) {
    for (const VoiceInfo& v : c.voice_library.voices)
      if (v.id == id) return v;
    ADD_FAILURE() << "no voice " << id;
    return VoiceInfo{};
  };
  // The same voice id is described differently by the two engines.
  EXPECT_EQ(voice(openai_capabilities(), "sage").gender, VoiceGender::Neutral);
  EXPECT_EQ(voice(openai_realtime_capabilities(), "sage").gender, VoiceGender::Female);
  EXPECT_EQ(voice(openai_realtime_capabilities(), "verse").gender, VoiceGender::Male);
  EXPECT_EQ(voice(openai_realtime_capabilities(), "sage").language, "en-us");
  const auto& kokoro = kokoro_capabilities().voice_library.voices;
  // An ASSERT, because the fixed positions below would read past the end of a shorter list. Those
  // positions pin the order too: a voice inserted near the front shifts "am_adam" away from index
  // 9 even if the count is corrected.
  ASSERT_EQ(kokoro.size(), 21u);
  EXPECT_EQ(kokoro.front().id, "af_alloy");
  EXPECT_EQ(kokoro[9].id, "am_adam");
  EXPECT_EQ(kokoro[9].gender, VoiceGender::Male);
  EXPECT_EQ(kokoro[17].id, "bf_emma");
  EXPECT_EQ(kokoro[17].language, "en-gb");
  EXPECT_EQ(kokoro.back().id, "bm_lewis");
  std::vector<std::string> gemini;
  // Id and gender are joined into one string per voice, so that a single comparison covers both,
  // along with the order and the count.
  for (const auto& v : gemini_live_capabilities().voice_library.voices) gemini.push_back(v.id + ":" + std::string(voice_gender_name(v.gender)));
  EXPECT_EQ(gemini, (std::vector<std::string>{"Puck:male", "Charon:male", "Kore:female", "Fenrir:male", "Aoede:female"}));
}

TEST(CapabilitiesTest, NonFiniteFloatsAreNull) {
  Capabilities c;
  // JSON has no notation for NaN or infinity, so both must come out as null, the same as a value
  // that is not set.
  c.real_time_factor = std::numeric_limits<float>::quiet_NaN();
  c.cost_per_1k_chars_usd = std::numeric_limits<float>::infinity();
  // The 1.0 seconds given here must not show up: the finetune form consists of its kind alone,
  // unlike the zero_shot and both forms in the tables, which carry min_sample_secs.
  c.voice_cloning = {VoiceCloning::Kind::Finetune, 1.0f};
  const Json d = must(c.to_json());
  EXPECT_TRUE(d["real_time_factor"].is_null());
  EXPECT_TRUE(d["cost_per_1k_chars_usd"].is_null());
  EXPECT_EQ(d["voice_cloning"], parse(R"({"kind":"finetune"})"));
  // The library was never assigned, so this checks the default of a fresh record.
  EXPECT_EQ(d["voice_library"], parse(R"({"kind":"none"})"));
}

TEST(RequestTest, CharacterCountsScalarValues) {
  // Eleven characters, two of them accented: thirteen bytes.
  EXPECT_EQ(SynthesisRequest::speech("h\u00e9llo w\u00f6rld", VoiceRef::library("a")).character_count(), 11u);
  // Only the prompt counts, so "bang" gives 4 and the 2.0 beside it adds nothing.
  SynthesisRequest sfx{SynthesisRequest::SoundEffect{"bang", {}, 2.0f}};
  EXPECT_EQ(sfx.character_count(), 4u);
  // The turns' texts are added up without the speaker names: "hi" is 2 and "thére" is 5, which
  // makes 7. Counting the names "a" and "b" would give 9, and counting bytes would give 8.
  SynthesisRequest dialogue{SynthesisRequest::Dialogue{{{"a", "hi"}, {"b", "th\u00e9re"}}, {}}};
  EXPECT_EQ(dialogue.character_count(), 7u);
}

TEST(AudioOutputTest, SevenKeys) {
  AudioOutput out;
  out.backend = BackendKind::custom_named("mock");
  out.format = AudioFormat::pcm(16000, 1, SampleFormat::F32);
  out.duration_secs = 0.3f;
  // Samples are set to show that they stay out of the JSON, which has seven keys and none for
  // audio data.
  out.samples = {0.5f};
  out.characters_processed = 4;
  // Compared as text, so key order and the absence of spaces count. Optional fields that are not
  // set are written as null, not left out, and 0.3f appears as the double it widens to.
  EXPECT_EQ(json_dump(must(out.to_json())),
            R"({"backend":"mock","characters_processed":4,"cost_usd":null,"duration_secs":0.30000001192092896,)"
            R"("format":{"channels":1,"kind":"pcm","sample":"f32","sample_rate":16000},"model_id":null,)"
            R"("voice_id_used":null})");
  // The same record is reused with its optional fields filled in. An infinite duration must turn
  // into null although the field itself is not optional in the output.
  out.duration_secs = std::numeric_limits<float>::infinity();
  out.model_id = "m";
  out.voice_id_used = "v";
  out.cost_usd = 0.5f;
  out.backend = BackendKind::of(K::XttsV2);
  const Json d = must(out.to_json());
  EXPECT_TRUE(d["duration_secs"].is_null());
  EXPECT_EQ(d["backend"], "xtts_v2");
  EXPECT_EQ(d["model_id"], "m");
  EXPECT_EQ(d["voice_id_used"], "v");
  // 0.5 is exact in binary, so the float and the double literal are equal without widened digits.
  EXPECT_EQ(d["cost_usd"], 0.5);
}

TEST(RealtimeEventTest, DictionaryForms) {
  // The byte 255 shows that audio is written as unsigned numbers: read as signed, it would come
  // out as -1.
  AudioChunk chunk{bytes({1, 255}), 3, true, {{"hi", 10, 20}}};
  struct Case {
    RealtimeEvent event;
    std::string kind, json;
  };
  // The metadata rows show how a payload merges with the tag. Null leaves the kind alone,
  // {"z":[1]} lands beside "kind":"metadata", and a payload with its own "kind" wins:
  // {"kind":"x","a":1} comes out with "x", although kind() still answers "metadata". A default
  // audio chunk still writes all four of its keys.
  const Case cases[] = {
      {{RealtimeEvent::AudioOut{chunk}}, "audio_out",
       R"({"chunk":{"bytes":[1,255],"is_final":true,"seq":3,"words":[{"end_ms":20,"start_ms":10,"text":"hi"}]},"kind":"audio_out"})"},
      {{RealtimeEvent::AudioOut{AudioChunk{}}}, "audio_out",
       R"({"chunk":{"bytes":[],"is_final":false,"seq":0,"words":[]},"kind":"audio_out"})"},
      {{RealtimeEvent::InboundTranscript{"yo", false}}, "inbound_transcript",
       R"({"is_final":false,"kind":"inbound_transcript","text":"yo"})"},
      {{RealtimeEvent::OutboundText{"ok", true}}, "outbound_text", R"({"is_final":true,"kind":"outbound_text","text":"ok"})"},
      {{RealtimeEvent::OutboundWords{{{"a", 1, 2}}}}, "outbound_words",
       R"({"kind":"outbound_words","words":[{"end_ms":2,"start_ms":1,"text":"a"}]})"},
      {{RealtimeEvent::UserSpeechStarted{}}, "user_speech_started", R"({"kind":"user_speech_started"})"},
      {{RealtimeEvent::UserSpeechEnded{}}, "user_speech_ended", R"({"kind":"user_speech_ended"})"},
      {{RealtimeEvent::BargeIn{}}, "barge_in", R"({"kind":"barge_in"})"},
      {{RealtimeEvent::Done{}}, "done", R"({"kind":"done"})"},
      {{RealtimeEvent::Metadata{nullptr}}, "metadata", R"({"kind":"metadata"})"},
      {{RealtimeEvent::Metadata{parse(R"({"kind":"x","a":1})")}}, "metadata", R"({"a":1,"kind":"x"})"},
      {{RealtimeEvent::Metadata{parse(R"({"z":[1]})")}}, "metadata", R"({"kind":"metadata","z":[1]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.kind(), c.kind);
    EXPECT_EQ(json_dump(must(c.event.to_json())), c.json);
  }
}

TEST(RealtimeEventTest, MetadataThatIsNotAnObjectFails) {
  // One value for each JSON type that has no keys to merge with the tag. Null is absent because it
  // is accepted and gives the bare kind.
  const std::pair<Json, std::string> cases[] = {
      {Json("hi"), "a string"}, {Json(true), "a boolean"}, {Json(3), "an integer"},
      {Json(1.5), "a float"},   {Json::array({1}), "a sequence"},
  };
  for (const auto& [value, what] : cases) {
    auto r = RealtimeEvent{RealtimeEvent::Metadata{value}}.to_json();
    // Ends the test before error() is read from a result that holds a value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Serialization);
    // The message ends with the type of the value, not the value itself: Json(3) gives "containing
    // an integer".
    EXPECT_EQ(r.error().json().message, "cannot serialize tagged newtype variant RealtimeEvent::Metadata containing " + what);
  }
}

TEST(RecordFieldsTest, ChunkAndWordsWriters) {
  // The writers add to an object that is already begun, each under its own fixed key, so both can
  // fill the same one.
  Json o = record_begin();
  // The sequence number is the largest 64-bit unsigned value. It must survive exactly: a signed
  // type would turn it into -1, and a double would round it up to 18446744073709551616.
  ASSERT_TRUE(json_field_chunk(o, AudioChunk{bytes({0, 7}), 18446744073709551615ull, false, {}}));
  ASSERT_TRUE(json_field_words(o, {{"w", 5, 9}}));
  EXPECT_EQ(o, parse(R"({"chunk":{"bytes":[0,7],"is_final":false,"seq":18446744073709551615,"words":[]},
                        "words":[{"end_ms":9,"start_ms":5,"text":"w"}]})"));
}

}  // namespace
}  // namespace nuvro::tts
