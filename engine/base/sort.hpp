#pragma once
// Ranking by a floating-point key, highest first.
#include <algorithm>
#include <cmath>

namespace nuvro {

// Stable sort by `key(element)` (a float or double), highest first; every NaN key goes after
// every number, and elements whose keys compare equal (or are both NaN) keep their order. A
// plain `>` comparator is no strict weak order once a NaN is present.
template <class It, class Key>
void stable_sort_desc_nan_last(It first, It last, Key key) {
  std::stable_sort(first, last, [&key](const auto& a, const auto& b) {
    const auto ka = key(a);
    const auto kb = key(b);
    if (std::isnan(ka)) return false;
    if (std::isnan(kb)) return true;
    return ka > kb;
  });
}

}  // namespace nuvro
