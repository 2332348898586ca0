/*
 * Checks ParseDuration and FormatDuration against tables that pair text with a nanosecond count.
 * One table holds accepted text, one holds refused text with the message expected, and one holds
 * the text the formatter must give. The last is run in both directions, so its text must also
 * parse back to the same count. The tests share only the constants below, and no test needs
 * another to have run.
 */
#include "core/duration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "support/matchers.h"

namespace halvo {
namespace {

// The ends of the signed 64-bit count. The negative end reaches one further, so
// 2562047h47m16.854775808s is valid only with a minus sign.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Units counted in nanoseconds, so a row reads as a sum: 1m30s is 90 * kS. They must be 64-bit,
// since one minute is already 60'000'000'000.
constexpr std::int64_t kUs = 1'000, kMs = 1'000'000, kS = 1'000'000'000, kM = 60 * kS, kH = 60 * kM;

// Fractions are cut, not rounded, and the cut comes before the range check. So
// 9223372036854775807.9ns is still kMax, and 0.3333333333333333333h gives 1'199'999'999'999, one
// short of 20m.
TEST(Duration, Parse) {
  const struct {
    std::string_view text;
    std::int64_t nanos;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"30s", 30 * kS},
      {"+5s", 5 * kS},
      {"-5s", -5 * kS},
      {"1m30s", 90 * kS},
      {"1.5h", 90 * kM},
      {"-250ms", -250 * kMs},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.004s", 1004 * kMs},
      {"100.00100s", 100 * kS + kMs},
      {"10ns", 10},
      {"11us", 11 * kUs},
      {"12\u00b5s", 12 * kUs},  // micro sign
      {"12\u03bcs", 12 * kUs},  // Greek mu
      {"13ms", 13 * kMs},
      {"15m", 15 * kM},
      {"16h", 16 * kH},
      {"10.5s4m", 4 * kM + 10 * kS + 500 * kMs},  // any order
      {"-2m3.4s", -(2 * kM + 3 * kS + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kH + 2 * kM + 3 * kS + 4 * kMs + 5 * kUs + 6},
      {"1.5ns", 1},  // below a nanosecond: cut
      {"0.000000001s", 1},
      {"0.830103483285477580700h", 49 * kM + 48 * kS + 372'539'827},  // digits beyond 64 bits ignored
      // Fractions are scaled exactly; a float computation would round this up to 20m.
      {"0.3333333333333333333h", 20 * kM - 1},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
      {"9223372036854775807.9ns", kMax},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // Stops the test on failure, because the next line reads a value that a failed result does not
    // hold.
    ASSERT_THAT(d, IsOk()) << c.text;
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
}

// A unit name runs up to the next digit or dot, so 1e3s is refused for the unit "e" and a trailing
// blank becomes part of "s ". A number followed by nothing or by a second dot has no unit.
// Overflow is reported as an invalid duration.
TEST(Duration, ParseRejects) {
  const struct {
    std::string_view text, message;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+-3s", R"(time: invalid duration "+-3s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"3\u00b5", "time: unknown unit \"\u00b5\" in duration \"3\u00b5\""},
      // Overflow of the signed 64-bit range, in each place it can happen.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"1\n", "time: unknown unit \"\\n\" in duration \"1\\n\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    EXPECT_THAT(d, IsError(c.message)) << c.text;
  }
}

// Below a second a single unit with a fraction is used, as in 1.1µs for 1100. From a second up,
// hours, minutes and seconds are written, and zeros after the first unit stay: one hour is 1h0m0s.
TEST(Duration, Format) {
  const struct {
    std::int64_t nanos;
    std::string_view text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {kUs, "1\u00b5s"},
      {1100, "1.1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {2'200'000, "2.2ms"},
      {250 * kMs, "250ms"},
      {999'999'999, "999.999999ms"},
      {kS, "1s"},
      {1500 * kMs, "1.5s"},
      {3'300'000'000, "3.3s"},
      {kM, "1m0s"},
      {kH, "1h0m0s"},
      {4 * kM + 5 * kS, "4m5s"},
      {4 * kM + 5 * kS + kMs, "4m5.001s"},
      {kH + 2 * kM + 3500 * kMs, "1h2m3.5s"},
      {8 * kM + 1, "8m0.000000001s"},
      {-1, "-1ns"},
      {-2 * kS, "-2s"},
      {-(kH + kS), "-1h0m1s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.nanos)), c.text);
    // Parses the table's text, not the formatter's output, so each direction is checked by itself.
    // The kMin row has no positive counterpart in 64 bits, so neither direction can simply negate
    // a signed count.
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->count(), c.nanos) << c.text;
  }
}

}  // namespace
}  // namespace halvo
