// Lanes: single-worker runtimes, claimed by the fewest calls in hand.
#include "engine/rt/lanes.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>

#include "engine/rt/task.hpp"

namespace nuvro::rt::testing {
namespace {

namespace asio = boost::asio;

Runtime::Options lane_options() {
  return Runtime::Options{.thread_name = "lane-test", .worker_threads = 4, .blocking_thread_name = "lane-test-bk"};
}

TEST(LaneSetTest, AClaimTakesTheLaneWithTheFewestCallsInHandTheFirstOnATie) {
  LaneSet lanes(2, lane_options());
  std::optional<LaneSet::Claim> a(lanes.claim());
  Runtime* first = &a->runtime();
  LaneSet::Claim b = lanes.claim();
  EXPECT_NE(&b.runtime(), first);              // the first lane has a call in hand
  a.reset();
  EXPECT_EQ(&lanes.claim().runtime(), first);  // now it has none
  std::optional<LaneSet::Claim> moved(std::move(b));
  moved.reset();                               // a moved-from claim counts nothing
  EXPECT_EQ(&lanes.claim().runtime(), first);
}

TEST(LaneSetTest, EachLaneIsOneWorkerThatKnowsItsLane) {
  LaneSet lanes(3, lane_options());
  EXPECT_EQ(lanes.size(), 3u);
  EXPECT_EQ(lanes.here(), nullptr);
  Runtime& r = lanes.next();
  EXPECT_EQ(r.worker_count(), 1u);
  std::promise<Runtime*> seen;
  asio::post(r.executor(), [&] { seen.set_value(lanes.here()); });
  EXPECT_EQ(seen.get_future().get(), &r);
  // next() takes the lanes in turn.
  EXPECT_NE(&lanes.next(), &r);
  EXPECT_NE(&lanes.next(), &r);
  EXPECT_EQ(&lanes.next(), &r);
}

TEST(LaneSetTest, ZeroLanesMeansOne) {
  LaneSet lanes(0, lane_options());
  EXPECT_EQ(lanes.size(), 1u);
  EXPECT_EQ(&lanes.claim().runtime(), &lanes.next());
}

}  // namespace
}  // namespace nuvro::rt::testing
