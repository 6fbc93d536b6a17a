#pragma once
// Few-shot prompts: worked examples chosen by a selector, each rendered through an example
// template, before the messages of the request itself.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/prompt/template.hpp"

namespace nuvro::prompt {

struct Example {
  std::string query_text;          // what a similarity selector compares
  VarMap vars;                     // what the example template renders with
  std::uint32_t estimated_tokens = 0;
};

class ExampleSelector {
 public:
  virtual ~ExampleSelector() = default;
  // The examples to show for the caller's variables, in order.
  virtual boost::asio::awaitable<Result<std::vector<Example>>> select(const VarMap& vars) const = 0;
};

using ExampleSelectorHandle = std::shared_ptr<const ExampleSelector>;

// The longest prefix of the examples whose sizes add up to at most `max_tokens`: the first
// example that does not fit ends the selection, even when later ones would. Never fails.
std::vector<Example> select_by_length(const std::vector<Example>& examples, std::uint32_t max_tokens);

class LengthBasedSelector final : public ExampleSelector {
 public:
  LengthBasedSelector(std::vector<Example> examples, std::uint32_t max_tokens)
      : examples_(std::move(examples)), max_tokens_(max_tokens) {}
  boost::asio::awaitable<Result<std::vector<Example>>> select(const VarMap& vars) const override;

 private:
  std::vector<Example> examples_;
  std::uint32_t max_tokens_;
};

// The selected examples through `example_template` (each with its own variables only), then
// `formatter` with the caller's.
class FewShotChatTemplate {
 public:
  FewShotChatTemplate(ChatPromptTemplate formatter, ExampleSelectorHandle selector, ChatPromptTemplate example_template)
      : formatter_(std::move(formatter)), example_template_(std::move(example_template)), selector_(std::move(selector)) {}
  // Uses `this` until it completes.
  boost::asio::awaitable<Result<std::vector<RenderedMessage>>> render(VarMap vars) const;
  const ExampleSelectorHandle& selector() const { return selector_; }

 private:
  ChatPromptTemplate formatter_;
  ChatPromptTemplate example_template_;
  ExampleSelectorHandle selector_;
};

}  // namespace nuvro::prompt
