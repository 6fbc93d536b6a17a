#pragma once
// Argument readers of the `stt` submodule: audio format names, byte buffers, optional JSON.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bindings/catalogue/flag_arg.hpp"
#include "engine/base/json.hpp"
#include "engine/speech/records.hpp"

namespace nuvro::py {

// "wav", "mp3", "flac", "ogg", "opus", "webm", "mp4"/"m4a", "aac", ASCII case-insensitive; any
// other name: ValueError 'unknown audio format "<lower-cased name>"'.
std::optional<speech::AudioFormat> parse_audio_format(std::string_view name);

// A bytes object (or subclass) copied once into a shared buffer; anything else (bytearray,
// memoryview, ...) a TypeError naming the argument.
bool bytes_argument(PyObject* o, const char* name, speech::SharedBytes& out);
// The same check, giving the bytes object's own storage (valid while the object lives).
bool bytes_view_argument(PyObject* o, const char* name, std::span<const std::uint8_t>& out);

// Absent or None: no value; anything else through the JSON bridge, whose error passes unchanged.
bool optional_json(PyObject* o, std::optional<Json>& out);

}  // namespace nuvro::py
