// Base64 as the wire carries bytes: strict decoding, one text per byte
// string, so decoding then encoding gives back exactly the accepted text,
// and any bytes survive encoding then decoding.
#include "core/base64.h"
#include "support.h"

using halvo::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);

  if (auto decoded = halvo::Base64Decode(text)) {
    FUZZ_CHECK(halvo::Base64Encode(*decoded) == text);
  } else {
    FUZZ_CHECK(decoded.error().Message().starts_with("illegal base64 data at input byte "));
  }

  const std::string encoded = halvo::Base64Encode(text);
  FUZZ_CHECK(encoded.size() == halvo::Base64EncodedLen(text.size()));
  auto back = halvo::Base64Decode(encoded);
  FUZZ_CHECK(back && *back == text);
  return 0;
}
