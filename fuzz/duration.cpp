// Duration text from configuration and request parameters. An accepted text
// formats to a text that parses back to the same value, and every value's
// text form parses back exactly.
#include <cstring>

#include "core/duration.h"
#include "support.h"

using halvo::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  if (auto d = halvo::ParseDuration(text)) {
    auto back = halvo::ParseDuration(halvo::FormatDuration(*d));
    FUZZ_CHECK(back && *back == *d);
  } else {
    FUZZ_CHECK(d.error().Message().starts_with("time: "));
  }

  // Any count of nanoseconds, taken from the first eight bytes.
  if (size >= 8) {
    std::int64_t n;
    std::memcpy(&n, data, sizeof(n));
    const halvo::Duration d{n};
    auto back = halvo::ParseDuration(halvo::FormatDuration(d));
    FUZZ_CHECK(back && *back == d);
  }
  return 0;
}
