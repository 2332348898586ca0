#include "platform/service_notify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace halvo::service {
namespace {

// The whole text must be a decimal number: "12x", "+3", " 3", an empty string and a value that
// overflows all give nullopt.
std::optional<long long> Number(std::string_view text) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Empty parts are kept so positions still match: "a::b" gives "a", "", "b", and an empty text
// gives one empty part. The views point into text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

bool ValidFdName(std::string_view name) {
  if (name.empty() || name.size() > kMaxFdName) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ':') return false;
  }
  return true;
}

std::vector<ListenFd> ParseListenFds(pid_t self, const char* listen_pid, const char* listen_fds,
                                     const char* listen_fdnames, const char* listen_fds_at) {
  if (listen_pid == nullptr || listen_fds == nullptr) return {};
  // Variables meant for another process (the agent's parent passed its own
  // environment on) are not ours to act on.
  if (Number(listen_pid) != static_cast<long long>(self)) return {};
  const auto count = Number(listen_fds);
  // The upper bound limits the loop below and keeps the narrowing of i to int lossless.
  if (!count || *count < 1 || *count > 65536) return {};
  std::vector<std::string_view> names;
  if (listen_fdnames != nullptr) names = Split(listen_fdnames, ':');
  std::vector<int> at;
  if (listen_fds_at != nullptr && *listen_fds_at != '\0') {
    for (auto part : Split(listen_fds_at, ',')) {
      auto n = Number(part);
      if (!n || *n < 0 || *n > 1 << 30) {
        // One bad entry discards the whole list, since a partial one would pair names with the
        // wrong descriptors.
        at.clear();
        break;
      }
      at.push_back(static_cast<int>(*n));
    }
    // With a count of 2, "7,9" gives descriptors 7 and 9, while "7" alone falls back to 3 and 4.
    if (at.size() != static_cast<std::size_t>(*count)) at.clear();
  }
  std::vector<ListenFd> fds;
  for (long long i = 0; i < *count; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    fds.push_back(ListenFd{
        .fd = at.empty() ? kListenFdsStart + static_cast<int>(i) : at[k],
        .name = k < names.size() && !names[k].empty() ? std::string(names[k]) : std::string("unknown"),
    });
  }
  return fds;
}

std::vector<std::pair<std::string, Fd>> TakeListenFds() {
  auto fds = ParseListenFds(::getpid(), ::getenv("LISTEN_PID"), ::getenv("LISTEN_FDS"), ::getenv("LISTEN_FDNAMES"),
                            ::getenv(std::string(kListenFdsAtVariable).c_str()));
  // Unset only after parsing, because getenv's pointers lead into the environment; the names are
  // copies by now.
  for (const char* var : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(var);
  ::unsetenv(std::string(kListenFdsAtVariable).c_str());
  std::vector<std::pair<std::string, Fd>> taken;
  for (auto& f : fds) {
    // A number that is not open was announced wrongly: nothing to own.
    const int flags = ::fcntl(f.fd, F_GETFD);
    if (flags < 0) continue;
    (void)::fcntl(f.fd, F_SETFD, flags | FD_CLOEXEC);
    taken.emplace_back(std::move(f.name), Fd(f.fd));
  }
  return taken;
}

std::unique_ptr<Notifier> Notifier::FromEnvironment() {
  const char* path = ::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return nullptr;
  auto n = Open(path);
  // An error from Open is dropped here, so null also stands for a socket that could not be
  // created.
  return n ? std::move(*n) : nullptr;
}

Result<std::unique_ptr<Notifier>> Notifier::Open(std::string_view path) {
  std::string address(path);
  // The marker is replaced in place, so "@ab" stays three bytes long.
  if (!address.empty() && address[0] == '@') address[0] = '\0';
  if (address.empty() || address.size() > sizeof(sockaddr_un{}.sun_path)) {
    return Fail(Error("notify socket path too long"));
  }
  Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return Fail(Error::FromErrno("notify: socket", errno));
  return std::unique_ptr<Notifier>(new Notifier(std::move(sock), std::move(address)));
}

Result<void> Notifier::Send(std::string_view state, std::span<const int> fds) const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The socket is never connected, so every datagram carries its destination. The address and
  // message are locals, which lets threads send at once.
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  iovec iov{const_cast<char*>(state.data()), state.size()};
  msghdr msg{};
  msg.msg_name = &addr;
  // An abstract name is exactly as long as given; a path ends at its NUL.
  msg.msg_namelen =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (address_[0] == '\0' ? 0 : 1));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control;
  if (!fds.empty()) {
    // CMSG_SPACE includes the trailing padding the buffer needs, while cmsg_len below counts only
    // header and data.
    control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    if (::sendmsg(sock_.Get(), &msg, MSG_NOSIGNAL) >= 0) return Ok();
    if (errno != EINTR) return Fail(Error::FromErrno("notify", errno));
  }
}

std::optional<Duration> WatchdogPeriod(pid_t self, const char* watchdog_usec, const char* watchdog_pid) {
  if (watchdog_usec == nullptr) return std::nullopt;
  if (watchdog_pid != nullptr && Number(watchdog_pid) != static_cast<long long>(self)) return std::nullopt;
  const auto usec = Number(watchdog_usec);
  if (!usec || *usec <= 0) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::microseconds(*usec / 3));
}

}  // namespace halvo::service
