/*
 * Splits the system clock into whole seconds and a non-negative nanosecond remainder, and turns
 * such a pair into RFC 3339 text. Formatting floors the seconds to a day count and a time of day,
 * gets the calendar date from the day count, then appends the shortest exact fraction and the
 * suffix.
 */
#include "engine/base/utc_time.hpp"

#include <chrono>
#include <iterator>

#include <fmt/format.h>

namespace nuvro {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

// The proleptic Gregorian date `days` days after 1970-01-01 (eras of 400 years).
CivilDate date_of(std::int64_t days) {
  // Moves day zero to 0000-03-01, so a leap day ends its counted year.
  days += 719468;
  // Floors where plain division would truncate: -1 gives era -1 and day_of_era 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March: day_of_year 306 gives m 10, hence January 1 of the next year.
  const std::uint64_t m = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * m + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(m < 10 ? m + 3 : m - 9);
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

UtcDateTime UtcDateTime::now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::int64_t s = ns / 1'000'000'000, rem = ns % 1'000'000'000;
  // One nanosecond before the epoch becomes -1 s and 999'999'999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return {s, static_cast<std::uint32_t>(rem)};
}

std::string rfc3339_utc(const UtcDateTime& t, std::string_view suffix) {
  std::int64_t days = t.seconds / 86400, in_day = t.seconds % 86400;
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  const CivilDate d = date_of(days);
  auto second = static_cast<unsigned>(in_day % 60);
  std::uint32_t frac = t.nanos;
  if (frac >= 1'000'000'000) {  // a leap second
    frac -= 1'000'000'000;
    ++second;
  }
  std::string out = d.year >= 0 && d.year <= 9999 ? fmt::format("{:04}", d.year) : fmt::format("{:+05}", d.year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", d.month, d.day, in_day / 3600,
                 in_day / 60 % 60, second);
  // Coarsest unit first: 500'000'000 prints ".500", 1'500 prints ".000001500".
  if (frac % 1'000'000 == 0) {
    if (frac) fmt::format_to(std::back_inserter(out), ".{:03}", frac / 1'000'000);
  } else if (frac % 1'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", frac / 1'000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", frac);
  }
  out += suffix;
  return out;
}

}  // namespace nuvro
