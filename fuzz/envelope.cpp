// The envelope decoder, the first code every control-plane message meets.
// An accepted envelope re-encodes to valid JSON that decodes to the same
// envelope, and its payload is the peer's text, compacted and unchanged.
#include "protocol/envelope.h"
#include "core/json_text.h"
#include "json_grammar.h"
#include "support.h"

using halvo::fuzz::AsText;
namespace protocol = halvo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Some peers write lone surrogates in file names; the session reads them
  // as U+FFFD before decoding, and so does this target on half the inputs.
  std::string text(AsText(data, size));
  if (!text.empty() && (text.back() & 1)) {
    if (auto replaced = halvo::json::ReplaceLoneSurrogates(text)) text = std::move(*replaced);
  }

  auto env = protocol::DecodeEnvelope(text);
  if (!env) return 0;
  (void)protocol::HeldBytes(*env);

  if (!env->payload.empty()) {
    auto compact = halvo::json::CompactText(env->payload.text);
    FUZZ_CHECK(compact && *compact == env->payload.text);
    FUZZ_CHECK(env->payload.text != "null");
  }

  const std::string encoded = protocol::EncodeEnvelope(*env);
  FUZZ_CHECK(halvo::fuzz::JsonGrammar::Valid(encoded, halvo::json::kMaxDepth + 8));

  auto back = protocol::DecodeEnvelope(encoded);
  FUZZ_CHECK(back.has_value());
  // Encoding writes bytes that are not UTF-8 as U+FFFD, so the round trip
  // is exact for text that is UTF-8 throughout.
  if (halvo::fuzz::ValidUtf8(text)) FUZZ_CHECK(*back == *env);
  return 0;
}
