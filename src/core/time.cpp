#include "core/time.h"

#include <ctime>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "core/quote.h"

namespace halvo {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days from 1970-01-01 to the given proleptic Gregorian date, and back
// (Howard Hinnant's algorithms). Unlike timegm they cover years 1 to 9999
// without depending on the width of time_t or the C library's range.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == Time::kZeroUnixSeconds);
static_assert(CivilFromDays(0).year == 1970);

constexpr bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned DaysIn(unsigned month, std::int64_t year) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Floor division and its non-negative remainder.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0); }
constexpr std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

enum class Fraction { kTrimmed, kNone, kMillis };

// Writes v with at least `width` digits (zeros in front) at p; returns the
// end.
char* PutDigits(char* p, std::uint64_t v, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// Written digit by digit into one buffer: every ping reply, heartbeat and
// log line carries a time, and a format string parsed for each of them was
// a visible share of a call's cost.
std::string Format(const Time& t, Fraction fraction) {
  // The fields shown are those of the wall clock in t's zone.
  const std::int64_t local = t.UnixSeconds() + t.OffsetSeconds();
  const Civil date = CivilFromDays(FloorDiv(local, kSecondsPerDay));
  const std::int64_t sod = FloorMod(local, kSecondsPerDay);

  char buf[64];
  char* p = buf;
  // Years outside 0..9999 cannot be written in RFC 3339; they keep their
  // sign and digits so that the text at least shows what went wrong.
  if (date.year < 0) *p++ = '-';
  p = PutDigits(p, date.year < 0 ? 0 - static_cast<std::uint64_t>(date.year) : static_cast<std::uint64_t>(date.year),
                4);
  *p++ = '-';
  p = PutDigits(p, date.month, 2);
  *p++ = '-';
  p = PutDigits(p, date.day, 2);
  *p++ = 'T';
  p = PutDigits(p, static_cast<std::uint64_t>(sod / 3600), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<std::uint64_t>(sod / 60 % 60), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<std::uint64_t>(sod % 60), 2);

  switch (fraction) {
    case Fraction::kNone: break;
    case Fraction::kMillis:
      // Truncated, not rounded: rounding could carry into the seconds.
      *p++ = '.';
      p = PutDigits(p, static_cast<std::uint64_t>(t.Nanos() / 1'000'000), 3);
      break;
    case Fraction::kTrimmed:
      if (t.Nanos() != 0) {
        *p++ = '.';
        char* const start = p;
        p = PutDigits(p, static_cast<std::uint64_t>(t.Nanos()), 9);
        while (p[-1] == '0' && p > start) --p;
      }
      break;
  }

  if (t.OffsetSeconds() == 0) {
    *p++ = 'Z';
  } else {
    // Whole minutes only, as RFC 3339 has no seconds in the offset.
    std::int32_t minutes = t.OffsetSeconds() / 60;
    *p++ = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    p = PutDigits(p, static_cast<std::uint64_t>(minutes / 60), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<std::uint64_t>(minutes % 60), 2);
  }
  return std::string(buf, p);
}

Error ParseError(std::string_view text, std::string_view why) {
  return Error(fmt::format("parsing time {}: {}", Quote(text), why));
}

// Reads exactly `width` decimal digits at text[pos]; -1 if any is not a digit.
int Digits(std::string_view text, std::size_t pos, std::size_t width) {
  int v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offset_seconds) {
  Time t;
  t.seconds_ = seconds + FloorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<std::int32_t>(FloorMod(nanos, kNanosPerSecond));
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec));
}

Time Time::NowLocal() {
  const Time now = Now();
  const time_t secs = static_cast<time_t>(now.seconds_);
  tm local{};
  // localtime_r reads TZ and /etc/localtime; without a zone it gives UTC.
  if (localtime_r(&secs, &local) == nullptr) return now;
  return now.WithOffset(static_cast<std::int32_t>(local.tm_gmtoff));
}

Time Time::WithOffset(std::int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Duration Time::Sub(const Time& earlier) const {
  // Instants 10000 years apart do not fit in 64-bit nanoseconds; the
  // difference saturates at the largest or smallest Duration instead of
  // wrapping around to a value of the wrong sign.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t secs = seconds_ - earlier.seconds_;
  const std::int64_t nanos = nanos_ - earlier.nanos_;
  std::int64_t total;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return Duration(secs < 0 ? kMin : kMax);
  }
  return Duration(total);
}

Time Time::Add(Duration d) const {
  const std::int64_t ns = d.count();
  Time t = *this;
  const std::int64_t nanos = nanos_ + ns % kNanosPerSecond;
  t.seconds_ = seconds_ + ns / kNanosPerSecond + FloorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<std::int32_t>(FloorMod(nanos, kNanosPerSecond));
  return t;
}

std::string FormatRFC3339Nano(const Time& t) { return Format(t, Fraction::kTrimmed); }
std::string FormatRFC3339(const Time& t) { return Format(t, Fraction::kNone); }
std::string FormatRFC3339Millis(const Time& t) { return Format(t, Fraction::kMillis); }

namespace {
constexpr std::size_t kDateTimeLen = 19;  // "2006-01-02T15:04:05"
}  // namespace

bool HasRFC3339Shape(std::string_view text) {
  return text.size() >= kDateTimeLen && text[4] == '-' && text[7] == '-' && (text[10] == 'T' || text[10] == 't') &&
         text[13] == ':' && text[16] == ':';
}

Result<Time> ParseRFC3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.F{1,9}](Z|+hh:mm|-hh:mm); RFC 3339 allows "t" and
  // "z" in lower case.
  if (text.size() < kDateTimeLen) return Fail(ParseError(text, "too short"));
  if (!HasRFC3339Shape(text)) return Fail(ParseError(text, "bad format"));
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2);
  const int minute = Digits(text, 14, 2);
  const int second = Digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return Fail(ParseError(text, "bad format"));
  }
  if (month < 1 || month > 12) return Fail(ParseError(text, "month out of range"));
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(static_cast<unsigned>(month), year)) {
    return Fail(ParseError(text, "day out of range"));
  }
  if (hour > 23) return Fail(ParseError(text, "hour out of range"));
  if (minute > 59) return Fail(ParseError(text, "minute out of range"));
  // A leap second (":60") has no Unix time of its own, so it is refused
  // rather than silently folded into the next minute.
  if (second > 59) return Fail(ParseError(text, "second out of range"));

  std::size_t pos = kDateTimeLen;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++digits > 9) return Fail(ParseError(text, "more than nine fractional digits"));
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return Fail(ParseError(text, "bad fraction"));
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  const std::string_view zone = text.substr(pos);
  std::int32_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int oh = Digits(zone, 1, 2);
    const int om = Digits(zone, 4, 2);
    if (oh < 0 || om < 0) return Fail(ParseError(text, "bad zone offset"));
    if (oh > 23 || om > 59) return Fail(ParseError(text, "zone offset out of range"));
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  } else if (zone.empty()) {
    return Fail(ParseError(text, "missing zone offset"));
  } else {
    return Fail(ParseError(text, "bad zone offset"));
  }

  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local - offset, nanos, offset);
}

}  // namespace halvo
