#pragma once
// Parsers that mend a failed reply by asking a repair model and parsing its answer.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/parts.hpp"
#include "engine/prompt/parser.hpp"

namespace nuvro::prompt {

// Anything that turns a failed output and a hint into corrected text. Shared between runs; the
// awaitable borrows the model and both texts until it completes.
class RepairModel {
 public:
  virtual ~RepairModel() = default;
  virtual boost::asio::awaitable<Result<std::string>> repair(std::string_view original,
                                                             std::string_view hint) const = 0;
};

using RepairModelHandle = std::shared_ptr<const RepairModel>;

std::string output_fixing_hint(std::string_view instructions, std::string_view failed);
std::string retry_with_error_hint(std::string_view original_prompt, const CoreError& error);

// Both loops: parse; on a failure ask the repair model and parse its answer, with at most
// max(limit, 1) repair calls. Every answer is parsed; when the last one fails too, that parse
// error is returned as `inner` gave it. A repair failure ends the run with its own error.
class OutputFixingParser final : public Parser<Json>, public base::Composite {
 public:
  OutputFixingParser(PyParser inner, RepairModelHandle repair, std::uint32_t max_attempts)
      : inner_(std::move(inner)), repair_(std::move(repair)), max_attempts_(max_attempts) {}
  boost::asio::awaitable<Result<Json>> parse(std::string_view raw) const override;
  std::string format_instructions() const override { return inner_->format_instructions(); }

  int visit_parts(base::PartVisitor& v) const override {
    if (int r = v(inner_)) return r;
    return v(repair_);
  }

 private:
  PyParser inner_;
  RepairModelHandle repair_;
  std::uint32_t max_attempts_;
};

class RetryWithErrorParser final : public Parser<Json>, public base::Composite {
 public:
  RetryWithErrorParser(PyParser inner, RepairModelHandle repair, std::string original_prompt,
                       std::uint32_t max_retries)
      : inner_(std::move(inner)),
        repair_(std::move(repair)),
        original_prompt_(std::move(original_prompt)),
        max_retries_(max_retries) {}
  boost::asio::awaitable<Result<Json>> parse(std::string_view raw) const override;
  std::string format_instructions() const override { return inner_->format_instructions(); }

  int visit_parts(base::PartVisitor& v) const override {
    if (int r = v(inner_)) return r;
    return v(repair_);
  }

 private:
  PyParser inner_;
  RepairModelHandle repair_;
  std::string original_prompt_;
  std::uint32_t max_retries_;
};

}  // namespace nuvro::prompt
