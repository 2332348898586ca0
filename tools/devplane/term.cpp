// The client side of an interactive terminal. It asks the devplane's API
// for a two-way stream (POST /agents/{id}/stream with "Upgrade:
// halvo-stream"): after the "101 Switching Protocols" answer, each side
// writes one stream envelope per line, as JSON. Keystrokes go up as data
// frames, window-size changes (SIGWINCH) as ctrl frames, and the agent's
// output comes down as data frames until the close frame.
//
// The local terminal is put in raw mode, so that every key, Ctrl-C
// included, reaches the remote shell; Ctrl-] leaves without ending the
// remote shell when a session name was given (and ends it otherwise).
#include "term.h"

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json.h"
#include "core/time.h"
#include "protocol/envelope.h"
#include "protocol/methods.h"
#include "protocol/terminal_records.h"

namespace halvo::devplane {
namespace {

constexpr char kDetachKey = 0x1d;  // Ctrl-]
// How the agent closes a terminal whose shell has exited.
constexpr std::string_view kShellExited = "read: Input/output error";

struct TermFlags {
  std::string api = "127.0.0.1:8081";
  std::string agent = "any";
  std::string session;
  std::string target = "host";
  std::string type;
  std::string id;
  bool list = false;  // list the named sessions instead
  std::string close;  // end this named session instead
};

void TermUsage(std::ostream& out) {
  out << "usage: halvo-devplane term [--api ADDR:PORT] [--agent ID] [--session NAME]\n"
         "                           [--runtime TYPE/ID]\n"
         "       halvo-devplane term [--api ADDR:PORT] [--agent ID] --list | --close NAME\n"
         "  --api      the devplane's HTTP API (default 127.0.0.1:8081)\n"
         "  --agent    which agent (default any: the most recently connected)\n"
         "  --session  a named terminal session: it keeps running when you leave\n"
         "             (Ctrl-]) or the connection drops, and the same name attaches again\n"
         "  --runtime  a terminal inside a runtime (docker/web) instead of the host\n"
         "  --list     the agent's named sessions: name, target, start, attached, last output\n"
         "  --close    end a named session (its shell is killed)\n";
}

std::optional<TermFlags> ParseTermFlags(int argc, char** argv) {
  TermFlags f;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      TermUsage(std::cout);
      std::exit(0);
    }
    if (arg == "--list") {
      f.list = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--api") {
      f.api = value;
    } else if (arg == "--agent") {
      f.agent = value;
    } else if (arg == "--close") {
      f.close = value;
    } else if (arg == "--session") {
      f.session = value;
    } else if (arg == "--runtime") {
      const auto slash = value.find('/');
      if (slash == std::string::npos) return std::nullopt;
      f.target = "runtime";
      f.type = value.substr(0, slash);
      f.id = value.substr(slash + 1);
    } else {
      return std::nullopt;
    }
  }
  return f;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int Dial(const std::string& hostport) {
  const auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return -1;
  const std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (auto* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

// The local terminal's size; 80x24 when standard input is not a terminal.
protocol::TerminalResize LocalSize() {
  winsize ws{};
  if (ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return {80, 24};
  return {ws.ws_col, ws.ws_row};
}

// Raw mode for the life of the object, restored on every way out.
class RawMode {
 public:
  RawMode() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    cfmakeraw(&raw);
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }

 private:
  termios saved_{};
  bool active_ = false;
};

std::string FrameLine(const protocol::StreamOp& op, std::string data, json::RawJson payload = {}) {
  protocol::Envelope env;
  env.type = protocol::kTypeStream;
  env.op = op;
  env.data.data = std::move(data);
  env.payload = std::move(payload);
  return protocol::EncodeEnvelope(env) + "\n";
}

// Sends the request and reads the answer's header; leaves in `rest` what
// followed it. Returns an error text, or nothing on "101".
std::optional<std::string> Upgrade(int sock, const TermFlags& f, std::string& rest) {
  protocol::TerminalParams params;
  params.target = f.target;
  params.type = f.type;
  params.id = f.id;
  const auto size = LocalSize();
  params.cols = size.cols;
  params.rows = size.rows;
  params.session_id = f.session;
  const std::string body = fmt::format(R"({{"method":"terminal.open","params":{}}})", *json::Encode(params));
  const std::string req = fmt::format(
      "POST /agents/{}/stream HTTP/1.1\r\nHost: {}\r\nUpgrade: halvo-stream\r\nConnection: Upgrade\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      f.agent, f.api, body.size(), body);
  if (!WriteAll(sock, req)) return "cannot send the request";
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(sock, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "the devplane closed the connection";
    head.append(buf, static_cast<std::size_t>(n));
  }
  const auto end = head.find("\r\n\r\n") + 4;
  rest = head.substr(end);
  head.resize(end);
  if (head.starts_with("HTTP/1.1 101")) return std::nullopt;
  // An error answer: its JSON body says why.
  for (;;) {
    const ssize_t n = ::read(sock, buf, sizeof buf);
    if (n <= 0) break;
    rest.append(buf, static_cast<std::size_t>(n));
  }
  return head.substr(0, head.find("\r\n")) + ": " + rest;
}

// One call through the devplane's API: the resp envelope, or why not.
Result<protocol::Envelope> CallAgent(int sock, const TermFlags& f, std::string_view method, const std::string& params) {
  const std::string body = fmt::format(R"({{"method":"{}","params":{}}})", method, params);
  const std::string req = fmt::format(
      "POST /agents/{}/call HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      f.agent, f.api, body.size(), body);
  if (!WriteAll(sock, req)) return Fail(Error("cannot send the request"));
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(sock, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  const auto end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return Fail(Error("the devplane closed the connection"));
  const std::string status = reply.substr(0, reply.find("\r\n"));
  const std::string content = reply.substr(end + 4);
  if (!status.starts_with("HTTP/1.1 200")) return Fail(Error(status + ": " + content));
  auto env = protocol::DecodeEnvelope(content);
  if (!env) return Fail(Error("not an answer: " + content));
  if (env->error) return Fail(Error(env->error->Text()));
  return *env;
}

std::string Shown(const Time& t) { return t.IsZero() ? "-" : FormatRFC3339(t); }

int ListSessions(int sock, const TermFlags& f) {
  auto resp = CallAgent(sock, f, protocol::kMethodTerminalSessions, "{}");
  if (!resp) {
    std::cerr << "halvo-devplane term: " << resp.error().Message() << "\n";
    return 1;
  }
  auto list = protocol::Decode<protocol::TerminalSessionsResult>(resp->payload);
  if (!list) {
    std::cerr << "halvo-devplane term: " << list.error().Message() << "\n";
    return 1;
  }
  std::cout << fmt::format("{:<20} {:<24} {:<31} {:<9} {}\n", "SESSION", "TARGET", "STARTED", "ATTACHED",
                           "LAST OUTPUT");
  for (const auto& s : list->sessions) {
    std::cout << fmt::format("{:<20} {:<24} {:<31} {:<9} {}\n", s.id, s.target, Shown(s.started),
                             s.attached ? "yes" : "no", Shown(s.last_output));
  }
  return 0;
}

int CloseSession(int sock, const TermFlags& f) {
  auto params = json::Encode(protocol::TerminalCloseParams{.id = f.close});
  auto resp = CallAgent(sock, f, protocol::kMethodTerminalClose, params ? *params : "{}");
  if (!resp) {
    std::cerr << "halvo-devplane term: " << resp.error().Message() << "\n";
    return 1;
  }
  std::cerr << "halvo-devplane term: closed session " << f.close << "\n";
  return 0;
}

}  // namespace

int RunTerm(int argc, char** argv) {
  auto flags = ParseTermFlags(argc, argv);
  if (!flags) {
    TermUsage(std::cerr);
    return 2;
  }
  const int sock = Dial(flags->api);
  if (sock < 0) {
    std::cerr << "halvo-devplane term: cannot connect to " << flags->api << " (is halvo-devplane running?)\n";
    return 1;
  }
  if (flags->list || !flags->close.empty()) {
    const int status = flags->list ? ListSessions(sock, *flags) : CloseSession(sock, *flags);
    ::close(sock);
    return status;
  }
  std::string pending;
  if (auto err = Upgrade(sock, *flags, pending)) {
    std::cerr << "halvo-devplane term: " << *err << "\n";
    return 1;
  }

  // Window changes arrive through a descriptor, next to the keys and the
  // output, so one loop serves all three.
  sigset_t winch;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  sigprocmask(SIG_BLOCK, &winch, nullptr);
  const int sigfd = signalfd(-1, &winch, SFD_CLOEXEC);

  std::optional<std::string> failure;
  bool detached = false;
  {
    RawMode raw;
    bool input_open = true;
    char buf[16 * 1024];
    for (bool running = true; running;) {
      // Whole lines from the devplane: one envelope each.
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        auto env = protocol::DecodeEnvelope(std::string_view(pending).substr(0, nl));
        pending.erase(0, nl + 1);
        if (!env) continue;
        if (env->op == protocol::kOpData) {
          WriteAll(STDOUT_FILENO, env->data.data);
        } else if (env->op == protocol::kOpClose) {
          // A shell that exits ends its terminal with the system's
          // input/output error: the remote shell's end, not a failure.
          if (env->error && env->error->message != kShellExited) failure = env->error->Text();
          running = false;
          break;
        }
      }
      if (!running) break;

      pollfd fds[3] = {{sock, POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}, {sigfd, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(sock, buf, sizeof buf);
        if (n <= 0) {
          failure = "the devplane closed the connection";
          break;
        }
        pending.append(buf, static_cast<std::size_t>(n));
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
          // Local input ended (a pipe): the remote side gets no more keys
          // but its output is still shown until it ends.
          input_open = false;
        } else {
          std::string_view keys(buf, static_cast<std::size_t>(n));
          const auto detach = keys.find(kDetachKey);
          if (detach != std::string_view::npos) keys = keys.substr(0, detach);
          if (!keys.empty() && !WriteAll(sock, FrameLine(protocol::kOpData, std::string(keys)))) break;
          if (detach != std::string_view::npos) {
            detached = true;
            WriteAll(sock, FrameLine(protocol::kOpClose, ""));
            break;
          }
        }
      }
      if (fds[2].revents != 0) {
        signalfd_siginfo info;
        (void)!::read(sigfd, &info, sizeof info);
        protocol::TerminalCtrl ctrl;
        ctrl.resize = LocalSize();
        if (auto payload = json::EncodeRaw(ctrl)) WriteAll(sock, FrameLine(protocol::kOpCtrl, "", *payload));
      }
    }
  }
  ::close(sock);
  if (detached) {
    std::cerr << (flags->session.empty() ? "\r\nhalvo-devplane term: closed\n"
                                         : "\r\nhalvo-devplane term: detached from session " + flags->session + "\n");
    return 0;
  }
  if (failure) {
    std::cerr << "\r\nhalvo-devplane term: " << *failure << "\n";
    return 1;
  }
  return 0;
}

}  // namespace halvo::devplane
