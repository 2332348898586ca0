#include "execx/line_reader.h"

#include <vector>

#include <fmt/format.h>

#include "core/eof.h"

namespace halvo::execx {

namespace {

// Chunks of this size are read: a quarter of the longest line.
constexpr std::size_t kChunk = 16 * 1024;

}  // namespace

void LineReader::Absorb(std::string_view chunk, const Result<std::size_t>& n) {
  std::vector<std::string_view> lines;
  Result<void> split = Ok();
  if (n) {
    split = splitter_.Feed(chunk.substr(0, *n), lines);
  } else {
    failed_ = n.error();
    // What came before the end is a line of its own; nothing after it.
    if (n.error().SameAs(kErrEof)) split = splitter_.Finish(lines);
  }
  ready_.insert(ready_.end(), lines.begin(), lines.end());
  if (!split) failed_ = Error(fmt::format("line too long (limit {} bytes)", max_));
}

Result<std::string> LineReader::Next() {
  while (ready_.empty()) {
    if (failed_) return Fail(*failed_);
    char chunk[kChunk];
    auto n = src_.Read(chunk);
    Absorb({chunk, sizeof chunk}, n);
  }
  std::string line = std::move(ready_.front());
  ready_.pop_front();
  return line;
}

Result<bool> LineReader::TakeNow(const ReadNowFn& read_now, std::vector<std::string>& out) {
  while (ready_.empty()) {
    if (failed_) return Fail(*failed_);
    char chunk[kChunk];
    auto n = read_now(chunk);
    if (n && *n == 0) return false;
    Absorb({chunk, sizeof chunk}, n);
  }
  for (auto& line : ready_) out.push_back(std::move(line));
  ready_.clear();
  return true;
}

}  // namespace halvo::execx
