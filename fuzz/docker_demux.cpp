// The Engine's multiplexed stream (8-byte frame headers, then payload) of
// containers and execs without a terminal, read in pieces of any size: what
// reaches each sink is exactly the payload of that stream's frames, up to
// where the input ends. Log lines from the same streams go through
// ParseLine, which only ever takes a time stamp off the front.
#include <algorithm>
#include <cstring>

#include "providers/docker/streams.h"
#include "support.h"

namespace {

using halvo::fuzz::AsText;

class Collect : public halvo::ByteSink {
 public:
  halvo::Result<std::size_t> Write(std::string_view data) override {
    text += data;
    return data.size();
  }
  std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view stream = AsText(data + 1, size - 1);

  // The frames as the format defines them.
  std::string want_out, want_err;
  for (std::size_t at = 0; at + 8 <= stream.size();) {
    const auto* h = reinterpret_cast<const unsigned char*>(stream.data() + at);
    const std::size_t len = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) | (std::size_t{h[6]} << 8) | h[7];
    const std::string_view payload = stream.substr(at + 8, len);
    (h[0] == 2 ? want_err : want_out) += payload;
    at += 8 + payload.size();
  }

  std::size_t pos = 0;
  auto read = [&](std::span<char> buf) -> halvo::Result<std::size_t> {
    if (pos == stream.size()) return halvo::Fail(halvo::kErrEof);
    const std::size_t n = std::min({buf.size(), piece, stream.size() - pos});
    std::memcpy(buf.data(), stream.data() + pos, n);
    pos += n;
    return n;
  };
  Collect out, err;
  FUZZ_CHECK(halvo::docker::Demux(read, &out, &err).has_value());
  FUZZ_CHECK(out.text == want_out);
  FUZZ_CHECK(err.text == want_err);

  const halvo::runtime::LogSource source = halvo::runtime::kLogSourceStdout;
  auto entry = halvo::docker::ParseLine(source, stream);
  std::string_view raw = stream;
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  FUZZ_CHECK(raw.ends_with(entry.line.data));
  return 0;
}
