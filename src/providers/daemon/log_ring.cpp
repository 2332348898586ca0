#include "providers/daemon/log_ring.h"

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
  BufferStream(std::vector<runtime::LogEntry> backlog, std::shared_ptr<LogQueue> follow, std::function<void()> done)
      : backlog_(std::move(backlog)), follow_(std::move(follow)), done_(std::move(done)) {}
  ~BufferStream() override { (void)Close(); }

  Result<runtime::LogEntry> Next(const Context& ctx) override {
    if (next_ < backlog_.size()) return std::move(backlog_[next_++]);
    if (!follow_) return Fail(kErrEof);
    return follow_->Pop(ctx);
  }

  Result<void> Close() override {
    std::function<void()> done;
    {
      std::lock_guard lock(mu_);
      done = std::exchange(done_, nullptr);
    }
    if (done) done();
    return Ok();
  }

 private:
  std::vector<runtime::LogEntry> backlog_;
  std::size_t next_ = 0;
  const std::shared_ptr<LogQueue> follow_;
  std::mutex mu_;
  std::function<void()> done_;  // guarded by mu_
};

}  // namespace

LogRing::LogRing() : entries_(kLogRingSize) {}

void LogRing::Append(const runtime::LogSource& source, std::string_view line) {
  const std::string_view lines[1] = {line};
  AppendLines(source, lines, Time::Now());
}

void LogRing::AppendLines(const runtime::LogSource& source, std::span<const std::string_view> lines, Time at) {
  std::lock_guard lock(mu_);
  for (std::string_view line : lines) Store(source, line, at);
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
  for (auto& [id, queue] : subs_) {
    // A full queue misses this entry; the writer never waits for a reader.
    (void)queue->TryPush(runtime::LogEntry(e));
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
  subs_.emplace(sub.id, sub.queue);
  return sub;
}

void LogRing::Unsubscribe(std::int64_t id) {
  std::lock_guard lock(mu_);
  subs_.erase(id);
}

std::unique_ptr<runtime::LogStream> LogRing::Stream(const runtime::LogOptions& opts) {
  const std::int64_t tail = opts.tail == 0 ? kDefaultTail : opts.tail;
  if (!opts.follow) return std::make_unique<BufferStream>(Tail(tail), nullptr, nullptr);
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
  return std::make_unique<BufferStream>(std::move(backlog), sub.queue, [weak = weak_from_this(), id = sub.id] {
    if (auto self = weak.lock()) self->Unsubscribe(id);
  });
}

}  // namespace halvo::daemon
