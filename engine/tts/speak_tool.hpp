#pragma once
// The tool that lets an agent speak ("speak_text": the engine's audio written to a new file in
// the output folder, its description handed back as JSON) and the two voice skills.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/agent/tool.hpp"
#include "engine/prompt/skill.hpp"
#include "engine/speech/engine.hpp"
#include "engine/tts/engine.hpp"

namespace nuvro::tts {

class SpeakTool final : public agent::Tool {
 public:
  SpeakTool(TextToSpeechHandle engine, std::string output_dir);

  const agent::ToolDescriptor& descriptor() const override { return descriptor_; }
  // Args: {"text", "voice"} (voice null or absent: "default") or exactly [text, voice]. The
  // file is created new (never through a link, mode 0600) as speak-<ns>.wav, or speak-<ns>-<k>.wav
  // when that name is taken; a failed write removes it. Failures are kind tool:
  // "speak_text: bad args: ...", "speak_text: <engine error>", "speak_text: wav encode: ...",
  // "speak_text: write: <system text>".
  boost::asio::awaitable<Result<Json>> invoke(Json args, const agent::ToolContext& ctx) const override;

  const TextToSpeechHandle& engine() const { return engine_; }
  const std::string& output_dir() const { return output_dir_; }

 private:
  agent::ToolDescriptor descriptor_;
  TextToSpeechHandle engine_;
  std::string output_dir_;
};

// The descriptor every SpeakTool carries.
const agent::ToolDescriptor& speak_tool_descriptor();

// The system temporary folder now: TMPDIR as it is (empty: the working folder), else "/tmp".
std::string speak_output_dir();

// Creates `dir`/speak-<ns>.wav new (O_EXCL, no link followed, mode 0600), or speak-<ns>-<k>.wav
// while the name is taken, and writes `content` (null: nothing) whole; a failed write removes
// the file. The error is the system's text.
std::expected<std::filesystem::path, std::string> write_speak_file(const std::filesystem::path& dir,
                                                                   std::uint64_t ns,
                                                                   const std::vector<std::uint8_t>* content);

// "pcm_16000_1", "ulaw_8000", or the format's kind name.
std::string short_format_name(const AudioFormat& format);

struct VoiceSpeak {
  prompt::Skill skill;
  agent::ToolHandle tool;  // the speak tool
};

struct VoiceResponse {
  prompt::Skill skill;
  std::vector<agent::ToolHandle> tools;  // the speak tool, then the transcribe tool
};

VoiceSpeak voice_speak_skill(TextToSpeechHandle tts);
VoiceResponse voice_response_skill(speech::SpeechToTextHandle stt, TextToSpeechHandle tts);

}  // namespace nuvro::tts
