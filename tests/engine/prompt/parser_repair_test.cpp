/*
 * Checks the two parsers that ask a model to repair a reply which failed to parse. Both run the
 * same loop: parse, request a repair on failure, parse the repaired text, and stop on success, on
 * a failed repair or when the limit is used up. They differ in the hint sent to the model, which
 * holds either the format instructions with the failed text or the original prompt with the parse
 * error. A scripted model and a counting JSON parser record the traffic, so tests can compare
 * exact call counts and hint texts.
 */
#include "engine/prompt/parser_repair.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/support/json.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::prompt {
namespace {

using test_support::parse;
using test_support::run;

// Answers from a script (the last answer repeats) and records every call.
class ScriptedRepair final : public RepairModel {
 public:
  // The script needs at least one answer, since the last one is reused once the others are spent.
  explicit ScriptedRepair(std::vector<Result<std::string>> answers) : answers_(std::move(answers)) {}
  boost::asio::awaitable<Result<std::string>> repair(std::string_view original,
                                                     std::string_view hint) const override {
    // repair is const, so the mutable call list is guarded here and in calls().
    std::lock_guard lock(mu_);
    // The views are copied into owned strings, because the texts they refer to may be gone when a
    // test reads the record.
    calls_.emplace_back(original, hint);
    // The current call is already counted, so call 1 takes index 0. With two answers, call 3 is
    // held at index 1.
    co_return answers_[std::min(calls_.size(), answers_.size()) - 1];
  }
  // Returns a copy made under the lock, so the caller can read it without holding the mutex.
  std::vector<std::pair<std::string, std::string>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::vector<Result<std::string>> answers_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, std::string>> calls_;
};

// Counts parses and instruction requests of a JSON parser.
class CountingJson final : public Parser<Json> {
 public:
  boost::asio::awaitable<Result<Json>> parse(std::string_view raw) const override {
    // Counted before parsing, so failed attempts count as well.
    ++parses;
    co_return co_await inner_.parse(raw);
  }
  std::string format_instructions() const override {
    ++instructions;
    return inner_.format_instructions();
  }
  mutable std::atomic<int> parses{0};
  mutable std::atomic<int> instructions{0};

 private:
  JsonParser inner_;
};

struct LoopCase {
  const char* what;
  std::uint32_t limit;
  std::vector<Result<std::string>> answers;
  // Parses exceed repairs by one, because the first reply is parsed before any repair. When a
  // repair itself fails there is no new text to parse and the two are equal.
  int parses, repairs;
  const char* value;  // nullptr: the run fails
};

class RepairLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(RepairLoop, ParsesEveryAnswerAndRepairsAtMostTheLimit) {
  const auto& c = GetParam();
  // Both parsers must meet the same counts, since the limit and the stopping rules do not depend
  // on the hint.
  for (bool fixing : {true, false}) {
    // New recorders for each parser, otherwise the second round would add to the first one's
    // counts.
    auto inner = std::make_shared<CountingJson>();
    auto model = std::make_shared<ScriptedRepair>(c.answers);
    PyParser p = fixing ? PyParser(std::make_shared<OutputFixingParser>(inner, model, c.limit))
                        : PyParser(std::make_shared<RetryWithErrorParser>(inner, model, "P", c.limit));
    auto r = run(p->parse("bad"));
    EXPECT_EQ(inner->parses, c.parses) << c.what;
    EXPECT_EQ(model->calls().size(), static_cast<std::size_t>(c.repairs)) << c.what;
    if (c.value != nullptr) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().display();
      EXPECT_EQ(*r, parse(c.value)) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
    }
  }
}

// A repair call that succeeds but returns text that is not JSON, as opposed to the repair call
// failing.
const Result<std::string> kBad = std::string("still bad");

// A limit of 0 behaves like 1, so one repair is still requested and its answer parsed. In "last
// repair is parsed", the limit of 2 gives the sequence parse, repair, parse, repair, parse, and
// the third parse succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepairLoop,
    ::testing::Values(
        LoopCase{"first answer repaired", 3, {std::string("[1]")}, 2, 1, "[1]"},
        LoopCase{"always bad", 3, {kBad}, 4, 3, nullptr},
        LoopCase{"zero means one", 0, {kBad}, 2, 1, nullptr},
        LoopCase{"one", 1, {kBad}, 2, 1, nullptr},
        LoopCase{"last repair is parsed", 2, {kBad, std::string("{\"ok\":true}")}, 3, 2,
                 R"({"ok":true})"},
        LoopCase{"zero still parses its one repair", 0, {std::string("7")}, 2, 1, "7"},
        LoopCase{"repair fails", 3, {kBad, fail(CoreError::internal("py repair: boom"))}, 2, 2,
                 nullptr}));

TEST(RepairLoop, AcceptedReplyNeedsNoRepair) {
  auto model = std::make_shared<ScriptedRepair>(std::vector<Result<std::string>>{kBad});
  OutputFixingParser p(std::make_shared<JsonParser>(), model, 3);
  EXPECT_EQ(*run(p.parse("1")), Json(1));
  // The first parse already succeeds, so the model is never asked even though its script holds a
  // bad answer.
  EXPECT_TRUE(model->calls().empty());
}

TEST(RepairLoop, ExhaustionReturnsTheLastParseErrorUnchanged) {
  // The texts parsed are "x", "[" and "{", each giving the loop a fresh error. Comparing with a
  // direct parse of "{" shows that the last one is returned, without a wrapper.
  auto model = std::make_shared<ScriptedRepair>(
      std::vector<Result<std::string>>{std::string("["), std::string("{")});
  RetryWithErrorParser p(std::make_shared<JsonParser>(), model, "P", 2);
  auto r = run(p.parse("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), run(JsonParser{}.parse("{")).error());
}

TEST(RepairLoop, RepairErrorEndsTheRun) {
  // The model's own error ends the run and replaces the parse error that led to the repair.
  auto err = CoreError::internal("py repair: ValueError: no");
  auto model = std::make_shared<ScriptedRepair>(std::vector<Result<std::string>>{fail(err)});
  OutputFixingParser p(std::make_shared<JsonParser>(), model, 3);
  auto r = run(p.parse("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), err);
}

TEST(OutputFixingParser, HintCarriesInstructionsAndTheFailedText) {
  // With a limit of 2 and an answer that never parses, the model is called twice, which shows how
  // the hint changes between rounds.
  auto inner = std::make_shared<CountingJson>();
  auto model = std::make_shared<ScriptedRepair>(std::vector<Result<std::string>>{std::string("oops")});
  OutputFixingParser p(inner, model, 2);
  (void)run(p.parse("X"));
  const std::string prefix =
      "Output below failed format instructions. Re-emit corrected output.\n\nFormat:\n"
      "Respond with a single valid JSON value.\n\nFailed output:\n";
  auto calls = model->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(std::string("X"), prefix + "X"));
  // The second round works on the previous repair, "oops", and no longer on the first text.
  EXPECT_EQ(calls[1], std::make_pair(std::string("oops"), prefix + "oops"));
  EXPECT_EQ(inner->instructions, 1) << "instructions are asked once per run";
  EXPECT_EQ(p.format_instructions(), "Respond with a single valid JSON value.");
  EXPECT_EQ(inner->instructions, 2) << "and anew for every format_instructions()";
}

TEST(RetryWithErrorParser, HintCarriesThePromptAndTheFullErrorDisplay) {
  auto model = std::make_shared<ScriptedRepair>(std::vector<Result<std::string>>{std::string("1")});
  RetryWithErrorParser p(std::make_shared<JsonParser>(), model, "Give a number", 3);
  EXPECT_EQ(*run(p.parse("{")), Json(1));
  // Parsing the same text directly gives the exact error to look for, so the test does not
  // hard-code the JSON library's wording.
  auto error = run(JsonParser{}.parse("{")).error();
  ASSERT_EQ(model->calls().size(), 1u);
  EXPECT_EQ(model->calls()[0].second, "Original prompt:\nGive a number\n\nError on previous output:\n" +
                                          error.display() + "\n\nReply again, conforming to the prompt.");
  EXPECT_TRUE(error.display().starts_with("tool invocation failed: json parse: "));
  EXPECT_EQ(p.format_instructions(), "Respond with a single valid JSON value.");
}

}  // namespace
}  // namespace nuvro::prompt
