/*
 * Pins down the text forms and arithmetic of Time, which carries Unix seconds, nanoseconds and a
 * zone offset. Tables cover both directions: values are formatted in three ways, and texts are
 * parsed into fields and formatted again, while malformed texts are matched to their error
 * messages. Further tests cover normalizing, adding, subtracting and comparing, and last the two
 * clocks. The local clock test changes TZ for the whole process and puts it back before it checks
 * anything.
 */
#include "core/time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "support/matchers.h"

namespace halvo {
namespace {

constexpr std::int64_t k20260803 = 1785721672;  // 2026-08-03T01:47:52Z

// The seconds count UTC and the offset only shifts the printed wall clock: k20260803 with offset
// 7200 prints as 03:47:52+02:00, two hours past the 01:47:52 it has in UTC.
TEST(Time, Format) {
  const struct {
    Time t;
    // For 500'000'000 ns these end in ".5", no fraction and ".500": nano drops trailing zeros,
    // whole drops the fraction, and millis keeps three digits even when they are all zero.
    std::string_view nano, whole, millis;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {Time::FromUnix(-1, 0), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.000Z"},
      {Time::FromUnix(k20260803, 500'000'000, 7200), "2026-08-03T03:47:52.5+02:00", "2026-08-03T03:47:52+02:00",
       "2026-08-03T03:47:52.500+02:00"},
      // The offset moves the wall clock back across midnight and the year.
      {Time::FromUnix(0, 123'456'789, -(3 * 3600 + 30 * 60)), "1969-12-31T20:30:00.123456789-03:30",
       "1969-12-31T20:30:00-03:30", "1969-12-31T20:30:00.123-03:30"},
      // Fractions are cut, never rounded up into the next second.
      {Time::FromUnix(k20260803, 999'999'999), "2026-08-03T01:47:52.999999999Z", "2026-08-03T01:47:52Z",
       "2026-08-03T01:47:52.999Z"},
      {Time::FromUnix(k20260803, 1), "2026-08-03T01:47:52.000000001Z", "2026-08-03T01:47:52Z",
       "2026-08-03T01:47:52.000Z"},
      {Time::FromUnix(k20260803, 120'000), "2026-08-03T01:47:52.00012Z", "2026-08-03T01:47:52Z",
       "2026-08-03T01:47:52.000Z"},
      {Time::FromUnix(1709208000, 0, 45 * 60), "2024-02-29T12:45:00+00:45", "2024-02-29T12:45:00+00:45",
       "2024-02-29T12:45:00.000+00:45"},
      {Time::FromUnix(-2203891200, 0), "1900-03-01T00:00:00Z", "1900-03-01T00:00:00Z", "1900-03-01T00:00:00.000Z"},
      {Time::FromUnix(253402300799, 999'999'999), "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59.999Z"},
      // Beyond what RFC 3339 can write, the text still shows the value:
      // years keep their sign and every digit, offsets every hour.
      {Time::FromUnix(253402300800, 0), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z", "10000-01-01T00:00:00.000Z"},
      {Time::FromUnix(-62167219200, 0), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z"},
      {Time::FromUnix(-62198755200, 0), "-0001-01-01T00:00:00Z", "-0001-01-01T00:00:00Z", "-0001-01-01T00:00:00.000Z"},
      {Time::FromUnix(0, 0, -360000), "1969-12-27T20:00:00-100:00", "1969-12-27T20:00:00-100:00",
       "1969-12-27T20:00:00.000-100:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
    EXPECT_EQ(FormatRFC3339Millis(c.t), c.millis);
  }
}

TEST(Time, Parse) {
  const struct {
    std::string_view text;
    // UTC seconds, with the offset already taken out: 22:17:52-03:30 on 2 August is 01:47:52Z on 3
    // August, so it shares k20260803 with the first row.
    std::int64_t seconds;
    std::int32_t nanos, offset;
    std::string_view canonical;  // FormatRFC3339Nano of the result; empty if the text itself
  } cases[] = {
      {"2026-08-03T01:47:52Z", k20260803, 0, 0, ""},
      {"2026-08-03T03:47:52.5+02:00", k20260803, 500'000'000, 7200, ""},
      {"2026-08-02T22:17:52.123456789-03:30", k20260803, 123'456'789, -12600, ""},
      {"2026-08-03T01:47:52.100Z", k20260803, 100'000'000, 0, "2026-08-03T01:47:52.1Z"},
      {"2026-08-03t01:47:52z", k20260803, 0, 0, "2026-08-03T01:47:52Z"},
      {"2026-08-03T01:47:52-00:00", k20260803, 0, 0, "2026-08-03T01:47:52Z"},
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0, ""},
      {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999, 0, ""},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, ""},
      {"9999-12-31T23:59:59.999999999+00:00", 253402300799, 999'999'999, 0, "9999-12-31T23:59:59.999999999Z"},
      {"0001-01-01T00:00:00+23:59", Time::kZeroUnixSeconds - (23 * 3600 + 59 * 60), 0, 86340, ""},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    // Must be an ASSERT, since the lines below dereference the result.
    ASSERT_THAT(t, IsOk()) << c.text;
    EXPECT_EQ(t->UnixSeconds(), c.seconds) << c.text;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.text;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.text;
    // The text changes where one instant has several spellings: ".100Z" comes back as ".1Z",
    // lower-case "t" and "z" as capitals, and "-00:00" as "Z".
    EXPECT_EQ(FormatRFC3339Nano(*t), c.canonical.empty() ? c.text : c.canonical);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

// The reason depends on how far the text gets. "2026-08-03" has 10 characters and is too short; a
// full date and time has 19 and lacks only its zone. "2026-8-03T01:47:52Z" also has 19, so it is
// judged by its form and not by its length.
TEST(Time, ParseRejects) {
  const struct {
    std::string_view text, why;
  } cases[] = {
      {"", "too short"},
      {"2026-08-03", "too short"},
      {"2026-08-03T01:47:52", "missing zone offset"},
      {"2026-08-03 01:47:52Z", "bad format"},
      {" 2026-08-03T01:47:52Z", "bad format"},
      {"2026-8-03T01:47:52Z", "bad format"},
      {"2026-08-03T01:47:5xZ", "bad format"},
      {"+026-08-03T01:47:52Z", "bad format"},
      {"2026-00-03T01:47:52Z", "month out of range"},
      {"2026-13-03T01:47:52Z", "month out of range"},
      {"2026-08-00T01:47:52Z", "day out of range"},
      {"2026-04-31T01:47:52Z", "day out of range"},
      {"2023-02-29T01:47:52Z", "day out of range"},
      {"2100-02-29T01:47:52Z", "day out of range"},
      {"2026-08-03T24:00:00Z", "hour out of range"},
      {"2026-08-03T01:60:52Z", "minute out of range"},
      {"2026-08-03T23:59:60Z", "second out of range"},
      {"2026-08-03T01:47:52.Z", "bad fraction"},
      {"2026-08-03T01:47:52,5Z", "bad zone offset"},
      {"2026-08-03T01:47:52.1234567891Z", "more than nine fractional digits"},
      {"2026-08-03T01:47:52+24:00", "zone offset out of range"},
      {"2026-08-03T01:47:52+02:60", "zone offset out of range"},
      {"2026-08-03T01:47:52+0200", "bad zone offset"},
      {"2026-08-03T01:47:52+02:00x", "bad zone offset"},
      {"2026-08-03T01:47:52+2:00", "bad zone offset"},
      {"2026-08-03T01:47:52ZZ", "bad zone offset"},
      {"2026-08-03T01:47:52UTC", "bad zone offset"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    // The message quotes the input before the reason, as in: parsing time "2026-08-03": too short.
    EXPECT_THAT(t, IsError("parsing time \"" + std::string(c.text) + "\": " + std::string(c.why))) << c.text;
  }
}

TEST(Time, FromUnixNormalizesNanos) {
  // A negative count borrows a second: 10 s less 1 ns is 9 s and 999'999'999 ns.
  const Time t = Time::FromUnix(10, -1);
  EXPECT_EQ(t.UnixSeconds(), 9);
  EXPECT_EQ(t.Nanos(), 999'999'999);
  // An excess carries over: 2'000'000'001 ns is 2 s and 1 ns, which makes 12 s and 1 ns.
  const Time u = Time::FromUnix(10, 2'000'000'001);
  EXPECT_EQ(u.UnixSeconds(), 12);
  EXPECT_EQ(u.Nanos(), 1);
}

TEST(Time, ArithmeticAndComparison) {
  using std::chrono::nanoseconds;
  const Time t = Time::FromUnix(100, 900'000'000, 3600);

  // 100.9 s plus 1.2 s is 102.1 s, so the nanoseconds carry into the seconds while the offset
  // stays.
  const Time later = t.Add(nanoseconds(1'200'000'000));
  EXPECT_EQ(later.UnixSeconds(), 102);
  EXPECT_EQ(later.Nanos(), 100'000'000);
  EXPECT_EQ(later.OffsetSeconds(), 3600);
  EXPECT_EQ(later.Sub(t), nanoseconds(1'200'000'000));
  EXPECT_EQ(t.Sub(later), nanoseconds(-1'200'000'000));

  // 100.9 s less 1.000000001 s is 99.899999999 s.
  const Time earlier = t.Add(nanoseconds(-1'000'000'001));
  EXPECT_EQ(earlier.UnixSeconds(), 99);
  EXPECT_EQ(earlier.Nanos(), 899'999'999);

  // Same instant in two zones: Equal, but not ==.
  EXPECT_TRUE(t.Equal(t.UTC()));
  // Equality with == also compares the offsets, here 3600 and 0.
  EXPECT_NE(t, t.UTC());
  EXPECT_EQ(t.UTC().OffsetSeconds(), 0);
  EXPECT_EQ(t.UTC().UnixSeconds(), t.UnixSeconds());

  // Instants farther apart than 292 years saturate instead of wrapping.
  const Time far = *ParseRFC3339("9999-12-31T23:59:59Z");
  // A default Time lies in year 1, almost 10,000 years before this one.
  EXPECT_EQ(far.Sub(Time()), Duration::max());
  EXPECT_EQ(Time().Sub(far), Duration::min());
}

TEST(Time, Now) {
  const auto before = std::chrono::system_clock::now();
  const Time now = Time::Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(now.OffsetSeconds(), 0);
  // The system clock may tick in units coarser than a nanosecond, so the sum needs an explicit
  // cast to the clock's own duration before it can be compared with the two readings.
  const auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(now.UnixSeconds()) + std::chrono::nanoseconds(now.Nanos())));
  EXPECT_LE(before, at);
  EXPECT_LE(at, after);
}

TEST(Time, NowLocalTakesTheHostZone) {
  // A POSIX zone string: "XXX-3" is three hours east of UTC.
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. The optional keeps an unset
  // variable apart from one set to an empty string.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", "XXX-3", 1);
  // Makes the C library read TZ again; it is repeated after the old value is back.
  tzset();
  const Time local = Time::NowLocal();
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(local.OffsetSeconds(), 3 * 3600);
  // Sub works on instants, so the three-hour offset adds nothing to the difference.
  EXPECT_LT(std::chrono::abs(Time::Now().Sub(local)), std::chrono::seconds(5));
  // Date and time fill characters 0 to 18, so the zone begins at 19.
  EXPECT_EQ(FormatRFC3339(local).substr(19), "+03:00");
}

}  // namespace
}  // namespace halvo
