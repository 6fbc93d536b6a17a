/*
 * Runs an inner parser and, while it fails, asks a repair model for new text to parse. Both parser
 * classes share one loop and differ only in the hint they build: one quotes the format
 * instructions and the failed output, the other the original prompt and the parse error.
 */
#include "engine/prompt/parser_repair.hpp"

#include <algorithm>
#include <functional>

namespace nuvro::prompt {
namespace {

using HintFn = std::function<std::string(std::string_view failed, const CoreError& error)>;

boost::asio::awaitable<Result<Json>> repair_loop(const Parser<Json>& inner, const RepairModel& model,
                                                 std::string_view raw, std::uint32_t limit,
                                                 HintFn hint) {
  // A limit of 0 still allows one repair.
  const std::uint32_t max_repairs = std::max<std::uint32_t>(limit, 1);
  std::string text(raw);
  for (std::uint32_t repairs = 0;; ++repairs) {
    auto parsed = co_await inner.parse(text);
    // The limit is tested after the parse, so the last repaired text is parsed too: a limit of 2
    // gives up to three parses and two repairs.
    if (parsed || repairs == max_repairs) co_return parsed;
    auto fixed = co_await model.repair(text, hint(text, parsed.error()));
    if (!fixed) co_return fail(std::move(fixed.error()));
    // Replaced only once the repair has completed, because the model borrows the old text until
    // then. The next hint therefore describes the latest failure, not the first reply.
    text = std::move(*fixed);
  }
}

}  // namespace

std::string output_fixing_hint(std::string_view instructions, std::string_view failed) {
  std::string out = "Output below failed format instructions. Re-emit corrected output.\n\nFormat:\n";
  out.append(instructions).append("\n\nFailed output:\n").append(failed);
  return out;
}

std::string retry_with_error_hint(std::string_view original_prompt, const CoreError& error) {
  std::string out = "Original prompt:\n";
  out.append(original_prompt)
      .append("\n\nError on previous output:\n")
      .append(error.display())
      .append("\n\nReply again, conforming to the prompt.");
  return out;
}

boost::asio::awaitable<Result<Json>> OutputFixingParser::parse(std::string_view raw) const {
  // Asked once per run, before the first attempt.
  const std::string instructions = inner_->format_instructions();
  // The hint captures the instructions by reference; they live in this coroutine's frame, which
  // outlasts the awaited loop.
  co_return co_await repair_loop(*inner_, *repair_, raw, max_attempts_,
                                 [&](std::string_view failed, const CoreError&) {
                                   return output_fixing_hint(instructions, failed);
                                 });
}

boost::asio::awaitable<Result<Json>> RetryWithErrorParser::parse(std::string_view raw) const {
  co_return co_await repair_loop(*inner_, *repair_, raw, max_retries_,
                                 [this](std::string_view, const CoreError& error) {
                                   return retry_with_error_hint(original_prompt_, error);
                                 });
}

}  // namespace nuvro::prompt
