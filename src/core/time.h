// Wall-clock instants with a zone offset, and their RFC 3339 text.
//
// The zero Time is midnight UTC of January 1 of year 1, written
// "0001-01-01T00:00:00Z": records use it for "unknown".
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"

namespace halvo {

class Time {
 public:
  // Seconds from the Unix epoch to 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  Time() = default;  // the zero time
  // The instant `seconds` + `nanos` after the Unix epoch, shown at the given
  // offset east of UTC. Nanos outside [0, 1e9) carry into the seconds.
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offset_seconds = 0);
  // Now, in UTC.
  static Time Now();
  // Now, in the host's local zone (TZ or /etc/localtime; UTC when neither
  // names a zone).
  static Time NowLocal();

  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  std::int64_t UnixSeconds() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }
  std::int32_t OffsetSeconds() const { return offset_; }
  // The same instant shown in another zone.
  Time WithOffset(std::int32_t offset_seconds) const;
  // The same instant in UTC.
  Time UTC() const { return WithOffset(0); }
  // Whether both name the same instant, whatever their zones.
  bool Equal(const Time& other) const { return seconds_ == other.seconds_ && nanos_ == other.nanos_; }
  // this - earlier, saturated at Duration::min()/max() when the instants are
  // more than about 292 years apart.
  Duration Sub(const Time& earlier) const;
  // The instant d later (earlier if d is negative), in the same zone.
  Time Add(Duration d) const;

  // Same instant and same zone.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  std::int64_t seconds_ = kZeroUnixSeconds;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

// The formatters show the wall clock in the time's own zone. Fractions are
// truncated, never rounded. The offset is written in whole minutes, "Z" when
// it is zero. Years outside 0000..9999 have no RFC 3339 form; they are
// written with their sign and all their digits and do not parse back.
//
// RFC 3339 with up to nine fractional digits, trailing zeros dropped (none
// at all for whole seconds), and the offset or "Z":
// "2026-08-03T01:47:52.5+02:00".
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 with whole seconds: "2026-08-03T01:47:52Z".
std::string FormatRFC3339(const Time& t);
// RFC 3339 with exactly three fractional digits, as log records carry it.
std::string FormatRFC3339Millis(const Time& t);

// Parses RFC 3339 with an optional fraction of 1 to 9 digits and "Z" or a
// "+hh:mm"/"-hh:mm" offset ("T" and "Z" may be lower case); the result
// keeps the offset. Anything else is an error, as are fields out of range
// (February 29 of a common year, hour 24, second 60, offset hour above 23):
// `parsing time "<text>": day out of range`.
Result<Time> ParseRFC3339(std::string_view text);
// Whether text has the fixed marks of an RFC 3339 time where they stand
// ("YYYY-MM-DDTHH:MM:SS" at the least): false means ParseRFC3339 fails.
// For text that is mostly no time at all (the first word of every log
// line), a test that builds no error.
bool HasRFC3339Shape(std::string_view text);

}  // namespace halvo
