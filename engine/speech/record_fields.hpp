#pragma once
// The speech members of the shared field writers (engine/base/record_writer.hpp): segments,
// speakers, words, audio formats, language selections and the recognition backend.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/record_writer.hpp"
#include "engine/speech/records.hpp"

namespace nuvro::speech {

// "segment": the segment's own object.
Result<void> json_field_segment(Json& obj, const Segment& segment);
// "speaker": {"id", "label"}, or null when absent.
Result<void> json_field_speaker(Json& obj, const std::optional<Speaker>& speaker);
// key: {"id", "label"}.
Result<void> json_field_speaker_ref(Json& obj, std::string_view key, const Speaker& speaker);
// "speaker_labels": {"<id in decimal>": label}; the keys sort as texts ("10" before "2").
Result<void> json_field_speaker_labels(Json& obj, const std::map<std::uint8_t, std::string>& labels);
// "words": [{"end_ms", "start_ms", "text"}].
Result<void> json_field_words(Json& obj, const std::vector<Word>& words);
// "words": [{"confidence", "end_ms", "start_ms", "text"}], confidence null when absent or not finite.
Result<void> json_field_scored_words(Json& obj, const std::vector<Word>& words);
// key: [format objects] in list order.
Result<void> json_field_audio_formats(Json& obj, std::string_view key, const std::vector<AudioFormat>& formats);
// "languages": {"kind": "all"} or {"codes": [...], "kind": "subset"}.
Result<void> json_field_languages(Json& obj, const LanguageSupport& languages);
// "backend": the backend's name.
Result<void> json_field_stt_backend(Json& obj, const BackendKind& backend);
// "sample": "i16", "i32" or "f32".
Result<void> json_field_sample(Json& obj, SampleFormat sample);
// "channels": the audio channel count.
Result<void> json_field_channels(Json& obj, std::uint16_t channels);
// "id": a small unsigned number.
Result<void> json_field_id_u8(Json& obj, std::uint8_t id);
// "status": "final" when true, "partial" when false.
Result<void> json_field_status(Json& obj, bool is_final);

// The speaker object {"id", "label"}.
Result<Json> speaker_json(const Speaker& speaker);

}  // namespace nuvro::speech
