/*
 * Turns a model's tool call into a transcript. invoke reads the JSON arguments, confirms that the
 * path names a regular file, passes the path and options to the speech engine and returns the
 * transcript as JSON, stopping at the first step that fails. The descriptor is built once and
 * copied into each tool, and voice_input_skill pairs a tool with the skill whose overlay names it.
 * The argument names in the schema and in read_args have to agree.
 */
#include "engine/speech/transcribe_tool.hpp"

#include <optional>
#include <string>
#include <utility>

#include "engine/base/record_reader.hpp"
#include "engine/rt/task.hpp"
#include "engine/speech/audio_file.hpp"

namespace nuvro::speech {

namespace asio = boost::asio;

namespace {

// auto* deduces a plain function pointer, which compiles only while property is a static member
// with no overloads.
constexpr auto* property = &agent::ToolSchema::property;

agent::ToolDescriptor make_descriptor() {
  Json props = Json::object();
  props["audio_path"] = property("string", "Absolute path to a WAV/MP3/FLAC/Ogg/MP4/WebM audio file.");
  props["language"] = property(Json::array({"string", "null"}),
                               "Optional BCP-47 hint (e.g. 'en'). Leave null for auto-detect.");
  Json diarize = property("boolean", "Request speaker diarization (only when the backend supports it).");
  diarize["default"] = false;
  props["diarize"] = std::move(diarize);
  props["initial_prompt"] = property(Json::array({"string", "null"}), "Optional context hint to bias decoding.");
  Json schema = Json::object();
  schema["type"] = "object";
  schema["required"] = Json::array({"audio_path"});
  schema["properties"] = std::move(props);
  // The first string is the id that voice_input_skill lists in its overlay; the second is the name
  // its instructions tell the model to call.
  return {"stt.transcribe", "transcribe_audio",
          "Transcribe an audio file to text. Returns {text, language, segments}.", {std::move(schema)}};
}

struct Args {
  std::string audio_path;
  std::optional<std::string> language;
  bool diarize = false;
  std::optional<std::string> initial_prompt;
};

// The index given to the callback is the position in kFields, so the switch cases must follow that
// order: for {"audio_path": "/a.wav", "diarize": true} cases 0 and 2 run, and language and
// initial_prompt stay empty.
ReadResult<Args> read_args(const Json& v) {
  static constexpr FieldSpec kFields[] = {{"audio_path"}, {"language", false}, {"diarize", false},
                                          {"initial_prompt", false}};
  static constexpr RecordSpec kSpec{"struct Args", kFields};
  Args a;
  auto r = read_record(v, kSpec, ReadMode::Value, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(a.audio_path, read_path(x));
      case 1: return assign(a.language, read_optional(x, [](const Json& s) { return read_string(s); }));
      case 2: return assign(a.diarize, read_bool(x));
      default: return assign(a.initial_prompt, read_optional(x, [](const Json& s) { return read_string(s); }));
    }
  });
  if (!r) return std::unexpected(r.error());
  return a;
}

CoreError tool_error(const SttError& e) {
  return CoreError::tool("transcribe_audio: " + e.display()).with_cause(e.cause());
}

}  // namespace

const agent::ToolDescriptor& transcribe_tool_descriptor() {
  // Initialized on the first call, and by the language's rules just once even with concurrent
  // callers.
  static const agent::ToolDescriptor d = make_descriptor();
  return d;
}

TranscribeTool::TranscribeTool(SpeechToTextHandle engine)
    : descriptor_(transcribe_tool_descriptor()), engine_(std::move(engine)) {}

asio::awaitable<Result<Json>> TranscribeTool::invoke(Json args, const agent::ToolContext&) const {
  auto parsed = read_args(args);
  if (!parsed) co_return fail(CoreError::tool("transcribe_audio: bad args: " + parsed.error().message));
  // A FIFO or device named by the model would hang or flood the turn; only regular files pass.
  auto check = [path = parsed->audio_path] { return require_regular_file(path); };
  // The file lookup can block, so it runs outside the coroutine; the closure holds its own copy of
  // the path because the original is moved into the engine call below.
  auto check_op = rt::spawn_blocking(std::move(check));
  auto regular = co_await std::move(check_op);
  if (!regular) co_return fail(tool_error(regular.error()));

  TranscribeOptions options;
  options.language = std::move(parsed->language);
  options.diarize = parsed->diarize;
  options.initial_prompt = std::move(parsed->initial_prompt);
  auto op = engine_->transcribe(AudioInput::file(std::move(parsed->audio_path)), std::move(options));
  auto transcript = co_await std::move(op);
  if (!transcript) co_return fail(tool_error(transcript.error()));
  auto json = transcript->to_json();
  if (!json) {
    const CoreError& e = json.error();
    // The caller sees a serialization error whichever kind to_json gave: one of that kind keeps
    // its JsonError, another has its payload wrapped in one.
    co_return fail(CoreError::serialization(e.kind() == CoreError::Kind::Serialization ? e.json()
                                                                                       : JsonError{e.payload()}));
  }
  co_return std::move(*json);
}

VoiceInput voice_input_skill(SpeechToTextHandle engine) {
  prompt::Skill s;
  s.id = "voice_input";
  s.name = "Voice input";
  s.instruction_fragment =
      "The user may attach audio (voice messages, meeting recordings, dictation). When the user references an "
      "audio file or includes one in their turn, call the `transcribe_audio` tool with its path before "
      "answering. Treat the resulting transcript as if the user had typed it. Preserve speaker labels when "
      "present.";
  s.keywords = {"transcribe", "audio", "recording", "voice memo", "meeting"};
  s.priority = 6;
  s.tool_overlay = {"stt.transcribe"};
  return {std::move(s), std::make_shared<TranscribeTool>(std::move(engine))};
}

}  // namespace nuvro::speech
