#pragma once
// The tool that lets an agent hear audio ("transcribe_audio": a file named by the model,
// transcribed by any engine, the transcript handed back as JSON) and the skill that tells the
// model when to call it.
#include <memory>

#include "engine/agent/tool.hpp"
#include "engine/prompt/skill.hpp"
#include "engine/speech/engine.hpp"

namespace nuvro::speech {

class TranscribeTool final : public agent::Tool {
 public:
  explicit TranscribeTool(SpeechToTextHandle engine);

  const agent::ToolDescriptor& descriptor() const override { return descriptor_; }
  // Args: an object by key or an array by position (audio_path, language, diarize,
  // initial_prompt); only audio_path is required. The path must name a regular file (links
  // followed); the engine reads it. Failures are kind tool: "transcribe_audio: bad args: ...",
  // "transcribe_audio: <the engine's error>".
  boost::asio::awaitable<Result<Json>> invoke(Json args, const agent::ToolContext& ctx) const override;

  const SpeechToTextHandle& engine() const { return engine_; }

 private:
  agent::ToolDescriptor descriptor_;
  SpeechToTextHandle engine_;
};

// The descriptor every TranscribeTool carries.
const agent::ToolDescriptor& transcribe_tool_descriptor();

struct VoiceInput {
  prompt::Skill skill;
  agent::ToolHandle tool;  // the TranscribeTool the skill's overlay names
};

VoiceInput voice_input_skill(SpeechToTextHandle engine);

}  // namespace nuvro::speech
