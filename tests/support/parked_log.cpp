#include "support/parked_log.h"

namespace halvo::testsupport {

std::string ParkedLogReader::Step() {
  {
    std::lock_guard lock(mu_);
    woken_ = false;
  }
  const std::size_t before = entries_.size();
  auto more = logs_.TakeOrPark(entries_, [this] {
    std::lock_guard lock(mu_);
    woken_ = true;
    woken_cv_.notify_all();
  });
  for (std::size_t i = before; i < entries_.size(); ++i) {
    lines_.push_back(entries_[i].source.str() + ":" + entries_[i].line.data);
  }
  if (!more) {
    end_ = more.error();
    return more.error().Message();
  }
  if (*more) return "took";
  ++parks_;
  return "parked";
}

bool ParkedLogReader::WaitForWake(Duration patience) {
  std::unique_lock lock(mu_);
  return woken_cv_.wait_for(lock, patience, [this] { return woken_; });
}

bool ParkedLogReader::ReadUntil(const std::function<bool(const std::vector<std::string>&)>& done, Duration patience) {
  while (!end_ && !done(lines_)) {
    if (Step() == "parked" && !WaitForWake(patience)) return false;
  }
  return true;
}

bool ParkedLogReader::ReadToEnd(Duration patience) {
  return ReadUntil([](const std::vector<std::string>&) { return false; }, patience);
}

}  // namespace halvo::testsupport
