// A stand-in for the service manager's end of the notification socket: a
// bound datagram socket that records what the agent says and keeps the
// descriptors it stores (FDSTORE=1, FDSTOREREMOVE=1 by FDNAME), so that a
// test can hand them to the next agent as the manager would.
//
// Header-only: it needs the platform module's Fd, which the support
// library does not link.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fd.h"

namespace halvo::testsupport {

class FakeServiceManager {
 public:
  // An abstract socket, unique to this process and object.
  FakeServiceManager() : FakeServiceManager(std::filesystem::path()) {}
  // A socket at dir/notify, or an abstract one when dir is empty: the
  // manager may name either in $NOTIFY_SOCKET.
  explicit FakeServiceManager(const std::filesystem::path& dir) {
    static int counter = 0;
    sock_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = sizeof addr;
    if (dir.empty()) {
      name_ = fmt::format("@halvo-fake-manager-{}-{}", ::getpid(), counter++);
      std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    } else {
      name_ = (dir / "notify").string();
      std::strcpy(addr.sun_path, name_.c_str());
    }
    bound_ = ::bind(sock_.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }

  bool Bound() const { return bound_; }
  // What $NOTIFY_SOCKET would say.
  const std::string& Name() const { return name_; }

  struct Message {
    std::string text;
    std::vector<Fd> fds;
  };

  // The next datagram as it came, without acting on it: waits for one, or
  // with wait unset returns nothing when none is waiting.
  std::optional<Message> Receive(bool wait = true) {
    char buf[4096];
    char control[CMSG_SPACE(sizeof(int) * 16)];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock_.Get(), &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    if (n < 0) return std::nullopt;
    Message m;
    m.text.assign(buf, static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        m.fds.emplace_back(fd);
      }
    }
    return m;
  }

  // Whether a datagram is waiting.
  bool Pending() {
    char b;
    return ::recv(sock_.Get(), &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }

  // Handles every datagram waiting as the manager would; returns their texts.
  std::vector<std::string> Drain() {
    std::vector<std::string> texts;
    while (auto m = Receive(false)) {
      Handle(m->text, std::move(m->fds));
      texts.push_back(std::move(m->text));
    }
    return texts;
  }

  // Copies of the stored descriptors with their names, for the next agent.
  std::vector<std::pair<std::string, Fd>> Handover() {
    Drain();
    std::vector<std::pair<std::string, Fd>> out;
    for (const auto& [name, fd] : stored_) out.emplace_back(name, Fd(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3)));
    return out;
  }

  std::size_t Stored() {
    Drain();
    return stored_.size();
  }

 private:
  static std::string Value(std::string_view text, std::string_view key) {
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
        return std::string(line.substr(key.size() + 1));
      }
      at = end + 1;
    }
    return "";
  }

  void Handle(std::string_view text, std::vector<Fd> fds) {
    const std::string name = Value(text, "FDNAME");
    if (Value(text, "FDSTOREREMOVE") == "1") {
      std::erase_if(stored_, [&](const auto& e) { return e.first == name; });
    } else if (Value(text, "FDSTORE") == "1") {
      for (auto& fd : fds) stored_.emplace_back(name, std::move(fd));
    }
  }

  std::string name_;
  Fd sock_;
  bool bound_ = false;
  std::vector<std::pair<std::string, Fd>> stored_;
};

}  // namespace halvo::testsupport
