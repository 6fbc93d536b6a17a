/*
 * Checks placeholder substitution in strings and the chat templates built on it. Substitution goes
 * variable by variable in byte order of the names, so text brought in by one variable can be
 * filled by a later one but not by an earlier one. Chat templates merge stored partials with the
 * variables of the call, the latter winning, then render their messages in order and expand
 * history placeholders into messages. A builder collects messages and partials and gives them up
 * when it builds.
 */
#include "engine/prompt/template.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "tests/engine/support/json.hpp"

namespace nuvro::prompt {
namespace {

// Lets a test write its variables as a JSON object, so values keep their JSON types.
VarMap vars(std::string_view json_object) {
  Json parsed = test_support::parse(json_object);
  VarMap out;
  for (auto& [k, v] : parsed.items()) out.emplace(k, v);
  return out;
}

// One row serves two tests: the map form runs it as it stands, the text form when its variables
// are all strings.
struct StringCase {
  const char* text;
  const char* vars;
  const char* expected;
};

// Doubled braces are no escape: in {{x}} the inner {x} is replaced and the outer pair stays,
// giving {1}. Unknown names and an unclosed brace are left in the text without an error. An empty
// name is a name like any other, so {} can be filled.
const StringCase kStringCases[] = {
    StringCase{"Hi {name}, {name}!", R"({"name":"Ann"})", "Hi Ann, Ann!"},
    // non-strings as compact JSON, object keys sorted
    StringCase{"{n} {t} {z} {l} {o} {f}",
               R"({"n":3,"t":true,"z":null,"l":[1,"a"],"o":{"b":1,"a":2},"f":1.5})",
               R"(3 true null [1,"a"] {"a":2,"b":1} 1.5)"},
    StringCase{"{{x}}", R"({"x":1})", "{1}"},
    // names are taken literally, blanks included
    StringCase{"{missing} and { name }", R"({"name":"x"})", "{missing} and { name }"},
    StringCase{"{ name }", R"({" name ":"x"})", "x"},
    StringCase{"{}", R"({"":"e"})", "e"},
    StringCase{"a {x} b", "{}", "a {x} b"},
    StringCase{"no braces", R"({"x":1})", "no braces"},
    StringCase{"{x", R"({"x":1})", "{x"},
    StringCase{"", R"({"x":1})", ""},
    StringCase{"{x}{x}{x}", R"({"x":""})", ""},
    StringCase{"héllo {x}", R"({"x":"wörld"})", "héllo wörld"},
    // applied in byte order of the names: "z" (7A) before "é" (C3 A9), so z's "{é}" is filled
    StringCase{"{z}{é}", R"({"é":"E","z":"{é}"})", "EE"},
    StringCase{"{a}", R"({"b":"B","a":"{b}"})", "B"},
};

TEST(RenderString, ReplacesPlaceholdersByValueText) {
  for (const StringCase& c : kStringCases)
    EXPECT_EQ(render_string(c.text, vars(c.vars)), c.expected) << c.text << " with " << c.vars;
}

// The borrowed-text form, given its variables in any order, renders as the map does.
TEST(RenderString, TextVariablesRenderAsTheMap) {
  for (const StringCase& c : kStringCases) {
    const VarMap map = vars(c.vars);
    // Text variables hold strings alone, so rows with numbers, null, arrays or objects do not
    // apply here.
    if (!std::ranges::all_of(map, [](const auto& kv) { return kv.second.is_string(); })) continue;
    std::vector<TextVar> texts;
    for (const auto& [name, value] : map) texts.push_back({name, value.get_ref<const std::string&>()});
    // Reversing hands the variables over in a different order, so the function has to restore the
    // name order itself. With é applied before z, the row {z}{é} would end as {é}E instead of EE.
    std::ranges::reverse(texts);
    EXPECT_EQ(render_text_vars(c.text, texts), c.expected) << c.text << " with " << c.vars;
  }
}

TEST(RenderString, AValueHoldingItsOwnPlaceholderIsInsertedOnce) {
  // Inserted text is not searched again for the same name; doing so would never finish here, since
  // the value contains its own placeholder.
  EXPECT_EQ(render_string("{x}-{x}", vars(R"({"x":"<{x}>"})")), "<{x}>-<{x}>");
}

TEST(RenderString, VariablesApplyInByteOrderOfTheirNames) {
  // "a" comes first, so the "{b}" it brings in is filled by the later "b"; "b" brings in "{a}",
  // which stays because "a" has already been applied.
  EXPECT_EQ(render_string("{a}", vars(R"({"a":"{b}","b":"B"})")), "B");
  EXPECT_EQ(render_string("{b}", vars(R"({"a":"A","b":"{a}"})")), "{a}");
}

TEST(RoleFromText, OnlyTheExactNamesGiveTheirRoles) {
  struct C { const char* text; MessageRole role; };
  // Anything unknown becomes the user role, including a name with a capital or a trailing blank.
  for (const C& c : {C{"system", MessageRole::System}, C{"assistant", MessageRole::Assistant},
                     C{"tool", MessageRole::Tool}, C{"user", MessageRole::User},
                     C{"System", MessageRole::User}, C{"", MessageRole::User},
                     C{"assistant ", MessageRole::User}}) {
    EXPECT_EQ(role_from_text(c.text), c.role) << '"' << c.text << '"';
  }
}

// Gives a braced list a type, which it needs to be compared inside an EXPECT_EQ.
std::vector<RenderedMessage> msgs(std::initializer_list<RenderedMessage> m) { return m; }

TEST(ChatRender, VariablesOverridePartialsAndTextsRenderInOrder) {
  ChatPromptTemplate t({MessageTemplate::system("S {name}"), MessageTemplate::user("U {name} {q}"),
                        MessageTemplate::assistant("A")},
                       vars(R"({"name":"P","q":"Q"})"));
  // The variable V hides the partial P for this call, while q still comes from the partials. The
  // next render without variables shows that P was not overwritten.
  EXPECT_EQ(t.render(vars(R"({"name":"V"})")),
            msgs({{MessageRole::System, "S V"}, {MessageRole::User, "U V Q"}, {MessageRole::Assistant, "A"}}));
  EXPECT_EQ(t.render({}),
            msgs({{MessageRole::System, "S P"}, {MessageRole::User, "U P Q"}, {MessageRole::Assistant, "A"}}));
}

TEST(ChatRender, MergedVariablesKeepNameOrderAcrossPartialsAndVariables) {
  // The "{b}" that the partial "a" brings in is filled by the variable "b" applied after it.
  ChatPromptTemplate t({MessageTemplate::user("{a}|{b}")}, vars(R"({"a":"{b}","c":"{a}"})"));
  // Applying the variables first and the partials second would give {b}|B, so the two sets must be
  // merged before substitution starts.
  EXPECT_EQ(t.render(vars(R"({"b":"B"})")), msgs({{MessageRole::User, "B|B"}}));
}

TEST(ChatRender, PlaceholderAddsOneMessagePerArrayElement) {
  ChatPromptTemplate t({MessageTemplate::system("s"), MessageTemplate::placeholder("history"),
                        MessageTemplate::user("{name}")});
  // No element is skipped: six entries give six messages. An unknown, missing or non-string role
  // becomes user, and content that is missing or not a string becomes empty, as for the bare
  // string. The text {name} stays as it is even though name is set, because history content is not
  // treated as a template.
  auto out = t.render(vars(R"({"name":"N","history":[
      {"role":"assistant","content":"a"},
      {"role":"bogus","content":"b"},
      {"content":7},
      "bare",
      {"role":"tool","content":"{name}"},
      {"role":1,"content":"c"}]})"));
  EXPECT_EQ(out, msgs({{MessageRole::System, "s"},
                       {MessageRole::Assistant, "a"},
                       {MessageRole::User, "b"},
                       {MessageRole::User, ""},
                       {MessageRole::User, ""},
                       {MessageRole::Tool, "{name}"},
                       {MessageRole::User, "c"},
                       {MessageRole::User, "N"}}));
}

TEST(ChatRender, PlaceholderWithoutAnArrayAddsNothing) {
  ChatPromptTemplate t({MessageTemplate::placeholder("h"), MessageTemplate::user("u")});
  // An unset name, a value of another type and an empty array have the same effect, and the
  // messages around the placeholder still render.
  for (const char* v : {"{}", R"({"h":"text"})", R"({"h":{"role":"user"}})", R"({"h":null})",
                        R"({"h":3})", R"({"h":true})", R"({"h":[]})"}) {
    EXPECT_EQ(t.render(vars(v)), msgs({{MessageRole::User, "u"}})) << v;
  }
}

TEST(ChatRender, PlaceholderReadsPartialsUnlessAVariableOverrides) {
  ChatPromptTemplate t({MessageTemplate::placeholder("h")}, vars(R"({"h":[{"content":"p"}]})"));
  EXPECT_EQ(t.render({}), msgs({{MessageRole::User, "p"}}));
  // The override wins even when it is unusable: the list in the partials is hidden, not used as a
  // fallback.
  EXPECT_EQ(t.render(vars(R"({"h":"not a list"})")), msgs({}));
}

TEST(ChatPromptTemplate, WithPartialLeavesTheReceiverUnchanged) {
  ChatPromptTemplate base({MessageTemplate::user("{x}")}, vars(R"({"x":"old"})"));
  // Each call returns a new template, so calls can be chained and the base can be shared. Setting
  // x replaces the old value and y adds one, which makes two partials in the derived template.
  ChatPromptTemplate derived = base.with_partial("x", "new").with_partial("y", 1);
  EXPECT_EQ(base.render({}), msgs({{MessageRole::User, "old"}}));
  EXPECT_EQ(derived.render({}), msgs({{MessageRole::User, "new"}}));
  EXPECT_EQ(derived.partials().size(), 2u);
  EXPECT_EQ(derived.messages(), base.messages());
}

TEST(ChatPromptTemplateBuilder, BuildMovesEverythingOut) {
  ChatPromptTemplateBuilder b;
  b.add(MessageTemplate::system("{x}"));
  b.partial("x", "first");
  // Setting a partial twice keeps the later value.
  b.partial("x", "second");
  ChatPromptTemplate built = b.build();
  EXPECT_EQ(built.render({}), msgs({{MessageRole::System, "second"}}));
  // The first build took the contents, so building again gives an empty template, not a second
  // copy.
  ChatPromptTemplate again = b.build();
  EXPECT_TRUE(again.messages().empty());
  EXPECT_TRUE(again.partials().empty());
}

}  // namespace
}  // namespace nuvro::prompt
