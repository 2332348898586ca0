#include "core/line_splitter.h"

#include <utility>

namespace halvo {

std::string_view LineSplitter::DropCr(std::string_view line) const {
  if (drop_cr_ && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view LineSplitter::Hold() {
  held_.push_back(std::exchange(pending_, {}));
  return held_.back();
}

bool LineSplitter::Deliver(std::string_view line, std::vector<std::string_view>& out) {
  if (line.size() > max_line_) {
    if (long_lines_ == LongLines::kFail) return false;
    // Only whole pieces of the limit are cut off, so the last piece is
    // never empty.
    while (line.size() > max_line_) {
      out.push_back(line.substr(0, max_line_));
      line.remove_prefix(max_line_);
    }
  }
  out.push_back(line);
  return true;
}

Result<void> LineSplitter::Feed(std::string_view data, std::vector<std::string_view>& out) {
  held_.clear();
  if (failed_) return Fail(kErrLineTooLong);
  while (!data.empty()) {
    const std::size_t nl = data.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view line = data.substr(0, nl);
    if (!pending_.empty()) {
      pending_.append(line);
      line = Hold();
    }
    if (!Deliver(DropCr(line), out)) {
      failed_ = true;
      return Fail(kErrLineTooLong);
    }
    data.remove_prefix(nl + 1);
  }
  pending_.append(data);
  // The unfinished line is held to the limit as well, so that neither
  // memory nor the wait for a line feed grows without bound. A carriage
  // return at its end may yet turn out to be the terminator.
  const auto content = [&] { return pending_.size() - (drop_cr_ && pending_.ends_with('\r') ? 1 : 0); };
  if (content() > max_line_) {
    if (long_lines_ == LongLines::kFail) {
      failed_ = true;
      pending_.clear();
      return Fail(kErrLineTooLong);
    }
    const std::size_t whole = (content() - 1) / max_line_ * max_line_;
    std::string rest = pending_.substr(whole);
    pending_.resize(whole);
    const std::string_view cut = Hold();
    pending_ = std::move(rest);
    for (std::size_t at = 0; at < whole; at += max_line_) out.push_back(cut.substr(at, max_line_));
  }
  return Ok();
}

Result<void> LineSplitter::Finish(std::vector<std::string_view>& out) {
  held_.clear();
  if (failed_) return Fail(kErrLineTooLong);
  if (!pending_.empty()) out.push_back(DropCr(Hold()));
  return Ok();
}

}  // namespace halvo
