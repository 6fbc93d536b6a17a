/*
 * Adds up money and tokens per meter and announces each recorded entry to an optional sink.
 * `record` builds the key text, applies the entry to the totals and maps in one locked step,
 * releases the lock and then publishes. The readers take the same lock, so they never see a
 * half-applied entry.
 */
#include "engine/agent/usage_meter.hpp"

#include <limits>
#include <utility>

#include "engine/base/clock.hpp"

namespace nuvro::agent {

namespace {

std::uint32_t add_tokens(std::uint32_t a, std::uint32_t b) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Compares with the room left, because a + b could already have wrapped: with a = 4294967290 and
  // b = 10 the room is 5, so the result is 4294967295.
  return b > kMax - a ? kMax : a + b;
}

// Money sums stop at the largest value: a wrapped total would pass every cost limit again.
std::uint64_t add_money(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

void add(UsageTally& t, const UsageEntry& e) {
  t.money_micro_usd = add_money(t.money_micro_usd, e.money_micro_usd);
  t.tokens = add_tokens(t.tokens, e.tokens);
}

}  // namespace

std::string UsageKey::full() const {
  std::string out;
  out.reserve(first.size() + second.size() + third.size() + 2);
  out.append(first).append("/").append(second).append("/").append(third);
  return out;
}

void UsageSink::listen(Listener listener) {
  std::lock_guard lk(m_);
  listeners_.push_back(std::move(listener));
}

void UsageSink::publish(const UsageEvent& event) {
  std::lock_guard lk(m_);
  for (const Listener& l : listeners_) l(event);
}

UsageMeter::UsageMeter() : tallies_(std::make_shared<Tallies>()) {}

UsageMeter& UsageMeter::with_label(std::string label) {
  label_ = std::move(label);
  return *this;
}

UsageMeter& UsageMeter::with_sink(UsageSinkHandle sink) {
  sink_ = std::move(sink);
  return *this;
}

// Can be const because the sums sit behind a pointer that does not itself change.
void UsageMeter::record(const UsageEntry& entry) const {
  std::optional<std::string> full;
  // Built before the lock is taken, to keep the string work out of the locked part; it stays empty
  // for an entry without a key.
  if (entry.key) full = entry.key->full();
  {
    std::lock_guard lk(tallies_->m);
    UsageSnapshot& s = tallies_->sums;
    s.money_total_micro_usd = add_money(s.money_total_micro_usd, entry.money_micro_usd);
    s.tokens_total = add_tokens(s.tokens_total, entry.tokens);
    if (entry.key) {
      // `full` is set exactly when the key is, so the dereference holds. A key not met before
      // starts from a zero tally.
      add(s.by_key[*full], entry);
      add(s.by_first[entry.key->first], entry);
      add(s.by_second[entry.key->second], entry);
    }
  }
  // Listeners may be slow or record again; they never run under the tallies' lock.
  if (sink_) sink_->publish(UsageEvent{std::move(full), entry.money_micro_usd, now_ms(), label_});
}

UsageSnapshot UsageMeter::snapshot() const {
  std::lock_guard lk(tallies_->m);
  // The return value is copied before the guard is destroyed, so the whole copy is made under the
  // lock.
  return tallies_->sums;
}

// Another thread may record between this call and `tokens_total`; take a `snapshot` when the two
// figures must agree.
std::uint64_t UsageMeter::money_total_micro_usd() const {
  std::lock_guard lk(tallies_->m);
  return tallies_->sums.money_total_micro_usd;
}

std::uint32_t UsageMeter::tokens_total() const {
  std::lock_guard lk(tallies_->m);
  return tallies_->sums.tokens_total;
}

}  // namespace nuvro::agent
