#include "providers/daemon/log_ring.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

#include "core/eof.h"

namespace halvo::daemon {
namespace {

// A slot keeps the capacity of the longest line it ever held; once that is
// far more than the line it holds now, the slot gives the memory back, so a
// burst of long lines does not pin megabytes for the rest of the daemon's
// life.
constexpr std::size_t kShrinkAbove = 64 * 1024;

void AssignLine(std::string& slot, std::string_view line) {
  if (slot.capacity() > kShrinkAbove && line.size() < slot.capacity() / 4) {
    std::string(line).swap(slot);
  } else {
    slot.assign(line);
  }
}

class BufferStream : public runtime::LogStream {
 public:
  // follow is null for a stream that ends after its backlog.
  BufferStream(std::vector<runtime::LogEntry> backlog, std::shared_ptr<LogQueue> follow, std::weak_ptr<LogRing> ring,
               std::int64_t sub_id)
      : backlog_(std::move(backlog)), follow_(std::move(follow)), ring_(std::move(ring)), sub_id_(sub_id) {}
  ~BufferStream() override { (void)Close(); }

  Result<runtime::LogEntry> Next(const Context& ctx) override {
    if (next_ < backlog_.size()) return std::move(backlog_[next_++]);
    if (!follow_) return Fail(kErrEof);
    return follow_->Pop(ctx);
  }

  Result<void> NextBatch(const Context& ctx, std::vector<runtime::LogEntry>& out) override {
    if (TakeBacklog(out)) return Ok();
    if (!follow_) return Fail(kErrEof);
    return follow_->PopAll(ctx, out);
  }

  bool CanPark() const override { return true; }

  Result<bool> TakeOrPark(std::vector<runtime::LogEntry>& out, std::function<void()> wake) override {
    if (TakeBacklog(out)) return true;
    if (!follow_) return Fail(kErrEof);
    if (follow_->TryPopAll(out)) return true;
    // A ring that is gone (its daemon removed) writes nothing more: the
    // follower waits, as a thread blocked in Next would, until it is closed.
    auto ring = ring_.lock();
    if (!ring || ring->Park(sub_id_, std::move(wake))) return false;
    // A line came between the look and the parking.
    return follow_->TryPopAll(out);
  }

  Result<void> Close() override {
    if (closed_.exchange(true) || !follow_) return Ok();
    // A stream may outlive the daemon it reads (removed meanwhile); it then
    // simply has nothing left to unsubscribe from.
    if (auto ring = ring_.lock()) ring->Unsubscribe(sub_id_);
    return Ok();
  }

 private:
  bool TakeBacklog(std::vector<runtime::LogEntry>& out) {
    if (next_ >= backlog_.size()) return false;
    out.reserve(out.size() + backlog_.size() - next_);
    for (; next_ < backlog_.size(); ++next_) out.push_back(std::move(backlog_[next_]));
    return true;
  }

  std::vector<runtime::LogEntry> backlog_;
  std::size_t next_ = 0;
  const std::shared_ptr<LogQueue> follow_;
  const std::weak_ptr<LogRing> ring_;
  const std::int64_t sub_id_;
  std::atomic<bool> closed_ = false;
};

}  // namespace

LogRing::LogRing() : entries_(kLogRingSize) {}

void LogRing::Append(const runtime::LogSource& source, std::string_view line) {
  const std::string_view lines[1] = {line};
  AppendLines(source, lines, Time::Now());
}

void LogRing::AppendLines(const runtime::LogSource& source, std::span<const std::string_view> lines, Time at) {
  if (lines.empty()) return;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    for (std::string_view line : lines) Store(source, line, at);
    if (!subs_.empty()) Offer(lines.size(), wakes);
  }
  // Outside the lock: a woken follower comes back to this ring.
  for (auto& wake : wakes) wake();
}

void LogRing::Store(const runtime::LogSource& source, std::string_view line, Time at) {
  std::size_t slot = (start_ + count_) % kLogRingSize;
  if (count_ == kLogRingSize) {
    start_ = (start_ + 1) % kLogRingSize;
  } else {
    ++count_;
  }
  runtime::LogEntry& e = entries_[slot];
  e.timestamp = at;
  e.source = source;
  AssignLine(e.line.data, line);
}

void LogRing::Offer(std::size_t n, std::vector<std::function<void()>>& wakes) {
  // The newest n entries, copied once per subscriber and queued in one step
  // each. A full queue misses what does not fit; the writer never waits
  // for a reader.
  n = std::min(n, count_);
  std::vector<runtime::LogEntry> batch;
  batch.reserve(n);
  for (auto& [id, sub] : subs_) {
    batch.clear();
    for (std::size_t i = count_ - n; i < count_; ++i) batch.push_back(entries_[(start_ + i) % kLogRingSize]);
    if (sub.queue->TryPushSome(batch) > 0 && sub.wake) wakes.push_back(std::exchange(sub.wake, nullptr));
  }
}

std::vector<runtime::LogEntry> LogRing::Tail(std::int64_t n) const {
  std::lock_guard lock(mu_);
  return TailLocked(n);
}

std::vector<runtime::LogEntry> LogRing::TailLocked(std::int64_t n) const {
  std::size_t want = count_;
  if (n >= 1 && static_cast<std::uint64_t>(n) < count_) want = static_cast<std::size_t>(n);
  std::vector<runtime::LogEntry> out;
  out.reserve(want);
  for (std::size_t i = count_ - want; i < count_; ++i) out.push_back(entries_[(start_ + i) % kLogRingSize]);
  return out;
}

LogRing::Subscription LogRing::Subscribe() {
  std::lock_guard lock(mu_);
  return SubscribeLocked();
}

LogRing::Subscription LogRing::SubscribeLocked() {
  Subscription sub{next_sub_++, std::make_shared<LogQueue>(kSubscriptionSize)};
  subs_.emplace(sub.id, Subscriber{sub.queue, nullptr});
  return sub;
}

void LogRing::Unsubscribe(std::int64_t id) {
  std::function<void()> dropped;
  std::lock_guard lock(mu_);
  if (auto it = subs_.find(id); it != subs_.end()) {
    // Destroyed after the lock is released (declared before the guard).
    dropped = std::move(it->second.wake);
    subs_.erase(it);
  }
}

bool LogRing::Park(std::int64_t id, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(id);
  // Lines are queued under this lock, so nothing can slip in between this
  // look and the wake-up being stored.
  if (it == subs_.end() || it->second.queue->Size() > 0) return false;
  it->second.wake = std::move(wake);
  return true;
}

std::unique_ptr<runtime::LogStream> LogRing::Stream(const runtime::LogOptions& opts) {
  const std::int64_t tail = opts.tail == 0 ? kDefaultTail : opts.tail;
  if (!opts.follow) return std::make_unique<BufferStream>(Tail(tail), nullptr, std::weak_ptr<LogRing>(), 0);
  // The backlog and the subscription under one lock: a line appended
  // between the two would reach neither.
  std::vector<runtime::LogEntry> backlog;
  Subscription sub;
  {
    std::lock_guard lock(mu_);
    backlog = TailLocked(tail);
    sub = SubscribeLocked();
  }
  // A stream may outlive the daemon it reads (removed meanwhile); it then
  // simply has nothing left to unsubscribe from.
  return std::make_unique<BufferStream>(std::move(backlog), sub.queue, weak_from_this(), sub.id);
}

}  // namespace halvo::daemon
