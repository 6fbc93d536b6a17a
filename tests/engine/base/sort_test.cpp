/*
 * Checks a stable sort that puts the highest key first and NaN keys last. The key comes from a
 * projection, either a member pointer or a callable.
 */
#include "engine/base/sort.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace nuvro {
namespace {

struct Item {
  float key;
  std::string tag;
};

// Joins the tags so that one string shows the whole order, including the order of equal keys.
std::string order(const std::vector<Item>& items) {
  std::string s;
  for (const Item& i : items) s += i.tag;
  return s;
}

TEST(StableSortDescNanLast, NumbersHighestFirstTiesKeepOrderNansLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<Item> items;
    const char* expected;
  };
  // In the last case -0.0 and 0.0 count as equal, so d stays before e, and even -inf comes ahead
  // of the NaN.
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{{0.2f, "a"}, {0.9f, "b"}, {0.9f, "c"}, {0.5f, "d"}}, "bcda"},
           // a NaN between numbers must not split them into separately sorted runs
           {{{0.1f, "a"}, {nan, "b"}, {0.9f, "c"}, {nan, "d"}, {0.5f, "e"}}, "ceabd"},
           {{{nan, "a"}, {nan, "b"}}, "ab"},
           {{{-inf, "a"}, {nan, "b"}, {inf, "c"}, {-0.0f, "d"}, {0.0f, "e"}}, "cdeab"},
       }) {
    // Sorts a copy, because the table entry is const.
    auto items = c.items;
    stable_sort_desc_nan_last(items, &Item::key);
    EXPECT_EQ(order(items), c.expected);
  }
}

TEST(StableSortDescNanLast, TakesAnyKeyProjection) {
  std::vector<double> v{1.0, std::numeric_limits<double>::quiet_NaN(), 3.0, 2.0};
  // Negating the key makes the descending sort return ascending values, while a negated NaN is
  // still NaN and stays last.
  stable_sort_desc_nan_last(v, [](double x) { return -x; });
  EXPECT_EQ(v[0], 1.0);
  EXPECT_EQ(v[1], 2.0);
  EXPECT_EQ(v[2], 3.0);
  EXPECT_TRUE(std::isnan(v[3]));
}

}  // namespace
}  // namespace nuvro
