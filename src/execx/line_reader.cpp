#include "execx/line_reader.h"

#include <vector>

#include <fmt/format.h>

#include "core/eof.h"

namespace halvo::execx {

Result<std::string> LineReader::Next() {
  std::vector<std::string_view> lines;
  while (ready_.empty()) {
    if (failed_) return Fail(*failed_);
    char chunk[16 * 1024];
    auto n = src_.Read(chunk);
    lines.clear();
    Result<void> split = Ok();
    if (n) {
      split = splitter_.Feed({chunk, *n}, lines);
    } else {
      failed_ = n.error();
      // What came before the end is a line of its own; nothing after it.
      if (n.error().SameAs(kErrEof)) split = splitter_.Finish(lines);
    }
    ready_.insert(ready_.end(), lines.begin(), lines.end());
    if (!split) failed_ = Error(fmt::format("line too long (limit {} bytes)", max_));
  }
  std::string line = std::move(ready_.front());
  ready_.pop_front();
  return line;
}

}  // namespace halvo::execx
