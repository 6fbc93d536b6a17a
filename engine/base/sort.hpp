#pragma once
// Ranking by a floating-point key. `>` alone is no strict weak order once NaN appears (NaN is
// neither above nor below anything), so std::stable_sort with it may scramble the order.
#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <ranges>
#include <utility>

namespace nuvro {

// Stable sort, numbers highest first, every NaN after every number; equal keys (and NaNs among
// themselves) keep their order.
template <std::ranges::random_access_range R, class Key>
void stable_sort_desc_nan_last(R&& range, Key key) {
  std::ranges::stable_sort(range, [&key](const auto& a, const auto& b) {
    const auto ka = std::invoke(key, a);
    const auto kb = std::invoke(key, b);
    if (std::isnan(ka)) return false;
    if (std::isnan(kb)) return true;
    return ka > kb;
  });
}

}  // namespace nuvro
