#pragma once
// A value that counts its live copies, to show that frames, queued messages and actor
// instances are all destroyed.
#include <atomic>
#include <memory>

namespace nuvro::test_support {

struct LiveCount {
  std::atomic<int> alive{0};
};

class Tracked {
 public:
  explicit Tracked(std::shared_ptr<LiveCount> c) : c_(std::move(c)) { ++c_->alive; }
  Tracked(const Tracked& o) : c_(o.c_) { ++c_->alive; }
  Tracked(Tracked&& o) noexcept : c_(o.c_) { ++c_->alive; }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { --c_->alive; }

 private:
  std::shared_ptr<LiveCount> c_;
};

}  // namespace nuvro::test_support
