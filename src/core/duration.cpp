#include "core/duration.h"

#include <cstdint>

#include <fmt/format.h>

#include "core/quote.h"

namespace halvo {
namespace {

// The text form follows Go's time package (ParseDuration and
// Duration.String) because the control plane and operators write durations
// that way.

constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;  // |min int64|

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00B5s", 1'000},  // micro sign
    {"\u03BCs", 1'000},                                            // Greek small letter mu
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view text) { return Error(fmt::format("time: invalid duration {}", Quote(text))); }

// floor(f * unit / scale) without rounding error: f < scale <= 10^19 and
// unit < 2^42, so the product needs more than 64 bits, and the quotient,
// below unit, fits in 64. Written with 64-bit halves rather than a 128-bit
// integer, which 32-bit targets (armhf) do not have; a duration is parsed
// a few times per process, so the bit-by-bit division costs nothing.
std::uint64_t ScaleFraction(std::uint64_t f, std::uint64_t unit, std::uint64_t scale) {
  constexpr std::uint64_t kLow32 = 0xFFFFFFFF;
  const std::uint64_t p0 = (f & kLow32) * (unit & kLow32);
  const std::uint64_t p1 = (f & kLow32) * (unit >> 32);
  const std::uint64_t p2 = (f >> 32) * (unit & kLow32);
  const std::uint64_t p3 = (f >> 32) * (unit >> 32);
  const std::uint64_t mid = (p0 >> 32) + (p1 & kLow32) + (p2 & kLow32);
  const std::uint64_t lo = (p0 & kLow32) | (mid << 32);
  const std::uint64_t hi = p3 + (p1 >> 32) + (p2 >> 32) + (mid >> 32);

  std::uint64_t rem = 0;
  std::uint64_t quotient = 0;
  for (int bit = 127; bit >= 0; --bit) {
    // scale may exceed 2^63, so the shifted remainder can need a 65th bit.
    const bool carry = (rem >> 63) != 0;
    const std::uint64_t next = bit >= 64 ? (hi >> (bit - 64)) & 1 : (lo >> bit) & 1;
    rem = (rem << 1) | next;
    if (carry || rem >= scale) {
      rem -= scale;
      if (bit < 64) quotient |= std::uint64_t{1} << bit;
    }
  }
  return quotient;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(text));

  // The magnitude is gathered unsigned so that the minimum int64 value,
  // whose magnitude has no positive counterpart, can still be written.
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(text));

    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > kMagnitudeLimit / 10) return Fail(Invalid(text));
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMagnitudeLimit) return Fail(Invalid(text));
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);

    // Fraction digits beyond what 64 bits hold are read and dropped; they
    // are far below a nanosecond.
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        if (scale > UINT64_MAX / 10) continue;
        frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        scale *= 10;
      }
      has_frac = i > 0;
      s.remove_prefix(i);
    }
    if (!has_whole && !has_frac) return Fail(Invalid(text));  // ".s", "-.h"

    i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail(Error(fmt::format("time: missing unit in duration {}", Quote(text))));
    const std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == name) unit = &u;
    }
    if (unit == nullptr) {
      return Fail(Error(fmt::format("time: unknown unit {} in duration {}", Quote(name), Quote(text))));
    }

    if (whole > kMagnitudeLimit / unit->nanos) return Fail(Invalid(text));
    std::uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      v += ScaleFraction(frac, unit->nanos, scale);
      if (v > kMagnitudeLimit) return Fail(Invalid(text));
    }
    total += v;
    if (total > kMagnitudeLimit) return Fail(Invalid(text));
  }
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kMagnitudeLimit - 1) return Fail(Invalid(text));
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  // Written from the right end of the buffer, as the digits come out of
  // the divisions least significant first.
  char buf[32];
  char* w = buf + sizeof buf;
  const auto put = [&w](char c) { *--w = c; };
  // Writes the low `prec` decimal digits of v as a fraction without its
  // trailing zeros (nothing at all, point included, when they are all zero)
  // and returns v with those digits removed.
  const auto put_fraction = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  };
  const auto put_int = [&](std::uint64_t v) {
    do {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v != 0);
  };

  const bool neg = d.count() < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (neg) u = 0 - u;

  if (u < 1'000'000'000) {
    // Below a second the largest fitting unit is used: "1.5µs", "250ms".
    put('s');
    int prec;
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      prec = 0;
      put('n');
    } else if (u < 1'000'000) {
      prec = 3;
      put('\xB5');  // the micro sign, U+00B5, in UTF-8
      put('\xC2');
    } else {
      prec = 6;
      put('m');
    }
    u = put_fraction(u, prec);
    put_int(u);
  } else {
    put('s');
    u = put_fraction(u, 9);
    put_int(u % 60);
    u /= 60;
    if (u > 0) {
      put('m');
      put_int(u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        put('h');
        put_int(u);
      }
    }
  }
  if (neg) put('-');
  return std::string(w, buf + sizeof buf);
}

}  // namespace halvo
