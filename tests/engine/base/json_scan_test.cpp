#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/base/json.hpp"
#include "engine/base/json_scan.hpp"

using namespace nuvro;

namespace {

// What the tree reader makes of a number text: its kind and bits, or "fails".
std::string tree_number(const std::string& text) {
  auto v = json_parse(text);
  if (!v) return "fails";
  switch (v->type()) {
    case nlohmann::detail::value_t::number_unsigned: return fmt::format("u {}", v->get<std::uint64_t>());
    case nlohmann::detail::value_t::number_integer: return fmt::format("i {}", v->get<std::int64_t>());
    case nlohmann::detail::value_t::number_float:
      return fmt::format("f {:016x}", std::bit_cast<std::uint64_t>(v->get<double>()));
    default: return "not a number";
  }
}

// The same from the scanner; "gives up" where it leaves the text to the tree reader.
std::string scanned_number(const std::string& text) {
  JsonScanner s(text);
  JsonScanNumber n;
  if (!s.number(n) || !s.at_end()) return "gives up";
  switch (n.kind) {
    case JsonScanNumber::Kind::Unsigned: return fmt::format("u {}", n.u);
    case JsonScanNumber::Kind::Signed: return fmt::format("i {}", n.i);
    case JsonScanNumber::Kind::Float: return fmt::format("f {:016x}", std::bit_cast<std::uint64_t>(n.d));
  }
  return "?";
}

void expect_number_agrees(const std::string& text) {
  const std::string scanned = scanned_number(text);
  if (scanned != "gives up") {
    EXPECT_EQ(scanned, tree_number(text)) << text;
  }
}

}  // namespace

// Every number the scanner reads is the tree reader's, kind and bits; the plain shapes are read.
TEST(JsonScanner, NumbersAgreeWithTheTreeReader) {
  const std::vector<std::string> read = {
      "0", "-0", "7", "-7", "0.0", "-0.0", "0.1", "0.05", "1e2", "1E+2", "1e-2", "12.5e-3", "3.141592653589793",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "123456789012345678901234567890", "9007199254740993", "0.30000000000000004", "1e22", "1e23", "1e-22", "4.9e-324",
      "1.7976931348623157e308", "2.2250738585072014e-308", "0.1000000000000000055511151231257827",
  };
  for (const auto& t : read) {
    EXPECT_NE(scanned_number(t), "gives up") << t;
    expect_number_agrees(t);
  }
  for (const char* t : {"", "-", "01", "1.", ".5", "1e", "1e+", "+1", "1x", "--1", "1e400", "-1e400", "1e999999999999"})
    EXPECT_EQ(scanned_number(t), "gives up") << t;
  // Decimals of every length and exponent: the exact-double shortcut and from_chars must meet.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 20);
    std::string m;
    for (int k = 0; k < digits; ++k) m.push_back(static_cast<char>('0' + rng() % 10));
    if (m.size() > 1 && m[0] == '0') m[0] = '1';
    const int point = static_cast<int>(rng() % (m.size() + 1));
    std::string t = (rng() % 2 ? "-" : "") + m.substr(0, point == 0 ? 1 : point);
    if (point != 0 && static_cast<std::size_t>(point) < m.size()) t += "." + m.substr(point);
    if (rng() % 2) t += fmt::format("e{}", static_cast<int>(rng() % 61) - 30);
    expect_number_agrees(t);
  }
}

// Strings decode as the tree reader decodes them, and whatever it refuses the scanner refuses.
TEST(JsonScanner, StringsAndSkippedValuesAgreeWithTheTreeReader) {
  const std::vector<std::string> texts = {
      R"("plain")", R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u65E5\ud83d\ude00\u0000")", "\"h\xc3\xa9llo\"",
      R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\ud800x")", R"("\u12g4")", R"("\x")", R"("\u12)",
      "\"a\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "\"\xf4\x90\x80\x80\"", "\"\xc3\\u00a9\"",
      "\"a\x01\"", R"("open)", R"([1,{"a":[true,false,null]},"x",-0.5])", R"({"a":1,"a":2})", R"([1,])",
      R"([,1])", R"({"a" 1})", R"({"a":1,})", R"({1:2})", R"(nul)", R"(tru)", R"([1 2])", R"({"a":1}})",
      std::string(127, '[') + std::string(127, ']'), std::string(128, '[') + std::string(128, ']'),
  };
  for (const auto& t : texts) {
    const auto tree = json_parse(t);
    JsonScanner skip(t);
    const bool skipped = skip.skip_value() && skip.at_end();
    EXPECT_EQ(skipped, tree.has_value()) << t;
    if (!t.empty() && t[0] == '"') {
      JsonScanner s(t);
      std::string out;
      const bool read = s.string(out) && s.at_end();
      EXPECT_EQ(read, tree.has_value()) << t;
      if (read && tree) {
        EXPECT_EQ(out, tree->get<std::string>()) << t;
      }
    }
  }
}

// The walkers hand each member and item to the caller in text order, keys decoded, and stop
// at the first failing step or call.
TEST(JsonScanner, WalkersVisitMembersAndItemsInOrder) {
  JsonScanner s(R"( {"a": [1, 2], "b\u0063": [], "d": {}} )");
  std::vector<std::string> seen;
  const bool ok = s.each_member([&](std::string_view key) {
    seen.emplace_back(key);
    if (key == "d") return s.each_member([](std::string_view) { return false; });
    return s.each_item([&] {
      JsonScanNumber n;
      if (!s.number(n)) return false;
      seen.push_back(fmt::format("{}", n.u));
      return true;
    });
  });
  EXPECT_TRUE(ok && s.at_end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "1", "2", "bc", "d"}));

  const std::pair<const char*, bool> cases[] = {
      {"[1]", false},         // not an object
      {R"({"a":1,})", false}, // a step fails
      {R"({"a":1})", true},
      {R"({"a":1,"stop":2})", false},  // a call fails
  };
  for (const auto& [text, want] : cases) {
    JsonScanner t(text);
    const bool walked = t.each_member([&](std::string_view key) { return key != "stop" && t.skip_value(); });
    EXPECT_EQ(walked, want) << text;
  }
  JsonScanner items(R"([[], [[]], 3])");
  int count = 0;
  EXPECT_FALSE(items.each_item([&] { return ++count < 3 && items.skip_value(); }));
  EXPECT_EQ(count, 3);
  JsonScanner object("{}");
  EXPECT_FALSE(object.each_item([] { return true; }));
}
