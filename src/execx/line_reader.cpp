#include "execx/line_reader.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace halvo::execx {

Result<std::string> LineReader::Next() {
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (failed_) {
      // What came before the end is a line of its own; nothing after it.
      if (!buf_.empty() && failed_->SameAs(ErrEOF)) return std::exchange(buf_, {});
      return Fail(*failed_);
    }
    if (buf_.size() >= max_) {
      failed_ = Error(fmt::format("line too long (limit {} bytes)", max_));
      buf_.clear();
      return Fail(*failed_);
    }
    char chunk[16 * 1024];
    const std::size_t room = std::min(sizeof chunk, max_ - buf_.size());
    auto n = src_.Read({chunk, room});
    if (!n) {
      failed_ = n.error();
      continue;
    }
    buf_.append(chunk, *n);
  }
}

}  // namespace halvo::execx
