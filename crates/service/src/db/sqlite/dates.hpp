// Calendar arithmetic for the store's timestamps: the pending-edit queue's created_at and the
// migration history's applied_on.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace service::db::sqlite {

// A date of the proleptic Gregorian calendar.
struct CivilDate {
  std::uint64_t year = 1970;
  std::uint64_t month = 1;  // 1 to 12
  std::uint64_t day = 1;    // 1 to 31

  bool operator==(const CivilDate&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CivilDate& date);

// `seconds` since 1970-01-01T00:00:00Z as text in the form "2026-04-07T00:00:00Z": whole
// seconds, UTC, the year padded to at least four digits.
[[nodiscard]] std::string format_utc_timestamp(std::uint64_t seconds);

// The calendar date `days` after 1970-01-01.
[[nodiscard]] CivilDate civil_from_days(std::uint64_t days) noexcept;

}  // namespace service::db::sqlite
