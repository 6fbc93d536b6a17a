/*
 * Picks a client by provider name and implements the one client available, which answers from
 * memory. The constructor works out the token count, response() builds a fresh answer from the
 * stored fields, and complete wraps that in a coroutine. Nothing is written after construction, so
 * concurrent calls need no lock.
 */
#include "engine/agent/model.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/base/text.hpp"

namespace nuvro::agent {

std::size_t count_code_points(std::string_view text) {
  return std::size_t(std::count_if(text.begin(), text.end(), [](char c) {
    // Without the cast, a signed char would make 0xA9 negative and count it as ASCII. "é" (0xC3
    // 0xA9) counts once, through 0xC3.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 || b > 0xBF;
  }));
}

MockInferenceClient::MockInferenceClient(std::string reply, std::uint8_t provider_kind)
    : reply_(std::move(reply)), provider_kind_(provider_kind) {
  // Adding 3 rounds up: 0 code points give 0 tokens, 4 give 1 and 5 give 2.
  const std::size_t tokens = (count_code_points(reply_) + 3) / 4;
  // Clamped before narrowing, so a huge count cannot wrap to a small one.
  output_tokens_ = static_cast<std::uint32_t>(
      std::min<std::size_t>(tokens, std::numeric_limits<std::uint32_t>::max()));
}

InferenceResponse MockInferenceClient::response() const {
  InferenceResponse r;
  r.text = reply_;
  r.usage.output_tokens = output_tokens_;
  r.finish_reason = core::FinishReason::Stop;
  return r;
}

Result<InferenceClientHandle> inference_client_for(std::string_view provider) {
  if (provider == "mock") return std::make_shared<const MockInferenceClient>();
  if (provider == "anthropic" || provider == "openai" || provider == "gemini")
    return std::unexpected(CoreError::inference(fmt::format(
        "inference provider {} is not wired into py-bindings yet; enable the provider-{} feature on "
        "nuvro-agents-agent and extend crate::inference::build_inference_client. Use \"mock\" for smoke tests.",
        quoted(provider), provider)));
  return std::unexpected(CoreError::inference(
      fmt::format("unknown inference provider {}; expected one of mock|anthropic|openai|gemini", quoted(provider))));
}

InferenceOp MockInferenceClient::complete(InferenceRequest) const { co_return response(); }

}  // namespace nuvro::agent
