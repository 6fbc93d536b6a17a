#pragma once
// JSON texts of test cases as values; a text that does not parse fails the test (and gives null).
#include <string_view>

#include <gtest/gtest.h>

#include "engine/base/json.hpp"

namespace nuvro::test_support {

inline Json parse(std::string_view text) {
  auto r = json_parse(text);
  EXPECT_TRUE(r) << text << ": " << r.error().text();
  return r ? *r : Json();
}

inline JsonOrdered parse_ordered(std::string_view text) {
  auto r = json_parse_ordered(text);
  EXPECT_TRUE(r) << text << ": " << r.error().text();
  return r ? *r : JsonOrdered();
}

}  // namespace nuvro::test_support
