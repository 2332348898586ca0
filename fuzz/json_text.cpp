// The JSON text scanner that checks and compacts what peers and providers
// send. Whatever it accepts must be valid JSON, stable under a second pass,
// and (for valid UTF-8) the input byte for byte less the white space
// between tokens.
#include "core/json_text.h"
#include "json_grammar.h"
#include "support.h"

namespace {

using halvo::fuzz::AsText;
using halvo::fuzz::JsonGrammar;
using halvo::fuzz::ValidUtf8;

// The text without JSON white space outside strings.
std::string WithoutSpaces(std::string_view s) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);

  auto compact = halvo::json::CompactText(text);
  if (compact) {
    FUZZ_CHECK(JsonGrammar::Valid(*compact, halvo::json::kMaxDepth));
    auto again = halvo::json::CompactText(*compact);
    FUZZ_CHECK(again && *again == *compact);
    if (ValidUtf8(text)) FUZZ_CHECK(*compact == WithoutSpaces(text));
  } else {
    // Refused: not JSON, or nested deeper than allowed.
    FUZZ_CHECK(!JsonGrammar::Valid(text, halvo::json::kMaxDepth));
  }

  auto members = halvo::json::ObjectMembers(text);
  FUZZ_CHECK(static_cast<bool>(members) == (compact && !compact->empty() && compact->front() == '{'));
  if (members) {
    for (const auto& m : *members) {
      // Views into the input, each value itself one JSON value.
      FUZZ_CHECK(m.member.data() >= text.data() && m.member.data() + m.member.size() <= text.data() + text.size());
      FUZZ_CHECK(m.member.data() == m.key.data());
      FUZZ_CHECK(m.value.data() + m.value.size() == m.member.data() + m.member.size());
      FUZZ_CHECK(halvo::json::CompactText(m.value).has_value());
      FUZZ_CHECK(halvo::json::KeyText(m.key).has_value());
    }
  }

  if (auto replaced = halvo::json::ReplaceLoneSurrogates(text)) {
    FUZZ_CHECK(replaced->size() == text.size());
    FUZZ_CHECK(!halvo::json::ReplaceLoneSurrogates(*replaced));
  }
  return 0;
}
