#include "providers/daemon/output_copier.h"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace halvo::daemon {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

void Deliver(const Context& ctx, std::vector<std::string_view>& lines, const runtime::LogSource& source, LogRing& buf,
             LogFile* file) {
  if (lines.empty()) return;
  const Time now = Time::Now();
  // May wait for a follower that is a queue behind: the pipe is then not
  // read meanwhile, which slows the daemon down rather than lose its lines.
  buf.AppendLines(source, lines, now, ctx);
  if (file) file->WriteLines(lines, Time::NowLocal());
  lines.clear();
}

}  // namespace

void CopyOutput(const Context& ctx, FdStream& pipe, const runtime::LogSource& source, LogRing& buf, LogFile* file) {
  // Not zeroed: a daemon that prints short lines touches only the first
  // page or two of it, and a hundred daemons with two copiers each should
  // not keep 64 KiB resident per pipe.
  auto chunk = std::make_unique_for_overwrite<char[]>(kReadSize);
  std::vector<std::string_view> lines;
  LineSplitter splitter = OutputSplitter();
  for (;;) {
    auto n = pipe.Read(ctx, std::span<char>(chunk.get(), kReadSize));
    if (!n) break;
    // Never fails: long lines are split.
    (void)splitter.Feed(std::string_view(chunk.get(), *n), lines);
    Deliver(ctx, lines, source, buf, file);
  }
  (void)splitter.Finish(lines);
  Deliver(ctx, lines, source, buf, file);
}

}  // namespace halvo::daemon
