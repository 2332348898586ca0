/*
 * Lines that lie within one read are passed on as views into it without copying; text left over
 * from an earlier read is joined in pending_ and then kept in held_.
 */
#include "providers/daemon/line_splitter.h"

#include <utility>

namespace halvo::daemon {
namespace {

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string_view lineSplitter::hold() {
  held_.push_back(std::exchange(pending_, {}));
  return held_.back();
}

void lineSplitter::feed(std::string_view data, std::vector<std::string_view>& out) {
  held_.clear();
  while (!data.empty()) {
    const std::size_t nl = data.find('\n');
    std::string_view seg = nl == std::string_view::npos ? data : data.substr(0, nl);
    // A line of exactly 524287 bytes stays whole; 600000 bytes on an empty pending_ give one piece
    // of 524287 and leave 75713.
    while (pending_.size() + seg.size() > kMaxLineBytes) {
      const std::size_t take = kMaxLineBytes - pending_.size();
      if (pending_.empty()) {
        out.push_back(seg.substr(0, take));
      } else {
        pending_.append(seg.substr(0, take));
        out.push_back(hold());
      }
      seg.remove_prefix(take);
    }
    if (nl == std::string_view::npos) {
      pending_.append(seg);
      return;
    }
    if (pending_.empty()) {
      out.push_back(dropCR(seg));
    } else {
      pending_.append(seg);
      // Trimmed after joining, since the carriage return may have ended the previous read.
      out.push_back(dropCR(hold()));
    }
    data.remove_prefix(nl + 1);
  }
}

void lineSplitter::finish(std::vector<std::string_view>& out) {
  held_.clear();
  if (!pending_.empty()) out.push_back(dropCR(hold()));
}

}  // namespace halvo::daemon
