#pragma once
// Output parsers: turn a model's raw reply into a value and say, as format instructions, which
// shape the reply should take.
//
// Parsers are immutable and shared freely between threads; a parse keeps no state in the object.
// `parse` returns a lazy awaitable that borrows the parser and the text: the caller keeps both
// alive until it completes. Every parse failure is a CoreError of the tool kind.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"

namespace nuvro::prompt {

template <class T>
class Parser {
 public:
  virtual ~Parser() = default;
  virtual boost::asio::awaitable<Result<T>> parse(std::string_view raw) const = 0;
  virtual std::string format_instructions() const = 0;
};

// The one handle parsers travel in: a parser whose output is a JSON value.
using PyParser = std::shared_ptr<const Parser<Json>>;

// ---- text rules shared by the parsers ------------------------------------------------

// The pieces between "\n"; a "\r" right before a "\n" is dropped; a final piece without "\n"
// is a line too, but a final "\n" does not open an empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// Trims the reply; when it opens with "```", drops the first line and then a last line that
// trims to "```". A fence after prose is not looked for.
std::string strip_code_fence(std::string_view raw);

// The synchronous reads behind the parsers below.
Result<Json> read_json_reply(std::string_view raw);
Result<Json> read_xml_tags(std::string_view raw);
Result<Json> read_key_value_lines(std::string_view raw);
std::vector<std::string> read_comma_list(std::string_view raw);

// ---- basic parsers ---------------------------------------------------------------------

// One complete JSON value after fence stripping.
class JsonParser final : public Parser<Json> {
 public:
  boost::asio::awaitable<Result<Json>> parse(std::string_view raw) const override;
  std::string format_instructions() const override;
};

// <name>value</name> pairs into an object of strings; nested tags stay text.
class XmlParser final : public Parser<Json> {
 public:
  boost::asio::awaitable<Result<Json>> parse(std::string_view raw) const override;
  std::string format_instructions() const override;
};

// "key: value" lines into an object of strings.
class YamlParser final : public Parser<Json> {
 public:
  boost::asio::awaitable<Result<Json>> parse(std::string_view raw) const override;
  std::string format_instructions() const override;
};

// Comma-separated values; never fails.
class CommaListParser final : public Parser<std::vector<std::string>> {
 public:
  boost::asio::awaitable<Result<std::vector<std::string>>> parse(std::string_view raw) const override;
  std::string format_instructions() const override;
};

// Lifts a parser of texts into the JSON handle: a list of texts becomes an array of strings,
// one text a string; errors and instructions pass through.
template <class T>
class JsonLift final : public Parser<Json> {
 public:
  explicit JsonLift(std::shared_ptr<const Parser<T>> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<Json>> parse(std::string_view raw) const override {
    auto r = co_await inner_->parse(raw);
    if (!r) co_return fail(std::move(r.error()));
    co_return Json(std::move(*r));
  }
  std::string format_instructions() const override { return inner_->format_instructions(); }

 private:
  std::shared_ptr<const Parser<T>> inner_;
};

template <class T>
PyParser lift_to_json(std::shared_ptr<const Parser<T>> inner) {
  return std::make_shared<const JsonLift<T>>(std::move(inner));
}

}  // namespace nuvro::prompt
