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
  BufferStream(std::vector<runtime::LogEntry> backlog, LogRing::Subscription sub, std::weak_ptr<LogRing> ring)
      : backlog_(std::move(backlog)),
        follow_(std::move(sub.queue)),
        stalled_(std::move(sub.stalled)),
        ring_(std::move(ring)),
        sub_id_(sub.id) {}
  ~BufferStream() override { (void)Close(); }

  Result<runtime::LogEntry> Next(const Context& ctx) override {
    if (next_ < backlog_.size()) return std::move(backlog_[next_++]);
    if (!follow_) return Fail(kErrEof);
    auto e = follow_->Pop(ctx);
    if (!e) return Fail(Ended(e.error()));
    return e;
  }

  Result<void> NextBatch(const Context& ctx, std::vector<runtime::LogEntry>& out) override {
    if (TakeBacklog(out)) return Ok();
    if (!follow_) return Fail(kErrEof);
    if (auto r = follow_->PopAll(ctx, out); !r) return Fail(Ended(r.error()));
    return Ok();
  }

  bool CanPark() const override { return true; }

  Result<bool> TakeOrPark(std::vector<runtime::LogEntry>& out, std::function<void()> wake) override {
    if (TakeBacklog(out)) return true;
    if (!follow_) return Fail(kErrEof);
    if (follow_->TryPopAll(out)) return true;
    if (follow_->Closed()) return Fail(Ended(kErrEof));
    // A ring that is gone (its daemon removed) writes nothing more: the
    // follower waits, as a thread blocked in Next would, until it is closed.
    auto ring = ring_.lock();
    if (!ring || ring->Park(sub_id_, std::move(wake))) return false;
    // A line came between the look and the parking, or the follower was
    // cut off meanwhile.
    if (follow_->TryPopAll(out)) return true;
    if (follow_->Closed()) return Fail(Ended(kErrEof));
    return false;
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

  // A drained queue ends the follow; one that was cut off says so.
  Error Ended(const Error& err) const {
    if (Is(err, kErrEof) && stalled_ && *stalled_) return kErrFollowerStalled;
    return err;
  }

  std::vector<runtime::LogEntry> backlog_;
  std::size_t next_ = 0;
  const std::shared_ptr<LogQueue> follow_;
  const std::shared_ptr<std::atomic<bool>> stalled_;
  const std::weak_ptr<LogRing> ring_;
  const std::int64_t sub_id_;
  std::atomic<bool> closed_ = false;
};

}  // namespace

LogRing::LogRing(LogBounds bounds) : bounds_(bounds), entries_(kLogRingSize) {}

void LogRing::Append(const runtime::LogSource& source, std::string_view line, const Context& ctx) {
  const std::string_view lines[1] = {line};
  AppendLines(source, lines, Time::Now(), ctx);
}

void LogRing::AppendLines(const runtime::LogSource& source, std::span<const std::string_view> lines, Time at,
                          const Context& ctx) {
  if (lines.empty()) return;
  std::lock_guard writing(write_mu_);
  std::vector<std::function<void()>> wakes;
  std::vector<Behind> behind;
  {
    std::lock_guard lock(mu_);
    for (std::string_view line : lines) Store(source, line, at);
    if (!subs_.empty()) Offer(lines.size(), wakes, behind);
  }
  // Outside the lock: a woken follower comes back to this ring.
  for (auto& wake : wakes) wake();
  for (auto& b : behind) CatchUp(ctx, b);
}

std::size_t LogRing::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void LogRing::Store(const runtime::LogSource& source, std::string_view line, Time at) {
  // Room for the line in bytes first; the newest line always stays, so one
  // heavier than the whole bound is still kept, alone.
  while (count_ > 0 && bytes_ + line.size() > bounds_.ring_bytes) DropOldest();
  std::size_t slot = (start_ + count_) % kLogRingSize;
  if (count_ == kLogRingSize) {
    bytes_ -= entries_[start_].line.data.size();
    start_ = (start_ + 1) % kLogRingSize;
  } else {
    ++count_;
  }
  runtime::LogEntry& e = entries_[slot];
  e.timestamp = at;
  e.source = source;
  AssignLine(e.line.data, line);
  bytes_ += line.size();
}

void LogRing::DropOldest() {
  std::string& line = entries_[start_].line.data;
  bytes_ -= line.size();
  // Given back, not kept as the slot's capacity: the bound is on memory.
  std::string().swap(line);
  start_ = (start_ + 1) % kLogRingSize;
  --count_;
}

void LogRing::Offer(std::size_t n, std::vector<std::function<void()>>& wakes, std::vector<Behind>& behind) {
  // The newest n entries, copied once per subscriber and queued in one step
  // each; what does not fit waits with the writer, outside this lock.
  n = std::min(n, count_);
  std::vector<runtime::LogEntry> batch;
  batch.reserve(n);
  for (auto& [id, sub] : subs_) {
    batch.clear();
    for (std::size_t i = count_ - n; i < count_; ++i) batch.push_back(entries_[(start_ + i) % kLogRingSize]);
    const std::size_t queued = sub.queue->TryPushSome(batch);
    if (queued > 0 && sub.wake) wakes.push_back(std::exchange(sub.wake, nullptr));
    if (queued < batch.size() && !sub.queue->Closed()) {
      behind.push_back(Behind{id, sub.queue,
                              std::vector<runtime::LogEntry>(std::make_move_iterator(batch.begin() + queued),
                                                             std::make_move_iterator(batch.end()))});
    }
  }
}

void LogRing::CatchUp(const Context& ctx, Behind& b) {
  std::size_t next = 0;
  for (;;) {
    next += b.queue->TryPushSome(std::span(b.rest).subspan(next));
    // A parked reader learns of what was queued before the writer waits
    // for it to make room.
    WakeParked(b.id);
    if (next == b.rest.size()) return;
    auto [limited, cancel] = WithTimeout(ctx, bounds_.follower_stall);
    auto pushed = b.queue->Push(limited, std::move(b.rest[next]));
    cancel();
    if (pushed) {
      ++next;
      continue;
    }
    // Closed: the follower is gone. The writer's own end: its lines are no
    // longer anybody's to deliver.
    if (Is(pushed.error(), kErrQueueClosed) || ctx.Done()) return;
    // The follower took nothing for the whole stall time.
    std::shared_ptr<std::atomic<bool>> stalled;
    {
      std::lock_guard lock(mu_);
      if (auto it = subs_.find(b.id); it != subs_.end()) stalled = it->second.stalled;
    }
    if (stalled) *stalled = true;
    b.queue->Close();
    WakeParked(b.id);
    return;
  }
}

void LogRing::WakeParked(std::int64_t id) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end() || !it->second.wake) return;
    if (it->second.queue->Size() == 0 && !it->second.queue->Closed()) return;
    wake = std::exchange(it->second.wake, nullptr);
  }
  if (wake) wake();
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
  auto queue = std::make_shared<LogQueue>(kSubscriptionSize);
  queue->SetWeight([](const runtime::LogEntry& e) { return e.line.data.size() + kLogEntryOverhead; },
                   bounds_.subscription_bytes);
  Subscription sub{next_sub_++, std::move(queue), std::make_shared<std::atomic<bool>>(false)};
  subs_.emplace(sub.id, Subscriber{sub.queue, sub.stalled, nullptr});
  return sub;
}

void LogRing::Unsubscribe(std::int64_t id) {
  std::function<void()> dropped;
  std::shared_ptr<LogQueue> queue;
  {
    std::lock_guard lock(mu_);
    if (auto it = subs_.find(id); it != subs_.end()) {
      dropped = std::move(it->second.wake);
      queue = std::move(it->second.queue);
      subs_.erase(it);
    }
  }
  // Ends a writer's wait for this follower; what is queued stays readable.
  // The wake-up is destroyed after the lock is released.
  if (queue) queue->Close();
}

bool LogRing::Park(std::int64_t id, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(id);
  // Lines are queued under this lock, or queued before WakeParked takes it,
  // so nothing can slip in between this look and the wake-up being stored.
  if (it == subs_.end() || it->second.queue->Size() > 0 || it->second.queue->Closed()) return false;
  it->second.wake = std::move(wake);
  return true;
}

std::unique_ptr<runtime::LogStream> LogRing::Stream(const runtime::LogOptions& opts) {
  const std::int64_t tail = opts.tail == 0 ? kDefaultTail : opts.tail;
  if (!opts.follow) return std::make_unique<BufferStream>(Tail(tail), Subscription{}, std::weak_ptr<LogRing>());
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
  return std::make_unique<BufferStream>(std::move(backlog), std::move(sub), weak_from_this());
}

}  // namespace halvo::daemon
