// Drives a terminal through the real halvo-agent over loopback and prints
//   - keystroke-to-echo latency (p50, p99, max): one byte typed into `cat`
//     on a raw terminal, timed until it comes back as output;
//   - output throughput: a command printing 100 MiB, timed from the command
//     to its last byte;
//   - the same command on a raw pseudo-terminal read by a plain loop in this
//     process (the reference), and the ratio of the two as
//     "ratio terminal VALUE": five rounds of each, in turn, medians
//     compared;
//   - what this process's reading side reaches alone against a peer that
//     replays pre-encoded output frames: it must stay well above both, or
//     the figures would measure the reader. It plays the control plane
//     with raw frames (see control_wire.h).
//
// Usage: terminal_load [path/to/halvo-agent] [keystrokes, default 2000]
#include <fmt/format.h>
#include <fmt/ranges.h>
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
#include "control_wire.h"
#include "core/base64.h"
#include "core/time.h"
#include "protocol/envelope.h"
#include "rounds.h"
#include "support/agent_executable.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using halvo::Clock;
using halvo::bench::Die;
using halvo::bench::Median;
using halvo::bench::Wire;

constexpr std::size_t kOutputBytes = 100u << 20;

// One terminal stream seen from the control plane: its output decoded
// frame by frame into one reused buffer.
class TerminalStream {
 public:
  TerminalStream(Wire& wire, std::string id)
      : wire_(wire), id_(std::move(id)), id_field_(fmt::format("\"id\":\"{}\"", id_)) {}

  void Open() {
    wire_.SendMessage(halvo::bench::OpenFrame(id_, "terminal.open",
                                              halvo::json::RawJson{R"({"target":"host","cols":200,"rows":50})"}));
  }

  void Type(std::string_view keys) {
    halvo::protocol::Envelope env;
    env.type = halvo::protocol::kTypeStream;
    env.id = id_;
    env.op = halvo::protocol::kOpData;
    env.data.data = std::string(keys);
    wire_.SendMessage(halvo::protocol::EncodeEnvelope(env));
  }

  void Close() { wire_.SendMessage(halvo::bench::CloseFrame(id_)); }

  // Reads output until its tail holds text; counts the bytes into *bytes
  // if given. False on the stream's end or 30 s without output.
  bool ReadUntil(std::string_view text, std::size_t* bytes = nullptr) {
    bool found = false;
    (void)wire_.ReadUntil(
        [&](std::string_view m) {
          using Kind = halvo::bench::StreamMessage::Kind;
          const auto msg = halvo::bench::ReadStreamMessage(m, id_field_);
          if (msg.kind == Kind::kNotOurs) return true;
          if (msg.kind == Kind::kOther) return false;  // ended
          // Only the tail matters when counting a flood.
          if (tail_.size() > 1024) tail_.erase(0, tail_.size() - 64);
          const std::size_t before = tail_.size();
          if (auto r = halvo::Base64DecodeTo(msg.data, tail_); !r) Die(r.error().Message());
          if (bytes) *bytes += tail_.size() - before;
          found = tail_.find(text) != std::string::npos;
          return !found;
        },
        30s);
    return found;
  }

  void Forget() { tail_.clear(); }

  // Drops whatever output arrives within `quiet`.
  void Drain(halvo::Duration quiet) {
    (void)wire_.ReadUntil([](std::string_view) { return true; }, quiet);
    tail_.clear();
  }

 private:
  Wire& wire_;
  const std::string id_;
  const std::string id_field_;
  std::string tail_;
};

int Latency(Wire& wire, int keystrokes) {
  TerminalStream term(wire, "t1");
  term.Open();
  // cat itself echoes: the terminal passes each byte on at once and adds
  // nothing of its own.
  term.Type("stty raw -echo; echo RE''ADY; exec cat\n");
  if (!term.ReadUntil("READY")) {
    fmt::print(stderr, "the shell did not start cat\n");
    return 1;
  }
  term.Drain(200ms);
  std::vector<double> us;
  for (int i = 0; i < keystrokes; ++i) {
    const std::string key(1, static_cast<char>('a' + i % 26));
    const auto t0 = Clock::now();
    term.Forget();
    term.Type(key);
    if (!term.ReadUntil(key)) {
      fmt::print(stderr, "keystroke {} did not come back\n", i);
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  term.Close();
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

double Throughput(Wire& wire, const std::string& stream_id) {
  TerminalStream term(wire, stream_id);
  term.Open();
  term.Type("stty raw -echo -opost; echo RE''ADY\n");
  if (!term.ReadUntil("READY")) {
    fmt::print(stderr, "the shell did not answer\n");
    return 0;
  }
  term.Drain(200ms);
  const auto t0 = Clock::now();
  std::size_t bytes = 0;
  term.Type(FloodCommand() + "; echo; echo DO''NE\n");
  if (!term.ReadUntil("DONE", &bytes)) {
    fmt::print(stderr, "the output did not arrive\n");
    return 0;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  term.Close();
  const double mibs = static_cast<double>(bytes) / (1 << 20) / s;
  fmt::print("output throughput: {:.1f} MiB in {:.2f} s = {:.1f} MiB/s\n", static_cast<double>(bytes) / (1 << 20), s,
             mibs);
  return mibs;
}

// What the reading side reaches alone: a stand-in peer replays the output
// frames the agent would send (pieces of at most 4 KiB, what one read of a
// pseudo-terminal gives), pre-encoded, as fast as the socket takes them.
double ThroughputAlone(halvo::bench::Listener& listener) {
  std::string frames;
  halvo::protocol::Envelope env;
  env.type = halvo::protocol::kTypeStream;
  env.id = "t3";
  env.op = halvo::protocol::kOpData;
  env.data.data = std::string(4095, 'x');
  const std::string piece = halvo::protocol::EncodeEnvelope(env);
  for (std::size_t n = 0; n < kOutputBytes; n += env.data.data.size()) {
    halvo::bench::AppendFrame(frames, halvo::bench::kOpText, piece, true);
  }
  env.data.data = "\nDONE\n";
  halvo::bench::AppendFrame(frames, halvo::bench::kOpText, halvo::protocol::EncodeEnvelope(env), true);
  auto [wire, peer] = listener.AcceptPeer();
  TerminalStream term(*wire, "t3");
  const auto t0 = Clock::now();
  std::thread replay([&] { (void)peer->Send(frames); });
  std::size_t bytes = 0;
  const bool done = term.ReadUntil("DONE", &bytes);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  replay.join();
  return done ? static_cast<double>(bytes) / (1 << 20) / s : 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string agent = argc > 1 ? argv[1] : halvo::testsupport::AgentExecutable();
  const int keystrokes = argc > 2 ? std::stoi(argv[2]) : 2000;

  halvo::bench::Listener listener;
  auto child = halvo::testsupport::ChildProcess::Start(
      agent, {},
      halvo::bench::AgentEnv(listener.URL(), "/tmp/halvo-agent-bench", {"HALVO_AGENT_SHELL=/bin/sh", "HOME=/tmp"}));
  if (!child) Die(fmt::format("start {}: {}", agent, child.error().Message()));
  halvo::bench::OnDie([&] { halvo::bench::KillAgentTree(child->Pid()); });
  auto wire = listener.AcceptAgent();
  int rc = Latency(*wire, keystrokes);
  if (rc == 0) {
    // Five rounds each, the agent and the raw reader in turn, medians
    // compared: either side alone swings by half between rounds (92 to
    // 145 MiB/s on one machine), with three a single slow round moved the
    // ratio by a fifth.
    std::vector<double> agent_rounds;
    std::vector<double> raw_rounds;
    halvo::bench::InTurn(
        5, [&](int round) { agent_rounds.push_back(Throughput(*wire, fmt::format("t2-{}", round + 1))); },
        [&](int) { raw_rounds.push_back(RawPtyMiBs()); });
    // A round that failed measured nothing (0): then there is no ratio.
    auto failed = [](double mibs) { return mibs <= 0; };
    const bool measured = std::ranges::none_of(agent_rounds, failed) && std::ranges::none_of(raw_rounds, failed);
    const double agent_mibs = Median(agent_rounds);
    const double raw_mibs = Median(raw_rounds);
    (void)child->Signal(SIGTERM);
    (void)child->Wait(10s);
    const double alone_mibs = ThroughputAlone(listener);
    fmt::print("output throughput through the agent, median: {:.1f} MiB/s (rounds {:.1f})\n", agent_mibs,
               fmt::join(agent_rounds, " "));
    fmt::print("raw pseudo-terminal, plain reader, median: {:.1f} MiB/s (rounds {:.1f})\n", raw_mibs,
               fmt::join(raw_rounds, " "));
    fmt::print("reading side alone, replayed frames: {:.1f} MiB/s\n", alone_mibs);
    if (measured) {
      fmt::print("ratio terminal {:.2f}\n", agent_mibs / raw_mibs);
    } else {
      rc = 1;
    }
  }
  (void)child->Signal(SIGTERM);
  (void)child->Wait(10s);
  return rc;
}
