// A plugin's manifest (plugin.json), which an operator or a package puts in
// the plugin directory. An accepted manifest is valid, names an absolute
// executable inside or below its plugin's directory when given a relative
// one, and encodes to a manifest that reads back the same.
#include "core/json.h"
#include "providers/plugin/manifest.h"
#include "support.h"

using halvo::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = halvo::fuzz::EmptyDir("plugins");
  std::filesystem::create_directories(dir / "p");
  halvo::fuzz::WriteFile(dir / "p" / "plugin.json", AsText(data, size));

  auto found = halvo::plugin::Discover(dir);
  if (!found) return 0;
  FUZZ_CHECK(found->size() <= 1);
  for (const auto& m : *found) {
    FUZZ_CHECK(m.Validate().has_value());
    FUZZ_CHECK(m.executable.starts_with('/'));
    auto text = halvo::json::Encode(m);
    FUZZ_CHECK(text.has_value());
    auto back = halvo::json::Decode<halvo::plugin::Manifest>(*text);
    FUZZ_CHECK(back.has_value());
    // Bytes that are not UTF-8 are written as U+FFFD.
    if (halvo::fuzz::ValidUtf8(AsText(data, size))) FUZZ_CHECK(*back == m);
  }
  return 0;
}
