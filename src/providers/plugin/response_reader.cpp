/*
 * Passes a plugin's output through a line splitter, read by read, and copies out the first line
 * that opens with a brace.
 */
#include "providers/plugin/response_reader.h"

#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/eof.h"
#include "core/line_splitter.h"

namespace halvo::plugin {

Result<std::string> ReadResponseLine(const Context& ctx, FdStream& out, std::size_t limit) {
  std::array<char, 64 * 1024> buf;
  LineSplitter splitter(limit, LongLines::kFail, /*drop_cr=*/true);
  std::vector<std::string_view> lines;
  for (;;) {
    auto n = out.Read(ctx, buf);
    lines.clear();
    Result<void> split = Ok();
    if (n) {
      split = splitter.Feed(std::string_view(buf.data(), *n), lines);
    } else if (Is(n.error(), kErrEof)) {
      split = splitter.Finish(lines);
    }
    // Searched before either failure is examined, so an answer handed over in the same round as an
    // error still counts.
    for (auto line : lines) {
      if (line.starts_with('{')) return std::string(line);
    }
    if (!split) return Fail(Error(fmt::format("response line exceeds {} bytes", limit)));
    if (!n) return Fail(n.error());
  }
}

}  // namespace halvo::plugin
