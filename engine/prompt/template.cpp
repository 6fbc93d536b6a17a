/*
 * Fills "{name}" placeholders in plain texts and chat templates. The public render functions all
 * go through one loop that applies the variables in name order to a growing text, so a value
 * inserted early can itself be filled by a later name. A chat render looks at the call's variables
 * before the stored partials, and a placeholder message is expanded into the messages of a list
 * variable instead of being rendered as text.
 */
#include "engine/prompt/template.hpp"

#include <algorithm>
#include <utility>

namespace nuvro::prompt {
namespace {

// Replaces every non-overlapping `needle` of `text` from `pos` (its first match), scanning left
// to right from where the last one ended, by `with`. `scratch` is reused across calls so a
// render allocates little.
void replace_from(std::string& text, std::string& scratch, std::size_t pos, std::string_view needle,
                  std::string_view with) {
  // `with` must not point into `scratch`, which is cleared here while `with` is still to be read.
  scratch.clear();
  scratch.reserve(text.size() + with.size());
  std::size_t from = 0;
  while (pos != std::string::npos) {
    // For "a{n}b" with "XY": "a" and "XY" are appended, `from` moves to 4, and the tail "b"
    // completes "aXYb".
    scratch.append(text, from, pos - from);
    scratch.append(with);
    from = pos + needle.size();
    pos = text.find(needle, from);
  }
  scratch.append(text, from);
  // The swap hands the old text's buffer to `scratch`, ready for the next replacement.
  text.swap(scratch);
}

// The value's text is written only once a match is found.
void replace_all(std::string& text, std::string& scratch, std::string_view needle, const Json& value) {
  const std::size_t pos = text.find(needle);
  if (pos == std::string::npos) return;
  // A string is used in place, without the copy that other values need for their JSON text.
  if (value.is_string()) return replace_from(text, scratch, pos, needle, value.get_ref<const std::string&>());
  std::string dumped;
  append_value_text(dumped, value);
  replace_from(text, scratch, pos, needle, dumped);
}

// The rendering loop over (name, value) in name order: "{name}" built in one reused buffer.
template <class Vars, class Replace>
std::string render_each(std::string_view text, const Vars& for_each, Replace&& replace) {
  std::string out(text);
  // No brace, no placeholder: nothing any variable could replace.
  if (out.find('{') == std::string::npos) return out;
  std::string needle;
  std::string scratch;
  // Order matters: with a = "{b}" and b = "x", "{a}" becomes "x", but with a = "x" and b = "{a}",
  // "{b}" stays "{a}", because a has already had its pass.
  for_each([&](std::string_view name, const auto& value) {
    needle.clear();
    needle += '{';
    needle += name;
    needle += '}';
    replace(out, scratch, needle, value);
  });
  return out;
}

// Visits the entries of `over` and `under` as one map in name order, `over` winning a name both
// hold: the merged map of a chat render without copying either.
template <class F>
void for_each_merged(const VarMap& over, const VarMap& under, F&& f) {
  // A merge walk that relies on both maps iterating in ascending name order. With `over` holding a
  // and c and `under` holding b and c, it visits a, b, then c from `over`.
  auto a = over.begin();
  auto b = under.begin();
  while (a != over.end() || b != under.end()) {
    if (b == under.end() || (a != over.end() && a->first <= b->first)) {
      // Steps past the overridden entry, which would otherwise be visited on the next round.
      if (b != under.end() && a->first == b->first) ++b;
      f(a->first, a->second);
      ++a;
    } else {
      f(b->first, b->second);
      ++b;
    }
  }
}

std::string render_merged(std::string_view text, const VarMap& over, const VarMap& under) {
  return render_each(
      text, [&](auto&& f) { for_each_merged(over, under, f); },
      [](std::string& out, std::string& scratch, std::string_view needle, const Json& value) {
        replace_all(out, scratch, needle, value);
      });
}

// Looks up a single name with the same precedence as the merged walk. The pointer refers into one
// of the maps.
const Json* find_merged(const VarMap& over, const VarMap& under, const std::string& name) {
  if (auto it = over.find(name); it != over.end()) return &it->second;
  if (auto it = under.find(name); it != under.end()) return &it->second;
  return nullptr;
}

// The string member `name` of an object element, or nullptr.
const std::string* string_member(const Json& element, const char* name) {
  auto it = element.find(name);
  if (it == element.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Each element yields one message, even one that is not an object or lacks usable members; such a
// message keeps its default fields.
void append_placeholder(std::vector<RenderedMessage>& out, const Json& list) {
  for (const Json& element : list) {
    RenderedMessage m;
    if (element.is_object()) {
      if (const std::string* role = string_member(element, "role")) m.role = role_from_text(*role);
      if (const std::string* content = string_member(element, "content")) m.content = *content;
    }
    out.push_back(std::move(m));
  }
}

const VarMap kNoVars;

}  // namespace

// An unknown role name is read as the user's rather than reported.
MessageRole role_from_text(std::string_view text) { return role_from_name(text).value_or(MessageRole::User); }

// Strings go in without JSON quotes, so "hi" adds hi; a number, list or object adds its JSON text.
void append_value_text(std::string& out, const Json& value) {
  if (value.is_string()) out += value.get_ref<const std::string&>();
  else json_dump_to(out, value);
}

std::string render_string(std::string_view text, const VarMap& vars) {
  return render_merged(text, vars, kNoVars);
}

std::string render_text_vars(std::string_view text, std::span<TextVar> vars) {
  // Sorts the caller's span in place, so its order changes. Entries of equal name may be applied
  // in either order.
  std::ranges::sort(vars, {}, &TextVar::name);
  return render_each(
      text, [&](auto&& f) { for (const TextVar& v : vars) f(v.name, v.value); },
      [](std::string& out, std::string& scratch, std::string_view needle, std::string_view with) {
        if (const std::size_t pos = out.find(needle); pos != std::string::npos)
          replace_from(out, scratch, pos, needle, with);
      });
}

std::string_view kind_name(MessageTemplate::Kind kind) {
  switch (kind) {
    case MessageTemplate::Kind::System: return "system";
    case MessageTemplate::Kind::User: return "user";
    case MessageTemplate::Kind::Assistant: return "assistant";
    case MessageTemplate::Kind::Placeholder: return "placeholder";
  }
  // Reached only by a value outside the enumeration.
  return "user";
}

// The template itself stays unchanged; in the copy, an existing partial of that name is
// overwritten.
ChatPromptTemplate ChatPromptTemplate::with_partial(std::string key, Json value) const {
  ChatPromptTemplate copy = *this;
  copy.partials_.insert_or_assign(std::move(key), std::move(value));
  return copy;
}

std::vector<RenderedMessage> ChatPromptTemplate::render(const VarMap& vars) const {
  std::vector<RenderedMessage> out;
  // Only a starting size, since a placeholder may add no messages or many.
  out.reserve(messages_.size());
  for (const MessageTemplate& m : messages_) {
    switch (m.kind) {
      case MessageTemplate::Kind::System:
        out.push_back({MessageRole::System, render_merged(m.text, vars, partials_)});
        break;
      case MessageTemplate::Kind::User:
        out.push_back({MessageRole::User, render_merged(m.text, vars, partials_)});
        break;
      case MessageTemplate::Kind::Assistant:
        out.push_back({MessageRole::Assistant, render_merged(m.text, vars, partials_)});
        break;
      case MessageTemplate::Kind::Placeholder:
        // Here the text is the bare variable name. A call variable that is not an array hides a
        // partial of the same name, and then nothing is added.
        if (const Json* list = find_merged(vars, partials_, m.text); list && list->is_array())
          append_placeholder(out, *list);
        break;
    }
  }
  return out;
}

ChatPromptTemplate ChatPromptTemplateBuilder::build() {
  // Moves the contents out and leaves the builder empty, so a second build without new input gives
  // an empty template.
  ChatPromptTemplate built(std::exchange(messages_, {}), std::exchange(partials_, {}));
  return built;
}

}  // namespace nuvro::prompt
