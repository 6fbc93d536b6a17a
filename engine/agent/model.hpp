#pragma once
// The seam between the agent turn loop and a language model: one request per model call, one
// response with the model's text, the tool calls it asks for, the token usage and why it stopped.
//
// `InferenceClient` implementations are immutable and shared by every turn that holds them;
// `complete` may be called concurrently from many turns and threads. The mock client answers
// every request with a fixed reply, so agents run end to end without a model service.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agent/tool.hpp"
#include "engine/agent/tool_call_parser.hpp"
#include "engine/base/error.hpp"
#include "engine/core/records.hpp"
#include "engine/prompt/message_role.hpp"

namespace nuvro::agent {

// system (0), user (1), assistant (2), tool (3).
using ChatRole = prompt::MessageRole;

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// Optional sampling settings; a client leaves unset ones to the service's defaults.
struct SamplingSettings {
  std::optional<std::uint64_t> seed;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  std::optional<std::uint32_t> max_output_tokens;
  bool operator==(const SamplingSettings&) const = default;
};

struct InferenceRequest {
  std::string request_id;             // "turn-" + 16 hex digits
  std::string model;
  std::vector<ChatMessage> messages;  // the whole conversation so far, in order
  std::vector<ToolDescriptor> tools;  // what the model may call; the turn loop offers none
  std::uint32_t token_limit = 0;      // what is left of the turn's token budget
  bool stream = true;                 // ask for a streamed answer where the service offers one
  SamplingSettings sampling;
};

struct InferenceResponse {
  std::string text;
  std::vector<ParsedToolCall> tool_calls;  // in the order the model gave them
  core::TokenUsage usage;
  core::FinishReason finish_reason = core::FinishReason::Stop;
  bool operator==(const InferenceResponse&) const = default;
};

using InferenceOp = boost::asio::awaitable<Result<InferenceResponse>>;

class InferenceClient {
 public:
  virtual ~InferenceClient() = default;
  // Which kind of service answers; 0 for the mock.
  virtual std::uint8_t provider_kind() const = 0;
  // The operation owns the request until it completes; the caller keeps the client alive.
  virtual InferenceOp complete(InferenceRequest request) const = 0;
};

using InferenceClientHandle = std::shared_ptr<const InferenceClient>;

// The reply Python agents built with the "mock" provider answer with.
inline constexpr std::string_view kMockReply = "[mock] PyAgent.run_turn smoke response";

// Answers every request, without waiting and without reading it, with its reply, no tool calls,
// output_tokens = (code points of the reply + 3) / 4, every other count 0, finish reason stop.
class MockInferenceClient final : public InferenceClient {
 public:
  explicit MockInferenceClient(std::string reply = std::string(kMockReply), std::uint8_t provider_kind = 0);

  const std::string& reply() const { return reply_; }
  std::uint8_t provider_kind() const override { return provider_kind_; }
  InferenceOp complete(InferenceRequest request) const override;

  // The response `complete` gives, without the coroutine.
  InferenceResponse response() const;

 private:
  std::string reply_;
  std::uint8_t provider_kind_;
  std::uint32_t output_tokens_;  // fixed by the reply, so counted once
};

// The client a provider name selects, compared exactly (case counts): "mock" gives the mock with
// the stock reply and provider kind 0. "anthropic", "openai" and "gemini" are known but have no
// client in this build; they and every other name fail with an Inference error saying so.
Result<InferenceClientHandle> inference_client_for(std::string_view provider);

// Code points of UTF-8 text: the bytes that are not continuation bytes (0x80 to 0xBF).
std::size_t count_code_points(std::string_view text);

}  // namespace nuvro::agent
