// What a plugin prints in answer to a call: the reader finds the first line
// that begins with "{" among banners and progress, under a line limit, and
// the line is then decoded as a response whose result holds runtime
// records. The line found is exactly that first line, never longer than
// the limit.
#include <vector>

#include "core/json.h"
#include "core/json_text.h"
#include "providers/plugin/response_reader.h"
#include "runtime/records.h"
#include "support.h"

namespace {

using halvo::fuzz::AsText;

// The first line beginning with "{", as the reader should find it.
std::optional<std::string_view> FirstObjectLine(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('{')) return line;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

struct ListResult {
  std::vector<halvo::runtime::Descriptor> runtimes;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("runtimes", self.runtimes);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t limit = 16 + data[0] * 4;
  const std::string_view output = AsText(data + 1, size - 1);

  auto stream = halvo::fuzz::MemoryStream(output);
  auto line = halvo::plugin::ReadResponseLine(halvo::Context::Background(), *stream, limit);
  if (!line) return 0;
  const auto want = FirstObjectLine(output);
  FUZZ_CHECK(want && *line == *want);
  FUZZ_CHECK(line->size() <= limit);

  auto members = halvo::json::ObjectMembers(*line);
  if (!members) return 0;
  for (const auto& m : *members) {
    if (m.key != "\"result\"") continue;
    if (auto list = halvo::json::Decode<ListResult>(m.value)) {
      auto text = halvo::json::Encode(*list);
      FUZZ_CHECK(text.has_value());
      auto back = halvo::json::Decode<ListResult>(*text);
      FUZZ_CHECK(back.has_value());
      // Bytes that are not UTF-8 are written as U+FFFD: the round trip is
      // exact for UTF-8 text, and stable from the first write on for any.
      if (halvo::fuzz::ValidUtf8(m.value)) FUZZ_CHECK(back->runtimes == list->runtimes);
      auto again = halvo::json::Encode(*back);
      FUZZ_CHECK(again && *again == *text);
    }
    (void)halvo::json::Decode<halvo::runtime::Status>(m.value);
  }
  return 0;
}
