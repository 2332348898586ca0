#include "platform/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>

namespace halvo {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int Fd::Release() noexcept { return std::exchange(fd_, -1); }

void Fd::Reset(int fd) noexcept {
  // No retry on EINTR: Linux has released the descriptor either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Pipe> OpenPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

namespace {

void WakeUp(int eventfd) {
  const std::uint64_t one = 1;
  // Cannot fail short of the counter overflowing, which a wake-up never needs.
  while (::write(eventfd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Drain(int eventfd) {
  std::uint64_t count;
  while (::read(eventfd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

Result<Fd> NewWake() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno("eventfd", errno));
  return Fd(fd);
}

}  // namespace

// Run by a context's stop callback: wakes the one waiter of a direction.
struct FdStream::Waker {
  int eventfd;
  void operator()() const { WakeUp(eventfd); }
};

Result<std::unique_ptr<FdStream>> FdStream::Open(Fd fd) {
  const int flags = fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Fail(Error::FromErrno("set non-blocking", errno));
  }
  struct stat st {};
  const bool is_socket = fstat(fd.Get(), &st) == 0 && S_ISSOCK(st.st_mode);
  return std::unique_ptr<FdStream>(new FdStream(std::move(fd), is_socket));
}

FdStream::FdStream(Fd fd, bool is_socket) : is_socket_(is_socket), fd_(std::move(fd)) {}

FdStream::~FdStream() = default;

Result<int> FdStream::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(kErrClosed);
  ++users_;
  return fd_.Get();
}

void FdStream::Release() {
  std::lock_guard lock(mu_);
  // The last thread out closes a stream that was closed meanwhile.
  if (--users_ == 0 && closed_) fd_.Reset();
}

Result<int> FdStream::WakeFd(Fd& wake) {
  std::lock_guard lock(mu_);
  if (!wake) {
    auto made = NewWake();
    if (!made) return Fail(made.error());
    wake = std::move(*made);
  }
  return wake.Get();
}

Result<void> FdStream::Wait(const Context& ctx, short events, Fd& wake_fd) {
  // Made before the descriptor is acquired: a Close from then on finds it
  // and wakes this wait, and one that came before fails the acquire.
  auto made = WakeFd(wake_fd);
  if (!made) return Fail(made.error());
  const int wake = *made;
  std::optional<std::stop_callback<Waker>> on_stop;
  const std::stop_token token = ctx.StopToken();
  if (token.stop_possible()) on_stop.emplace(token, Waker{wake});
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto fd = Acquire();
    if (!fd) return Fail(fd.error());
    pollfd fds[2] = {{*fd, events, 0}, {wake, POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    const int poll_errno = errno;
    Release();
    if (rc < 0) {
      if (poll_errno == EINTR) continue;
      return Fail(Error::FromErrno("poll", poll_errno));
    }
    // A wake-up left by an earlier wait's context, by this one's or by
    // Close: drain it, then the checks at the top tell which.
    if (fds[1].revents != 0) Drain(wake);
    if (fds[0].revents != 0) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Ok();
    }
  }
}

Result<void> FdStream::WaitReadable(const Context& ctx) { return Wait(ctx, POLLIN, read_wake_); }
Result<void> FdStream::WaitWritable(const Context& ctx) { return Wait(ctx, POLLOUT, write_wake_); }

Result<std::size_t> FdStream::ReadNow(std::span<char> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    auto fd = Acquire();
    if (!fd) return Fail(fd.error());
    const ssize_t n = ::read(*fd, buf.data(), buf.size());
    const int read_errno = errno;
    Release();
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Fail(kErrEof);
    if (read_errno == EINTR) continue;
    if (read_errno == EAGAIN) return 0;
    return Fail(Error::FromErrno("read", read_errno));
  }
}

int FdStream::Descriptor() {
  std::lock_guard lock(mu_);
  return closed_ ? -1 : fd_.Get();
}

Result<std::size_t> FdStream::Read(const Context& ctx, std::span<char> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto n = ReadNow(buf);
    if (!n || *n > 0) return n;
    if (auto ready = WaitReadable(ctx); !ready) return Fail(ready.error());
  }
}

Result<void> FdStream::WriteAll(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto fd = Acquire();
    if (!fd) return Fail(fd.error());
    const ssize_t n = ::write(*fd, data.data(), data.size());
    const int write_errno = errno;
    Release();
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (write_errno == EINTR) continue;
    if (write_errno != EAGAIN) return Fail(Error::FromErrno("write", write_errno));
    if (auto ready = WaitWritable(ctx); !ready) return ready;
  }
  return Ok();
}

void FdStream::CloseWrite() {
  if (!is_socket_) {
    Close();
    return;
  }
  if (auto fd = Acquire()) {
    ::shutdown(*fd, SHUT_WR);
    Release();
  }
}

void FdStream::Close() {
  int read_wake = -1;
  int write_wake = -1;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (users_ == 0) fd_.Reset();
    read_wake = read_wake_.Get();
    write_wake = write_wake_.Get();
  }
  // Only a direction that was ever waited on has a waiter to wake; the
  // eventfds live as long as the stream.
  if (read_wake >= 0) WakeUp(read_wake);
  if (write_wake >= 0) WakeUp(write_wake);
}

Result<std::size_t> FdSink::Write(std::string_view data) {
  if (auto written = stream_->WriteAll(ctx_, data); !written) return Fail(written.error());
  return data.size();
}

}  // namespace halvo
