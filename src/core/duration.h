// Durations as signed nanosecond counts, and their text form ("1m30s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace halvo {

using Duration = std::chrono::nanoseconds;

// Parses duration text: an optional sign, then one or more decimal numbers
// each with an optional fraction and a unit among "ns", "us" (or the micro
// sign followed by "s"), "ms", "s", "m", "h" ("30s", "1m30s", "1.5h",
// "-250ms"); the lone text "0" is also accepted. These are the rules of
// Go's time.ParseDuration. Fractions are converted exactly and cut below
// one nanosecond. Overflow of the signed 64-bit nanosecond range is an
// error. Messages: `time: invalid duration "abc"`, `time: missing unit in
// duration "1"`, `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view text);

// The text form used in messages and text logs, as Go's Duration.String():
// "0s", "1ns", "1.5µs", "250ms", "1.5s", "1m0s", "1h2m3.5s", negative values
// with a leading "-". ParseDuration reads every such text back exactly.
std::string FormatDuration(Duration d);

}  // namespace halvo
