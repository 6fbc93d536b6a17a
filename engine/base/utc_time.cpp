#include "engine/base/utc_time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace nuvro {

namespace {

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count from 1970-01-01, for every 64-bit day count that a
// 64-bit second count can reach.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

UtcDateTime UtcDateTime::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return {s, static_cast<std::uint32_t>(rem)};
}

std::string rfc3339_utc(const UtcDateTime& t) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t sod = t.seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  auto hour = static_cast<unsigned>(sod / 3600);
  auto minute = static_cast<unsigned>(sod / 60 % 60);
  auto second = static_cast<unsigned>(sod % 60);
  std::uint32_t frac = t.nanos;
  if (frac >= 1'000'000'000) {
    frac -= 1'000'000'000;
    second += 1;
  }
  std::string out;
  if (c.year >= 0 && c.year <= 9999) {
    out = fmt::format("{:04}", c.year);
  } else {
    out = fmt::format("{:+05}", c.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, hour, minute, second);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", frac / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", frac);
    }
  }
  out += 'Z';
  return out;
}

}  // namespace nuvro
