#include "providers/daemon/output_copier.h"

#include <string_view>
#include <vector>

#include "providers/daemon/line_splitter.h"

namespace halvo::daemon {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

void deliver(std::vector<std::string_view>& lines, const runtime::LogSource& source, logBuffer& buf,
             logFile* file) {
  if (lines.empty()) return;
  const Time now = Time::Now();
  buf.appendLines(source, lines, now);
  if (file) file->writeLines(lines, Time::NowLocal());
  lines.clear();
}

}  // namespace

void copyOutput(const Context& ctx, FdStream& pipe, const runtime::LogSource& source, logBuffer& buf,
                logFile* file) {
  std::vector<char> chunk(kReadSize);
  std::vector<std::string_view> lines;
  lineSplitter splitter;
  for (;;) {
    auto n = pipe.Read(ctx, chunk);
    if (!n) break;
    splitter.feed(std::string_view(chunk.data(), *n), lines);
    deliver(lines, source, buf, file);
  }
  splitter.finish(lines);
  deliver(lines, source, buf, file);
}

}  // namespace halvo::daemon
