#include "platform/output_poller.h"

#include "core/task.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stop_token>
#include <vector>

namespace halvo {
namespace {

// The wake-up eventfd's entry; watch tokens start at 1.
constexpr OutputPoller::Token kWakeToken = 0;

constexpr std::uint32_t kWatchEvents = EPOLLIN | EPOLLONESHOT;

}  // namespace

Result<std::unique_ptr<OutputPoller>> OutputPoller::Open(TaskGroup& tasks, std::size_t scratch_size) {
  Fd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return Fail(Error::FromErrno("epoll_create", errno));
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Error::FromErrno("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, wake.Get(), &ev) != 0) return Fail(Error::FromErrno("epoll add", errno));
  return std::unique_ptr<OutputPoller>(new OutputPoller(tasks, std::move(epoll), std::move(wake), scratch_size));
}

OutputPoller::OutputPoller(TaskGroup& tasks, Fd epoll, Fd wake, std::size_t scratch_size)
    : tasks_(tasks), epoll_(std::move(epoll)), wake_(std::move(wake)), scratch_size_(scratch_size) {}

Result<OutputPoller*> OutputPoller::Shared() {
  // Made once and never destroyed: its thread waits in epoll_wait until the
  // process exits, and nothing at exit has to stop it in the right order.
  static const auto kShared = []() -> Result<OutputPoller*> {
    auto* tasks = new TaskGroup(Context::Background());
    auto poller = Open(*tasks, kSharedScratch);
    if (!poller) return Fail(poller.error());
    return poller->release();
  }();
  return kShared;
}

Result<OutputPoller::Token> OutputPoller::Watch(int fd, OnReady on_ready) {
  std::lock_guard lock(mu_);
  if (!started_) {
    if (auto r = tasks_.Go([this](const Context& ctx) { Loop(ctx); }); !r) return Fail(r.error());
    started_ = true;
  }
  const Token token = next_++;
  callbacks_.emplace(token, std::make_shared<const OnReady>(std::move(on_ready)));
  epoll_event ev{};
  ev.events = kWatchEvents;
  ev.data.u64 = token;
  if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    callbacks_.erase(token);
    return Fail(Error::FromErrno("epoll add", err));
  }
  return token;
}

Result<void> OutputPoller::Rearm(Token token, int fd) {
  epoll_event ev{};
  ev.events = kWatchEvents;
  ev.data.u64 = token;
  if (epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, fd, &ev) != 0) return Fail(Error::FromErrno("epoll rearm", errno));
  return Ok();
}

void OutputPoller::Unwatch(Token token, int fd) {
  std::lock_guard lock(mu_);
  callbacks_.erase(token);
  (void)epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
}

void OutputPoller::Settle() {
  std::unique_lock lock(mu_);
  if (std::this_thread::get_id() == thread_ || rounds_ % 2 == 0) return;
  const std::uint64_t running = rounds_;
  settled_.wait(lock, [&] { return rounds_ != running; });
}

void OutputPoller::Loop(const Context& ctx) {
  NameThread("output-poller");
  {
    std::lock_guard lock(mu_);
    thread_ = std::this_thread::get_id();
  }
  const int wake = wake_.Get();
  std::stop_callback on_stop(ctx.StopToken(), [wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  std::vector<char> scratch(scratch_size_);
  epoll_event events[64];
  while (!ctx.Done()) {
    const int n = epoll_wait(epoll_.Get(), events, static_cast<int>(std::size(events)), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only a broken epoll descriptor gets here; nothing can be waited for.
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++rounds_;
    }
    for (int i = 0; i < n; ++i) {
      const Token token = events[i].data.u64;
      if (token == kWakeToken) {
        std::uint64_t count;
        (void)!::read(wake, &count, sizeof count);
        continue;
      }
      std::shared_ptr<const OnReady> on_ready;
      {
        std::lock_guard lock(mu_);
        if (auto it = callbacks_.find(token); it != callbacks_.end()) on_ready = it->second;
      }
      if (on_ready) (*on_ready)(scratch);
    }
    {
      std::lock_guard lock(mu_);
      ++rounds_;
    }
    settled_.notify_all();
  }
}

Result<void> ReadinessWatch::Arm(int fd, std::function<void()> wake) {
  std::unique_lock lock(mu_);
  if (stopped_ || fd < 0) {
    lock.unlock();
    wake();
    return Ok();
  }
  {
    std::lock_guard state(state_->mu);
    state_->wake = std::move(wake);
  }
  // The same descriptor is armed again; another one (never, for the
  // streams that use this) is watched afresh.
  if (watching_ && fd == fd_) return poller_.Rearm(token_, fd);
  if (watching_) poller_.Unwatch(token_, fd_);
  watching_ = false;
  auto token = poller_.Watch(fd, [state = state_](std::span<char>) {
    std::function<void()> wake;
    {
      std::lock_guard lock(state->mu);
      wake = std::move(state->wake);
      state->wake = nullptr;
    }
    if (wake) wake();
  });
  if (!token) return Fail(token.error());
  watching_ = true;
  fd_ = fd;
  token_ = *token;
  return Ok();
}

void ReadinessWatch::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  {
    std::lock_guard state(state_->mu);
    state_->wake = nullptr;
  }
  if (!watching_) return;
  poller_.Unwatch(token_, fd_);
  watching_ = false;
}

}  // namespace halvo
