#pragma once
// Ranking by a floating-point key. `>` alone is no strict weak order once NaN appears (NaN is
// neither above nor below anything), so std::stable_sort with it may scramble the order.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <ranges>
#include <utility>
#include <vector>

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

// The first k of that order over scores offered with their positions (in any order: the
// position breaks ties), without keeping or sorting the rest: a heap of the k best so far, its
// front the worst of them.
class TopByScore {
 public:
  struct Ranked {
    float score;
    std::size_t pos;
  };

  explicit TopByScore(std::size_t k) : k_(k) { best_.reserve(k); }

  void offer(float score, std::size_t pos) {
    const Ranked r{score, pos};
    if (best_.size() < k_) {
      best_.push_back(r);
      std::push_heap(best_.begin(), best_.end(), before);
    } else if (k_ != 0 && before(r, best_.front())) {
      std::pop_heap(best_.begin(), best_.end(), before);
      best_.back() = r;
      std::push_heap(best_.begin(), best_.end(), before);
    }
  }

  // Once k are held, the worst of them; else null.
  const Ranked* worst() const { return k_ != 0 && best_.size() == k_ ? &best_.front() : nullptr; }

  // Best first; leaves this empty.
  std::vector<Ranked> take() {
    std::sort_heap(best_.begin(), best_.end(), before);
    return std::move(best_);
  }

 private:
  static bool before(const Ranked& a, const Ranked& b) {
    const bool na = std::isnan(a.score), nb = std::isnan(b.score);
    if (na != nb) return nb;
    if (!na && a.score != b.score) return a.score > b.score;
    return a.pos < b.pos;
  }

  std::size_t k_;
  std::vector<Ranked> best_;
};

}  // namespace nuvro
