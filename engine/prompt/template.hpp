#pragma once
// Prompt templates: a text with "{name}" placeholders, and chat templates made of message
// templates plus partial variables. Rendering is plain text replacement and never fails: no
// escaping of braces, no expressions, unknown placeholders stay as written.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/prompt/message_role.hpp"

namespace nuvro::prompt {

// Variable name -> value: a JSON object's member map, so a converted dict moves in without a
// copy. Rendering walks it in its (byte) order of names.
using VarMap = Json::object_t;

// "system", "assistant" and "tool" (exactly) give those roles; any other text gives user.
MessageRole role_from_text(std::string_view text);

// How a value is written into a template: a string bare, anything else as compact JSON.
void append_value_text(std::string& out, const Json& value);

// For each variable in map order, replaces every non-overlapping "{name}" of the current text,
// left to right, resuming after the inserted text (so a value holding its own placeholder is
// inserted once). Text brought in by one variable is open to the variables after it.
std::string render_string(std::string_view text, const VarMap& vars);

// A variable whose value is a string, both borrowed.
struct TextVar {
  std::string_view name;
  std::string_view value;
};

// render_string with string values and no map to build: sorts `vars` (unique names) into the
// map's order, then renders exactly as render_string would.
std::string render_text_vars(std::string_view text, std::span<TextVar> vars);

// One text with "{name}" placeholders.
struct StringTemplate {
  std::string text;
  std::string render(const VarMap& vars) const { return render_string(text, vars); }
};

struct RenderedMessage {
  MessageRole role = MessageRole::User;
  std::string content;
  bool operator==(const RenderedMessage&) const = default;
};

// One message of a chat template: a system, user or assistant text to render, or a placeholder
// naming a variable whose value is a list of messages.
struct MessageTemplate {
  enum class Kind : std::uint8_t { System, User, Assistant, Placeholder };
  Kind kind = Kind::User;
  std::string text;  // the template text, or the placeholder's variable name

  static MessageTemplate system(std::string text) { return {Kind::System, std::move(text)}; }
  static MessageTemplate user(std::string text) { return {Kind::User, std::move(text)}; }
  static MessageTemplate assistant(std::string text) { return {Kind::Assistant, std::move(text)}; }
  static MessageTemplate placeholder(std::string key) { return {Kind::Placeholder, std::move(key)}; }
  bool operator==(const MessageTemplate&) const = default;
};

// "system", "user", "assistant" or "placeholder".
std::string_view kind_name(MessageTemplate::Kind kind);

// An ordered list of message templates and the partial variables they render with. Never
// changed once made: with_partial gives a new template.
class ChatPromptTemplate {
 public:
  ChatPromptTemplate() = default;
  explicit ChatPromptTemplate(std::vector<MessageTemplate> messages, VarMap partials = {})
      : messages_(std::move(messages)), partials_(std::move(partials)) {}

  const std::vector<MessageTemplate>& messages() const { return messages_; }
  const VarMap& partials() const { return partials_; }

  // A copy whose partial `key` is `value` (replacing an earlier one).
  ChatPromptTemplate with_partial(std::string key, Json value) const;

  // Variables override partials of the same name. A text message is string-rendered with the
  // merged variables; a placeholder whose variable is an array adds one message per element
  // (role from a string "role" member, content from a string "content" member, else user and
  // empty; contents are not rendered); any other value, or none, adds nothing.
  std::vector<RenderedMessage> render(const VarMap& vars) const;

 private:
  std::vector<MessageTemplate> messages_;
  VarMap partials_;
};

// Assembles a chat template in place; build() moves everything out and leaves it empty.
class ChatPromptTemplateBuilder {
 public:
  void add(MessageTemplate message) { messages_.push_back(std::move(message)); }
  void partial(std::string key, Json value) { partials_.insert_or_assign(std::move(key), std::move(value)); }
  ChatPromptTemplate build();

 private:
  std::vector<MessageTemplate> messages_;
  VarMap partials_;
};

}  // namespace nuvro::prompt
