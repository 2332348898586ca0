/*
 * Hashes the bytes in one call, then writes each digest byte as two digits, so 0x0a gives "0a" and
 * the result has 64 characters.
 */
#include "support/sha256.h"

#include <openssl/sha.h>

#include <fmt/format.h>

namespace halvo::testsupport {

std::string Sha256Hex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  std::string out;
  for (unsigned char c : sum) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace halvo::testsupport
