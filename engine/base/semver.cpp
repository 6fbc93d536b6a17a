/*
 * Parses semantic version text, formats it back and orders versions. Parsing hands one string_view
 * by reference through small readers; each takes its part off the front on success, so the next
 * starts where it stopped, and the first error ends the parse with a message naming the part.
 * Comparison comes in two strengths: compare_precedence ignores build metadata, and the <=>
 * operator adds it as a tie-break. Both walk dotted identifiers with the same list routine and
 * differ in the rule for a single identifier.
 */
#include "engine/base/semver.hpp"

#include "engine/base/text.hpp"

#include <fmt/format.h>

namespace nuvro {

namespace {

// Names the part being read. It mostly serves the error messages, but identifiers also uses it to
// apply the leading zero rule to pre-releases only.
enum class Pos { Major, Minor, Patch, Pre, Build };

std::string_view pos_name(Pos p) {
  switch (p) {
    case Pos::Major: return "major version number";
    case Pos::Minor: return "minor version number";
    case Pos::Patch: return "patch version number";
    case Pos::Pre: return "pre-release identifier";
    case Pos::Build: return "build metadata";
  }
  return "";
}

using Err = std::unexpected<std::string>;

// The text must not be empty; the callers rule that out first. Decoding a whole code point keeps a
// multi-byte character from being cut in the message.
std::string quoted_first_char(std::string_view text) {
  std::size_t pos = 0;
  return char_debug(decode_utf8(text, pos));
}

// Err converts to a std::expected of any value type with a string error, so these helpers serve
// the number, dot and identifier readers alike.
Err unexpected_char(Pos p, std::string_view rest) {
  return Err(fmt::format("unexpected character {} while parsing {}", quoted_first_char(rest),
                         pos_name(p)));
}
Err unexpected_char_after(Pos p, std::string_view rest) {
  return Err(fmt::format("unexpected character {} after {}", quoted_first_char(rest), pos_name(p)));
}
Err unexpected_end(Pos p) {
  return Err(fmt::format("unexpected end of input while parsing {}", pos_name(p)));
}
Err leading_zero(Pos p) { return Err(fmt::format("invalid leading zero in {}", pos_name(p))); }
Err empty_segment(Pos p) { return Err(fmt::format("empty identifier segment in {}", pos_name(p))); }

// Reads a decimal number without leading zeros from the front of `text`.
std::expected<std::uint64_t, std::string> numeric(std::string_view& text, Pos p) {
  std::size_t len = 0;
  std::uint64_t value = 0;
  while (len < text.size() && text[len] >= '0' && text[len] <= '9') {
    // The value can still be 0 after a digit only if that digit was 0, so "0" passes while "01"
    // and "00" fail.
    if (value == 0 && len > 0) return leading_zero(p);
    const auto digit = static_cast<std::uint64_t>(text[len] - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With 1844674407370955161
    // read so far, a next digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to
    // 1844674407370955160 and fails.
    if (value > (UINT64_MAX - digit) / 10) {
      return Err(fmt::format("value of {} exceeds u64::MAX", pos_name(p)));
    }
    value = value * 10 + digit;
    ++len;
  }
  if (len == 0) {
    if (text.empty()) return unexpected_end(p);
    return unexpected_char(p, text);
  }
  text.remove_prefix(len);
  return value;
}

std::expected<void, std::string> dot(std::string_view& text, Pos p) {
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    return {};
  }
  if (text.empty()) return unexpected_end(p);
  return unexpected_char_after(p, text);
}

bool ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads dot-separated identifiers from the front of `text`; stops before the first
// character that is neither an identifier character nor a separating dot.
std::expected<std::string, std::string> identifiers(std::string_view& text, Pos p) {
  // acc counts the bytes accepted so far, dots included, and seg the length of the current
  // identifier. For "rc.1+b5", acc goes 0, 3, 4; "rc.1" is returned and "+b5" stays in text.
  std::size_t acc = 0;
  while (true) {
    std::size_t seg = 0;
    bool nondigit = false;
    while (acc + seg < text.size() && ident_char(text[acc + seg])) {
      const char c = text[acc + seg];
      if (!(c >= '0' && c <= '9')) nondigit = true;
      ++seg;
    }
    const bool at_dot = acc + seg < text.size() && text[acc + seg] == '.';
    // Catches an empty part as well as a leading, doubled or trailing dot: after "a." the loop
    // runs once more and finds nothing.
    if (seg == 0) return empty_segment(p);
    // Only purely numeric pre-release identifiers are refused: "01" fails, "0" and "0a" pass, and
    // build metadata may hold "01".
    if (p == Pos::Pre && seg > 1 && !nondigit && text[acc] == '0') return leading_zero(p);
    acc += seg;
    if (!at_dot) break;
    ++acc;
  }
  std::string out(text.substr(0, acc));
  text.remove_prefix(acc);
  return out;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Compares two all-digit texts by numeric value (any length).
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  const std::string_view sa = strip(a), sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (const int c = sa.compare(sb); c != 0) return c <=> 0;
  return std::strong_ordering::equal;
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  return a.compare(b) <=> 0;
}

// Identifier-by-identifier comparison of two dot-separated lists.
template <class CompareOne>
std::strong_ordering compare_lists(std::string_view a, std::string_view b, CompareOne one) {
  while (true) {
    const auto da = a.find('.'), db = b.find('.');
    const std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    if (const auto c = one(ia, ib); c != 0) return c;
    const bool more_a = da != std::string_view::npos, more_b = db != std::string_view::npos;
    // Reached when all identifiers so far are equal. The list that still has more ranks higher, so
    // "alpha" comes before "alpha.1"; if both end here they are equal.
    if (!more_a || !more_b) return more_a <=> more_b;
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// Numbers compare by value, so "9" comes before "10", and a number ranks below an identifier with
// a letter or hyphen. The rest go by byte, which puts "Beta" before "alpha".
std::strong_ordering compare_pre_ident(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) return compare_numeric(a, b);
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_bytes(a, b);
}

std::strong_ordering compare_build_ident(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Without the length tie-break "1" and "01" would count as equal although the texts differ.
    if (const auto c = compare_numeric(a, b); c != 0) return c;
    return a.size() <=> b.size();  // same value: fewer leading zeros ranks lower
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_bytes(a, b);
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return Err("empty string, expected a semver version");
  Version v;
  auto major = numeric(text, Pos::Major);
  if (!major) return Err(std::move(major.error()));
  if (auto d = dot(text, Pos::Major); !d) return Err(std::move(d.error()));
  auto minor = numeric(text, Pos::Minor);
  if (!minor) return Err(std::move(minor.error()));
  if (auto d = dot(text, Pos::Minor); !d) return Err(std::move(d.error()));
  auto patch = numeric(text, Pos::Patch);
  if (!patch) return Err(std::move(patch.error()));
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // Remembers the last part read, so that leftover text is reported against it: "1.2.3-rc_1"
  // complains about '_' after the pre-release identifier.
  Pos pos = Pos::Patch;
  if (!text.empty() && text.front() == '-') {
    text.remove_prefix(1);
    pos = Pos::Pre;
    auto pre = identifiers(text, Pos::Pre);
    if (!pre) return Err(std::move(pre.error()));
    v.pre = std::move(*pre);
  }
  // Build metadata is looked for after the pre-release. In "1.2.3+a-b" the hyphen therefore
  // belongs to the build, and pre stays empty.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    pos = Pos::Build;
    auto build = identifiers(text, Pos::Build);
    if (!build) return Err(std::move(build.error()));
    v.build = std::move(*build);
  }
  if (!text.empty()) return unexpected_char_after(pos, text);
  return v;
}

// An empty pre or build means the part is absent, which holds for parsed versions because
// identifiers refuses empty ones. A parsed version gives back its original text.
std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) {
    out += '-';
    out += pre;
  }
  if (!build.empty()) {
    out += '+';
    out += build;
  }
  return out;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // true orders above false, so the version without a pre-release wins: 1.0.0-rc.1 comes before
  // 1.0.0. Two versions without one are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  return compare_lists(a.pre, b.pre, compare_pre_ident);
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = compare_precedence(*this, other); c != 0) return c;
  // The negation turns the pre-release rule around: having build metadata ranks higher, so 1.0.0
  // comes before 1.0.0+1 even though their precedence is equal.
  if (build.empty() || other.build.empty()) return !build.empty() <=> !other.build.empty();
  return compare_lists(build, other.build, compare_build_ident);
}

}  // namespace nuvro
