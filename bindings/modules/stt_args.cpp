/*
 * Turns Python call arguments into engine values, reporting failure as an empty optional or false
 * with a Python exception set, so a caller only has to pass the failure on.
 */
#include "bindings/modules/stt_args.hpp"

#include <vector>

#include "bindings/frame/json_bridge.hpp"
#include "engine/base/text.hpp"

namespace nuvro::py {

std::optional<speech::AudioFormat> parse_audio_format(std::string_view name) {
  using K = speech::AudioFormat::Kind;
  std::string lower(name);
  // Folds ASCII letters by hand, free of the process locale: "WAV" becomes "wav", while bytes
  // outside A to Z stay as they are.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::pair<std::string_view, K> kNames[] = {
      {"wav", K::Wav}, {"mp3", K::Mp3}, {"flac", K::Flac}, {"ogg", K::Ogg}, {"opus", K::Opus},
      {"webm", K::Webm}, {"mp4", K::Mp4}, {"m4a", K::Mp4}, {"aac", K::Aac},
  };
  for (const auto& [n, k] : kNames)
    if (lower == n) return speech::AudioFormat::of(k);
  PyErr_SetString(PyExc_ValueError, ("unknown audio format " + nuvro::quoted(lower)).c_str());
  return std::nullopt;
}

bool bytes_view_argument(PyObject* o, const char* name, std::span<const std::uint8_t>& out) {
  if (!o || !PyBytes_Check(o)) {
    // A missing argument is reported as if None had been passed, so the error always has an object
    // to describe.
    raise_type_mismatch(o ? o : Py_None, "PyBytes");
    argument_error(name);
    return false;
  }
  out = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
  return true;
}

bool bytes_argument(PyObject* o, const char* name, speech::SharedBytes& out) {
  std::span<const std::uint8_t> view;
  if (!bytes_view_argument(o, name, view)) return false;
  // The copy frees the buffer from the Python object's lifetime.
  out = std::make_shared<const std::vector<std::uint8_t>>(view.begin(), view.end());
  return true;
}

bool optional_json(PyObject* o, std::optional<Json>& out) {
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  std::optional<Json> j = py_to_json(o);
  // On failure `out` keeps its earlier value.
  if (!j) return false;
  out = std::move(*j);
  return true;
}

}  // namespace nuvro::py
