#pragma once
// How an organisation unit picks the child that takes a call.
//
// A strategy only reads the unit's children and hands back one child's shared handle. One
// strategy object may serve several units, several built copies of a unit and any number of
// concurrent calls, so whatever state it keeps (a counter, per-position loads) is shared by all
// of them. None of the stock strategies suspends.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/agent/callable.hpp"
#include "engine/base/error.hpp"

namespace nuvro::org {

// One child of a unit: the label it was added under and the callable it routes to. Labels need
// not be unique.
struct ChildEntry {
  std::string label;
  agent::CallableRef child;
};
using Children = std::vector<ChildEntry>;

using PickOp = boost::asio::awaitable<Result<agent::CallableRef>>;

class OrgRoutingStrategy {
 public:
  virtual ~OrgRoutingStrategy() = default;
  // The child that takes a call with this route text (possibly empty). Both arguments are
  // borrowed until the operation completes. An empty `children` fails with the strategy's own
  // "... no children" and changes no state.
  virtual PickOp pick_child(const Children& children, std::string_view route) const = 0;
};

using OrgRoutingStrategyHandle = std::shared_ptr<OrgRoutingStrategy>;

// A strategy whose choice is made at once; pick_child yields pick().
class ImmediateRouter : public OrgRoutingStrategy {
 public:
  PickOp pick_child(const Children& children, std::string_view route) const final;
  virtual Result<agent::CallableRef> pick(const Children& children, std::string_view route) const = 0;
};

// Position next++ modulo the current child count; the route is not read. The counter belongs to
// the router, so a handle shared by units of different sizes drives them all from one count.
class RoundRobinRouter final : public ImmediateRouter {
 public:
  Result<agent::CallableRef> pick(const Children& children, std::string_view route) const override;
  std::uint64_t next() const { return next_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<std::uint64_t> next_{0};
};

// The earliest position with the fewest calls routed to it. The count list follows the child
// count (cut, or padded with zeros); counts never decrease, so a position that is new to the
// router takes every call until it has caught up.
class LoadAwareRouter final : public ImmediateRouter {
 public:
  static std::shared_ptr<LoadAwareRouter> for_size(std::size_t size);
  Result<agent::CallableRef> pick(const Children& children, std::string_view route) const override;
  std::vector<std::uint32_t> counters() const;

 private:
  mutable std::mutex lock_;
  mutable std::vector<std::uint32_t> counters_;
};

// The first child whose label contains the route, both fully lower-cased (Unicode); the first
// child when the route is empty or matches nothing.
class CapabilityMatchRouter final : public ImmediateRouter {
 public:
  Result<agent::CallableRef> pick(const Children& children, std::string_view route) const override;
};

}  // namespace nuvro::org
