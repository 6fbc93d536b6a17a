/*
 * Decides whether one more restart fits the limit, using a log of admitted restart times, oldest
 * first.
 */
#include "engine/actor/cell.hpp"

namespace nuvro::actor::detail {

std::optional<std::size_t> admit_restart(std::deque<rt::Clock::time_point>& log,
                                         std::uint32_t max_retries,
                                         std::optional<rt::Duration> within,
                                         rt::Clock::time_point now) {
  if (within)
    while (!log.empty() && now - log.front() > *within) log.pop_front();
  // With max_retries 2 and two logged restarts, 2 + 1 > 2 refuses and returns 2; nothing is
  // logged.
  if (log.size() + 1 > max_retries) return log.size();
  log.push_back(now);
  return std::nullopt;
}

}  // namespace nuvro::actor::detail
