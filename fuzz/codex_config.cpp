// config.toml quoting: a quoted text holds no raw control character, line break or separator,
// starts and ends with a double quote, and a bare key is returned as it is.
#include "engine/base/text.hpp"
#include "engine/coding_cli/codex_vendor.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(codex_config) {
  const std::string_view text = fuzz::as_text(data, size);
  if (!is_valid_utf8(text)) return 0;
  const std::string q = coding_cli::toml_quoted(text);
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted between double quotes");
  check(is_valid_utf8(q), "the quoted form is UTF-8");
  for (std::size_t pos = 0; pos < q.size();) {
    char32_t c = decode_utf8(q, pos);
    check(!needs_unicode_escape(c), "no character that needs an escape is left raw");
  }
  // Inside the quotes every double quote is escaped.
  for (std::size_t i = 1; i + 1 < q.size(); ++i)
    if (q[i] == '\\') ++i;
    else check(q[i] != '"', "an inner double quote is escaped");
  const std::string key = coding_cli::toml_key(text);
  check(key == text || key == q, "a key is bare or quoted");
  return 0;
}
