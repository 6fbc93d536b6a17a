/*
 * Turns text into an audio file on disk for an agent. SpeakTool::invoke drives it: the arguments
 * become a synthesis request, the engine's answer becomes bytes, and write_speak_file stores them
 * from a job given to rt::spawn_blocking, after which the path goes back as JSON. Failures pass
 * through tool_error, which gives them one common prefix. The skill builders at the end pair the
 * tool with prompt text telling the model when to call it.
 */
#include "engine/tts/speak_tool.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "engine/base/record_reader.hpp"
#include "engine/base/record_writer.hpp"
#include "engine/base/text.hpp"
#include "engine/rt/task.hpp"
#include "engine/speech/transcribe_tool.hpp"
#include "engine/tts/wav.hpp"

namespace nuvro::tts {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr auto* property = &agent::ToolSchema::property;

agent::ToolDescriptor make_descriptor() {
  Json props = Json::object();
  props["text"] = property("string", "Text to vocalise. Backends may impose per-request length limits.");
  props["voice"] = property(Json::array({"string", "null"}),
                            "Voice ID (interpreted by the backend, e.g. 'alloy', 'rachel').");
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"text"});
  return {"tts.speak", "speak_text",
          "Synthesise spoken audio for the given text and write it to a WAV file. Returns {path, duration_secs, "
          "voice, backend}.",
          {std::move(schema)}};
}

struct Args {
  std::string text;
  std::optional<std::string> voice;
};

// The lambda gets an index into kFields, 0 for text and 1 for voice, so reordering the table means
// changing the lambda too.
ReadResult<Args> read_args(const Json& v) {
  // The list form must be exactly [text, voice].
  static constexpr FieldSpec kFields[] = {{"text"}, {"voice", false, true}};
  static constexpr RecordSpec kSpec{"struct Args", kFields};
  Args a;
  auto r = read_record(v, kSpec, ReadMode::Value, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    if (field == 0) return assign(a.text, read_string(x));
    return assign(a.voice, read_optional(x, [](const Json& s) { return read_string(s); }));
  });
  if (!r) return std::unexpected(r.error());
  return a;
}

// A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number, so
// it becomes 0. Equal values may occur; write_speak_file numbers the clashes.
std::uint64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// POSIX paths are raw bytes, while JSON text must be UTF-8. The loop has no increment of its own
// and relies on decode_utf8 to move pos forward.
std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) append_utf8(out, decode_utf8(bytes, pos));
  return out;
}

CoreError tool_error(std::string_view prefix, const std::string& text) {
  return CoreError::tool(fmt::format("speak_text: {}{}", prefix, text));
}

}  // namespace

// The open itself claims the name, with no separate check beforehand, so two calls with the same
// ns cannot get the same file. For ns 5 the tries are speak-5.wav, speak-5-1.wav and so on up to
// speak-5-1000.wav, 1001 names in all.
std::expected<fs::path, std::string> write_speak_file(const fs::path& dir, std::uint64_t ns,
                                                      const std::vector<std::uint8_t>* content) {
  constexpr int kMaxClashes = 1000;
  for (int k = 0; k <= kMaxClashes; ++k) {
    const std::string name = k == 0 ? fmt::format("speak-{}.wav", ns) : fmt::format("speak-{}-{}.wav", ns, k);
    fs::path path = dir.empty() ? fs::path(name) : dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::generic_category().message(errno));
    }
    const std::uint8_t* p = content ? content->data() : nullptr;
    std::size_t left = content ? content->size() : 0;
    int err = 0;
    // write may take fewer bytes than asked: if 60 of 100 are taken, p moves on by 60 and 40 are
    // left. EINTR means nothing was written, so the same range is tried again.
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    // Some file systems report a failed write only at close, so its result counts too, but it does
    // not replace an earlier error.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    // err is a separate copy, so unlink may change errno without changing the message returned.
    if (err != 0) {
      ::unlink(path.c_str());
      return std::unexpected(std::generic_category().message(err));
    }
    return path;
  }
  return std::unexpected(std::generic_category().message(EEXIST));
}

const agent::ToolDescriptor& speak_tool_descriptor() {
  static const agent::ToolDescriptor d = make_descriptor();
  return d;
}

std::string speak_output_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir ? std::string(dir) : std::string("/tmp");
}

std::string short_format_name(const AudioFormat& format) {
  if (format.kind == AudioFormat::Kind::Pcm) return fmt::format("pcm_{}_{}", format.sample_rate, format.channels);
  if (format.kind == AudioFormat::Kind::Mulaw) return fmt::format("ulaw_{}", format.sample_rate);
  return std::string(format.name());
}

SpeakTool::SpeakTool(TextToSpeechHandle engine, std::string output_dir)
    : descriptor_(speak_tool_descriptor()), engine_(std::move(engine)), output_dir_(std::move(output_dir)) {}

// The first failure ends the call, so a file is created only after synthesis and any encoding have
// succeeded.
asio::awaitable<Result<Json>> SpeakTool::invoke(Json args, const agent::ToolContext&) const {
  auto parsed = read_args(args);
  if (!parsed) co_return fail(tool_error("bad args: ", parsed.error().message));
  const std::string voice = parsed->voice ? *parsed->voice : std::string("default");
  auto request = SynthesisRequest::speech(std::move(parsed->text), VoiceRef::library(voice));
  auto op = engine_->synthesize(std::move(request));
  auto out = co_await std::move(op);
  if (!out) co_return fail(tool_error("", out.error().display()));

  SharedBytes content;
  // Raw samples win when the engine gives both forms; otherwise its container bytes are written
  // unchanged.
  if (!out->samples.empty()) {
    auto wav = write_wav(*out);
    if (!wav) co_return fail(tool_error("wav encode: ", wav.error().display()));
    content = std::move(*wav);
  } else {
    content = out->container_bytes;
  }

  // The job owns its folder, time stamp and a share of the bytes. It captures neither this nor a
  // reference into the frame, so its data stays valid if the awaiting coroutine is destroyed
  // first.
  auto job = [dir = fs::path(output_dir_), ns = now_ns(), content] { return write_speak_file(dir, ns, content.get()); };
  // A default-constructed expected would hold an empty path and count as success, hence an error
  // as the starting value.
  std::expected<fs::path, std::string> written = std::unexpected(std::string("background task failed"));
  try {
    auto write_op = rt::spawn_blocking(std::move(job));
    written = co_await std::move(write_op);
  } catch (const std::exception&) {
    written = std::unexpected(std::string("background task failed"));
  }
  if (!written) co_return fail(tool_error("write: ", written.error()));

  // The voice reported is the one the engine says it used, which can differ from the one
  // requested.
  Json o = record_begin();
  (void)json_field_str(o, "backend", out->backend.debug_text());
  (void)json_field_u32(o, "characters_processed", out->characters_processed);
  (void)json_field_f32(o, "duration_secs", out->duration_secs);
  (void)json_field_str(o, "format", short_format_name(out->format));
  (void)json_field_opt_string(o, "model", out->model_id);
  (void)json_field_str(o, "path", lossy_utf8(written->native()));
  (void)json_field_opt_string(o, "voice", out->voice_id_used);
  co_return o;
}

// The overlay uses the descriptor's first string, tts.speak, and the prompt its second,
// speak_text. Renaming either means changing it in voice_response_skill as well.
VoiceSpeak voice_speak_skill(TextToSpeechHandle tts) {
  prompt::Skill s;
  s.id = "voice_speak";
  s.name = "Speak reply";
  s.instruction_fragment =
      "You can vocalise your reply by calling the `speak_text` tool with the text you want the user to hear. "
      "Reserve this for replies the user expects in voice.";
  s.keywords = {"speak", "say", "vocalise"};
  s.priority = 5;
  s.tool_overlay = {"tts.speak"};
  return {std::move(s), std::make_shared<SpeakTool>(std::move(tts), speak_output_dir())};
}

VoiceResponse voice_response_skill(speech::SpeechToTextHandle stt, TextToSpeechHandle tts) {
  prompt::Skill s;
  s.id = "voice_response";
  s.name = "Voice response";
  s.instruction_fragment =
      "The user is interacting via voice. After understanding their request, call the `speak_text` tool with your "
      "reply so the user hears it. If the user has shared audio, call `transcribe_audio` first to understand what "
      "they said. Keep replies short \u2014 they will be vocalised.";
  s.keywords = {"voice", "speak", "say", "audio reply", "vocalise"};
  s.priority = 7;
  s.tool_overlay = {"tts.speak", "stt.transcribe"};
  std::vector<agent::ToolHandle> tools;
  // TMPDIR is read while the skill is built, so changing it later does not move the files of an
  // existing tool.
  tools.push_back(std::make_shared<SpeakTool>(std::move(tts), speak_output_dir()));
  tools.push_back(std::make_shared<speech::TranscribeTool>(std::move(stt)));
  return {std::move(s), std::move(tools)};
}

}  // namespace nuvro::tts
