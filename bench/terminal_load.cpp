// Drives a terminal through the real halvo-agent over loopback and prints
//   - keystroke-to-echo latency (p50, p99, max): one byte typed into `cat`
//     on a raw terminal, timed until it comes back as output;
//   - output throughput: a command printing 100 MiB, timed from the command
//     to its last byte;
//   - the same command on a raw pseudo-terminal read by a plain loop in this
//     process (the reference), and the ratio of the two as
//     "ratio terminal VALUE".
//
// Usage: terminal_load [path/to/halvo-agent] [keystrokes, default 2000]
#include <fmt/format.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "connected_agent.h"
#include "controlplane/controlplane.h"
#include "core/time.h"
#include "protocol/envelope.h"
#include "support/agent_executable.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using halvo::Clock;
using halvo::controlplane::AgentConn;

constexpr std::size_t kOutputBytes = 100u << 20;

// Reads frames of the stream until the output holds text; false on a
// failure or the stream's end.
bool ReadUntil(AgentConn& conn, const std::string& stream, std::string& out, const std::string& text,
               std::size_t* bytes = nullptr) {
  while (out.find(text) == std::string::npos) {
    auto frame = conn.NextFrame(stream, 30s);
    if (!frame || frame->op == halvo::protocol::kOpClose) return false;
    if (bytes) *bytes += frame->data.data.size();
    out += frame->data.data;
    // Only the tail matters when counting a flood.
    if (bytes && out.size() > 1024) out.erase(0, out.size() - 64);
  }
  return true;
}

std::optional<std::string> OpenShell(AgentConn& conn) {
  auto id = conn.OpenStream("terminal.open", halvo::json::RawJson{R"({"target":"host","cols":200,"rows":50})"});
  if (!id) return std::nullopt;
  return *id;
}

int Latency(AgentConn& conn, int keystrokes) {
  auto id = OpenShell(conn);
  if (!id) return 1;
  // cat itself echoes: the terminal passes each byte on at once and adds
  // nothing of its own.
  std::string out;
  if (!conn.SendData(*id, "stty raw -echo; echo RE''ADY; exec cat\n") || !ReadUntil(conn, *id, out, "READY")) {
    fmt::print(stderr, "the shell did not start cat\n");
    return 1;
  }
  std::this_thread::sleep_for(200ms);
  while (conn.NextFrame(*id, 50ms)) {
  }
  std::vector<double> us;
  for (int i = 0; i < keystrokes; ++i) {
    const std::string key(1, static_cast<char>('a' + i % 26));
    const auto t0 = Clock::now();
    out.clear();
    if (!conn.SendData(*id, key) || !ReadUntil(conn, *id, out, key)) {
      fmt::print(stderr, "keystroke {} did not come back\n", i);
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  (void)conn.CloseStream(*id);
  std::sort(us.begin(), us.end());
  fmt::print("keystroke to echo ({} keys, shell running cat): p50 {:.0f} us, p99 {:.0f} us, max {:.0f} us\n", us.size(),
             us[us.size() / 2], us[us.size() * 99 / 100], us.back());
  return 0;
}

// The shell command both runs print with.
std::string FloodCommand() { return fmt::format("head -c {} /dev/zero | tr '\\0' x", kOutputBytes); }

// MiB/s of the flood read straight from the master side of a raw
// pseudo-terminal, 0 on failure: what a terminal can carry at all here.
double RawPtyMiBs() {
  // Made before the fork: the child of a threaded process only execs.
  const std::string cmd = "stty raw -echo -opost; " + FloodCommand();
  int master = -1;
  const auto t0 = Clock::now();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return 0;
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<char> buf(64 * 1024);
  std::size_t bytes = 0;
  for (;;) {
    const ssize_t n = ::read(master, buf.data(), buf.size());
    if (n > 0) {
      bytes += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the shell has gone
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (bytes < kOutputBytes) return 0;
  return static_cast<double>(bytes) / (1 << 20) / s;
}

double Throughput(AgentConn& conn) {
  auto id = OpenShell(conn);
  if (!id) return 0;
  std::string out;
  if (!conn.SendData(*id, "stty raw -echo -opost; echo RE''ADY\n") || !ReadUntil(conn, *id, out, "READY")) {
    fmt::print(stderr, "the shell did not answer\n");
    return 0;
  }
  std::this_thread::sleep_for(200ms);
  while (conn.NextFrame(*id, 50ms)) {
  }
  const auto t0 = Clock::now();
  std::size_t bytes = 0;
  out.clear();
  if (!conn.SendData(*id, FloodCommand() + "; echo; echo DO''NE\n") || !ReadUntil(conn, *id, out, "DONE", &bytes)) {
    fmt::print(stderr, "the output did not arrive\n");
    return 0;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)conn.CloseStream(*id);
  const double mibs = static_cast<double>(bytes) / (1 << 20) / s;
  fmt::print("output throughput: {:.1f} MiB in {:.2f} s = {:.1f} MiB/s\n", static_cast<double>(bytes) / (1 << 20), s,
             mibs);
  return mibs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string agent = argc > 1 ? argv[1] : halvo::testsupport::AgentExecutable();
  const int keystrokes = argc > 2 ? std::stoi(argv[2]) : 2000;

  auto bench_agent = halvo::bench::StartConnectedAgent(agent, "/tmp/halvo-agent-bench", 60,
                                                       {"HALVO_AGENT_SHELL=/bin/sh", "HOME=/tmp"});
  if (!bench_agent) {
    fmt::print(stderr, "{}\n", bench_agent.error().Message());
    return 1;
  }
  auto* conn = &bench_agent->conn;
  auto* child = &bench_agent->child;
  int rc = Latency(**conn, keystrokes);
  if (rc == 0) {
    const double agent_mibs = Throughput(**conn);
    const double raw_mibs = RawPtyMiBs();
    fmt::print("raw pseudo-terminal, plain reader: {:.1f} MiB/s\n", raw_mibs);
    if (agent_mibs > 0 && raw_mibs > 0) {
      fmt::print("ratio terminal {:.2f}\n", agent_mibs / raw_mibs);
    } else {
      rc = 1;
    }
  }
  (void)child->Signal(SIGTERM);
  (void)child->Wait(10s);
  return rc;
}
