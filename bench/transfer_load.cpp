// Moves a file (256 MiB by default) through the real halvo-agent over
// loopback and prints the throughput beside a raw loopback copy of the same
// file made in the same run:
//   - download: the agent reads the file and streams it ("fs.download");
//     raw: one thread reads the file into a TCP socket, another drains it;
//   - upload: this process streams the file to the agent ("fs.upload"),
//     which writes it to disk and syncs it before it answers; raw: the
//     file goes through a TCP socket into a new file, synced as well (the
//     same work; the copy left in the page cache is printed beside it).
// Each side runs in rounds, in turn with the other, and the medians are
// compared. The agent/raw ratio is the figure to watch.
//
// This process plays the control plane, as lean as it can be: after the
// upgrade it moves raw WebSocket frames with plain socket calls, reads
// everything that has arrived in one call, and handles a data frame by
// finding its base64 text, decoding it and comparing it with the source;
// an upload frame is the envelope's fixed head, the base64 of a piece and
// its tail, built in one reused buffer. What the generator reaches alone
// (the same code against a peer that only replays pre-encoded frames, or
// only drains the socket) is printed too: it must stay well above both
// sides, or the figures measure the generator. CPU time per side shows
// which one is the bottleneck.
//
// Run as root, it also uploads 1 GiB to an ext4 image on a loop device
// mounted "sync" (slow_disk.h), beside dd oflag=direct on the same
// directory, and prints the agent's peak resident memory meanwhile.
//
// Usage: transfer_load [path/to/halvo-agent] [MiB, default 256]
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connected_agent.h"
#include "control_wire.h"
#include "core/base64.h"
#include "process_figures.h"
#include "protocol/fs_records.h"
#include "rounds.h"
#include "slow_disk.h"
#include "support/agent_executable.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using bench::ProcessCpuSeconds;
using halvo::Clock;
using halvo::bench::AppendFrame;
using halvo::bench::AppendFrameHeader;
using halvo::bench::Die;
using halvo::bench::Listener;
using halvo::bench::Median;
using halvo::bench::OpenFrame;
using halvo::bench::ThreadCpuSeconds;
using halvo::bench::Wire;

constexpr std::size_t kPiece = 256 * 1024;

double MbPerSecond(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

void WriteAllOrDie(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) Die(fmt::format("write: {}", std::strerror(errno)));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The source file, mapped, so that received pieces are compared with it
// and sent pieces taken from it without a copy.
class Source {
 public:
  explicit Source(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("open source");
    size_ = static_cast<std::size_t>(std::filesystem::file_size(path));
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) Die("mmap source");
    data_ = static_cast<const char*>(p);
  }
  ~Source() { ::munmap(const_cast<char*>(data_), size_); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  std::string_view Bytes() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Receives one download stream: the meta frame, data frames (decoded and
// compared with the source, in order), the close. Dies on any mismatch.
void ReceiveDownload(Wire& wire, std::string_view stream_id, const Source& source) {
  const std::string_view want = source.Bytes();
  std::uint64_t got = 0;
  bool meta = false;
  bool closed = false;
  const std::string id_field = fmt::format("\"id\":\"{}\"", stream_id);
  std::string bytes;
  bytes.reserve(kPiece);
  const bool open = wire.ReadUntil(
      [&](std::string_view m) {
        const auto msg = halvo::bench::ReadStreamMessage(m, id_field);
        if (msg.kind == halvo::bench::StreamMessage::Kind::kNotOurs) return true;
        if (msg.kind == halvo::bench::StreamMessage::Kind::kData) {
          // One buffer for every frame: a fresh 256 KiB string per frame
          // would be mapped and unmapped by the allocator each time, and
          // its page faults would be the generator's bottleneck.
          bytes.clear();
          if (auto r = halvo::Base64DecodeTo(msg.data, bytes); !r) Die(r.error().Message());
          if (bytes.size() > want.size() - got || std::memcmp(bytes.data(), want.data() + got, bytes.size()) != 0) {
            Die(fmt::format("download: bytes at {} differ from the source", got));
          }
          got += bytes.size();
          return true;
        }
        auto env = halvo::protocol::DecodeEnvelope(m);
        if (!env) Die(env.error().Message());
        if (env->op == halvo::protocol::kOpCtrl) {
          meta = true;
          return true;
        }
        if (env->op == halvo::protocol::kOpClose) {
          if (env->error) Die(fmt::format("download failed: {}", env->error->Text()));
          closed = true;
          return false;
        }
        return true;
      },
      60s);
  if (!open || !closed) Die("download: connection ended before the close frame");
  if (!meta) Die("download: no meta frame");
  if (got != want.size()) Die(fmt::format("download: got {} of {} bytes", got, want.size()));
}

// Sends the source as upload data frames, then the eof ctrl frame. Each
// frame is built in one reused buffer: header, the envelope's fixed head,
// the base64 text, its tail; the source `times` over.
void SendUpload(Wire& wire, std::string_view stream_id, const Source& source, int times = 1) {
  const std::string head = fmt::format(R"({{"v":1,"type":"stream","id":"{}","op":"data","data":")", stream_id);
  const std::string_view tail = "\"}";
  std::string frame;
  frame.reserve(16 + head.size() + halvo::Base64EncodedLen(kPiece) + tail.size());
  for (int round = 0; round < times; ++round) {
    std::string_view rest = source.Bytes();
    while (!rest.empty()) {
      const std::string_view piece = rest.substr(0, kPiece);
      rest.remove_prefix(piece.size());
      frame.clear();
      // Sent by the server side: unmasked.
      AppendFrameHeader(frame, halvo::bench::kOpText, head.size() + halvo::Base64EncodedLen(piece.size()) + tail.size(),
                        wire.Client());
      frame += head;
      halvo::Base64EncodeTo(piece, frame);
      frame += tail;
      if (!wire.Send(frame)) Die("upload: send");
    }
  }
  halvo::protocol::Envelope eof;
  eof.type = halvo::protocol::kTypeStream;
  eof.id = std::string(stream_id);
  eof.op = halvo::protocol::kOpCtrl;
  eof.payload = *halvo::json::EncodeRaw(halvo::protocol::FSUploadCtrl{true});
  wire.SendMessage(halvo::protocol::EncodeEnvelope(eof));
}

// Reads until the close frame of upload `id`; dies if it carries an error.
void AwaitUploadClose(Wire& wire, const std::string& id) {
  bool closed = false;
  const bool open = wire.ReadUntil(
      [&](std::string_view m) {
        auto env = halvo::protocol::DecodeEnvelope(m);
        if (!env) Die(env.error().Message());
        if (env->id != id || env->op != halvo::protocol::kOpClose) return true;
        if (env->error) Die(fmt::format("upload failed: {}", env->error->Text()));
        closed = true;
        return false;
      },
      600s);
  if (!open || !closed) Die("upload: connection ended before the close frame");
}

// Copies the file at `from` through a loopback TCP connection; the
// receiving side writes to `to` (or discards with an empty `to`), and with
// `sync` waits until the file is on the disk.
Clock::duration RawLoopback(const std::string& from, const std::string& to, bool sync = false) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto t0 = Clock::now();
  std::thread sender([&] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    std::string buf(kPiece, '\0');
    ssize_t n;
    while ((n = ::read(in, buf.data(), buf.size())) > 0) WriteAllOrDie(s, buf.data(), static_cast<std::size_t>(n));
    ::close(in);
    ::close(s);
  });
  const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const int out = to.empty() ? -1 : ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string buf(kPiece, '\0');
  ssize_t n;
  while ((n = ::read(c, buf.data(), buf.size())) > 0) {
    if (out >= 0) WriteAllOrDie(out, buf.data(), static_cast<std::size_t>(n));
  }
  if (out >= 0) {
    if (sync) ::fsync(out);
    ::close(out);
  }
  sender.join();
  const auto took = Clock::now() - t0;
  ::close(c);
  ::close(listener);
  return took;
}

struct Run {
  Clock::duration took{};
  double generator_cpu = 0;  // seconds, this thread
  double peer_cpu = 0;       // seconds, the agent (or the stand-in peer)
};

// The generator's download consumer against a peer that replays the frames
// the agent would send, pre-encoded: what the generator reaches alone. The
// frames go from a file through sendfile, which hands the socket the file's
// pages without copying them: a peer that copied every byte on its way in
// would be slower than the generator, and the figure would be the peer's.
Run DownloadAlone(Listener& listener, const Source& source, const std::string& scratch) {
  // Every frame made before the clock starts, masked with a zero key (the
  // reader unmasks regardless).
  std::string frames;
  frames.reserve(source.Bytes().size() / 3 * 4 + source.Bytes().size() / kPiece * 128 + 4096);
  auto frame_of = [&](const halvo::protocol::Envelope& env) {
    AppendFrame(frames, halvo::bench::kOpText, halvo::protocol::EncodeEnvelope(env), true);
  };
  halvo::protocol::Envelope env;
  env.type = halvo::protocol::kTypeStream;
  env.id = "d1";
  env.op = halvo::protocol::kOpCtrl;
  env.payload = *halvo::json::EncodeRaw(halvo::protocol::FSDownloadMeta{"source.bin", -1});
  frame_of(env);
  env.payload = {};
  env.op = halvo::protocol::kOpData;
  for (std::string_view rest = source.Bytes(); !rest.empty(); rest.remove_prefix(env.data.data.size())) {
    env.data.data = std::string(rest.substr(0, kPiece));
    frame_of(env);
  }
  env.data.data.clear();
  env.op = halvo::protocol::kOpClose;
  frame_of(env);
  const int frames_fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (frames_fd < 0) Die("open scratch");
  WriteAllOrDie(frames_fd, frames.data(), frames.size());
  const std::size_t frames_size = frames.size();
  std::string().swap(frames);

  auto [wire, peer] = listener.AcceptPeer();
  Run r;
  const auto t0 = Clock::now();
  const double cpu0 = ThreadCpuSeconds();
  std::thread replay([&] {
    if (!peer->ReadMessage(10s)) Die("peer: no open frame");
    off_t at = 0;
    while (static_cast<std::size_t>(at) < frames_size) {
      const ssize_t n = ::sendfile(peer->Fd(), frames_fd, &at, frames_size - static_cast<std::size_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("peer: sendfile");
    }
  });
  wire->SendMessage(OpenFrame("d1", "fs.download", {}));
  ReceiveDownload(*wire, "d1", source);
  r.took = Clock::now() - t0;
  r.generator_cpu = ThreadCpuSeconds() - cpu0;
  replay.join();
  ::close(frames_fd);
  std::filesystem::remove(scratch);
  return r;
}

// The generator's upload producer against a peer that only drains the
// socket: what the generator reaches alone.
Run UploadAlone(Listener& listener, const Source& source) {
  auto [wire, peer] = listener.AcceptPeer();
  std::uint64_t drained = 0;
  Run r;
  const auto t0 = Clock::now();
  const double cpu0 = ThreadCpuSeconds();
  std::thread drain([&] { drained = peer->Drain(); });
  SendUpload(*wire, "u1", source);
  r.generator_cpu = ThreadCpuSeconds() - cpu0;
  wire->ShutdownWrite();
  drain.join();
  r.took = Clock::now() - t0;
  if (drained < source.Bytes().size()) Die("upload alone: the peer got less than the file");
  return r;
}

// One round through the agent: its time, this thread's CPU and the
// agent's.
template <class F>
Run Timed(pid_t agent, F&& round) {
  Run r;
  const double agent0 = ProcessCpuSeconds(agent);
  const double cpu0 = ThreadCpuSeconds();
  const auto t0 = Clock::now();
  round();
  r.took = Clock::now() - t0;
  r.generator_cpu = ThreadCpuSeconds() - cpu0;
  r.peer_cpu = ProcessCpuSeconds(agent) - agent0;
  return r;
}

// The round of median duration.
Run MedianRun(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.took < b.took; });
  return runs[runs.size() / 2];
}

// Throughput (the median round of each side, every round beside it), and
// what each side would reach with a core to itself (bytes per CPU-second):
// on a shared machine the first depends on what else runs, the second
// hardly.
void PrintLine(const char* what, std::uint64_t size, const std::vector<Run>& agent_runs,
               const std::vector<double>& raw_runs, const Run& alone) {
  const Run agent = MedianRun(agent_runs);
  std::vector<double> agent_rounds;
  for (const Run& r : agent_runs) agent_rounds.push_back(MbPerSecond(size, r.took));
  const double a = MbPerSecond(size, agent.took);
  const double r = Median(raw_runs);
  const double secs = std::chrono::duration<double>(agent.took).count();
  auto per_cpu = [&](double cpu) { return cpu > 0 ? static_cast<double>(size) / 1e6 / cpu : 0.0; };
  fmt::print("{:<9} agent {:8.1f} MB/s   raw loopback {:8.1f} MB/s   ratio {:.2f}   generator alone {:8.1f} MB/s\n",
             fmt::format("{}:", what), a, r, a / r, MbPerSecond(size, alone.took));
  fmt::print("          rounds: agent {:.0f}; raw {:.0f} MB/s\n", fmt::join(agent_rounds, " "),
             fmt::join(raw_runs, " "));
  fmt::print("          CPU during the agent's median round: agent {:.0f}%, generator {:.0f}% of a core\n",
             100 * agent.peer_cpu / secs, 100 * agent.generator_cpu / secs);
  fmt::print("          MB per CPU-second: agent {:.1f}, generator {:.1f}, generator alone {:.1f}\n",
             per_cpu(agent.peer_cpu), per_cpu(agent.generator_cpu), per_cpu(alone.generator_cpu));
  fmt::print("ratio {} {:.2f}\n", what, a / r);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string agent = argc > 1 ? argv[1] : halvo::testsupport::AgentExecutable();
  const std::uint64_t mib = argc > 2 ? std::stoull(argv[2]) : 256;
  const std::uint64_t size = mib << 20;

  char tmpl[] = "/tmp/halvo-transfer-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string src = dir + "/source.bin";
  {
    // Incompressible, so nothing along the way can shortcut it.
    const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string buf(1 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::uint64_t done = 0; done < size; done += buf.size()) {
      for (auto& ch : buf) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        ch = static_cast<char>(x);
      }
      WriteAllOrDie(fd, buf.data(), buf.size());
    }
    ::close(fd);
  }
  const Source source(src);

  Listener listener;
  auto child = halvo::testsupport::ChildProcess::Start(
      agent, {}, halvo::bench::AgentEnv(fmt::format("ws://127.0.0.1:{}", listener.Port()), dir));
  if (!child) Die(fmt::format("start {}: {}", agent, child.error().Message()));
  halvo::bench::OnDie([&] {
    halvo::bench::KillAgentTree(child->Pid());
    std::filesystem::remove_all(dir);
  });
  auto wire = listener.AcceptAgent();
  const pid_t pid = child->Pid();

  // Each direction in rounds, the agent and the raw copy in turn (agent,
  // raw, raw, agent, ...), the medians compared: one copy of a few hundred
  // MiB takes tens of milliseconds here, and single runs swing by half with
  // where the scheduler puts the threads.
  constexpr int kRounds = 5;
  std::vector<Run> downs;
  std::vector<double> raw_downs;
  halvo::bench::InTurn(
      kRounds,
      [&](int round) {
        const std::string id = fmt::format("d{}", round + 1);
        downs.push_back(Timed(pid, [&] {
          wire->SendMessage(
              OpenFrame(id, "fs.download", *halvo::json::EncodeRaw(halvo::protocol::FSDownloadParams{src, {}, false})));
          ReceiveDownload(*wire, id, source);
        }));
      },
      [&](int) { raw_downs.push_back(MbPerSecond(size, RawLoopback(src, ""))); });

  // Upload through the agent: timed until its close frame, which comes
  // once the file is on the disk under its name. Fewer rounds: each one
  // writes the file and waits for the disk.
  constexpr int kUploadRounds = 3;
  std::vector<Run> ups;
  std::vector<double> raw_ups;
  const std::string uploaded = dir + "/uploaded.bin";
  halvo::bench::InTurn(
      kUploadRounds,
      [&](int round) {
        const std::string id = fmt::format("u{}", round + 1);
        ups.push_back(Timed(pid, [&] {
          wire->SendMessage(
              OpenFrame(id, "fs.upload", *halvo::json::EncodeRaw(halvo::protocol::FSUploadParams{uploaded, 0})));
          SendUpload(*wire, id, source);
          AwaitUploadClose(*wire, id);
        }));
        if (std::filesystem::file_size(uploaded) != size) Die("upload: wrong size");
        std::filesystem::remove(uploaded);
      },
      [&](int) {
        raw_ups.push_back(MbPerSecond(size, RawLoopback(src, dir + "/raw.bin", true)));
        std::filesystem::remove(dir + "/raw.bin");
      });
  const auto raw_up_cached = RawLoopback(src, dir + "/raw-cached.bin");
  std::filesystem::remove(dir + "/raw-cached.bin");

  // An upload of 1 GiB (the source again and again) to a file system slower
  // than the network, beside dd writing as much there with direct I/O: the
  // agent must keep the disk busy, reading the control plane only as fast
  // as it writes, and hold no more than its bounds meanwhile.
  std::string slow_line;
  std::unique_ptr<halvo::bench::SlowDisk> disk;
  // Unmounted before the directory it is in is removed, also by Die.
  halvo::bench::OnDie([&] { disk.reset(); });
  if (auto made = halvo::bench::SlowDisk::Make(dir, 1300); !made) {
    slow_line = fmt::format("slow disk: skipped ({})", made.error().Message());
  } else {
    disk = std::move(*made);
    const int times = static_cast<int>(std::max<std::uint64_t>(1, (1ull << 30) / size));
    const std::uint64_t slow_size = size * static_cast<std::uint64_t>(times);
    const std::string target = disk->Dir() + "/uploaded.bin";
    // The agent's peak resident memory from here on.
    { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }
    const Run slow = Timed(pid, [&] {
      wire->SendMessage(
          OpenFrame("slow", "fs.upload", *halvo::json::EncodeRaw(halvo::protocol::FSUploadParams{target, 0})));
      SendUpload(*wire, "slow", source, times);
      AwaitUploadClose(*wire, "slow");
    });
    const std::uint64_t peak_kib = bench::StatusField(pid, "VmHWM");
    if (std::filesystem::file_size(target) != slow_size) Die("slow upload: wrong size");
    std::filesystem::remove(target);
    // dd as the goal asks (direct I/O), and dd writing as the agent does
    // (through the page cache, which the sync mount makes wait per write).
    const auto timed_dd = [&](const char* flags) {
      const auto start = Clock::now();
      const std::string dd = fmt::format("dd if=/dev/zero of='{}/dd.bin' bs={} count={} {} status=none", disk->Dir(),
                                         kPiece, slow_size / kPiece, flags);
      if (std::system(dd.c_str()) != 0) Die("slow disk: dd failed");
      const double mb = MbPerSecond(slow_size, Clock::now() - start);
      std::filesystem::remove(disk->Dir() + "/dd.bin");
      return mb;
    };
    const double dd_direct = timed_dd("oflag=direct");
    const double dd_buffered = timed_dd("conv=fsync");
    const double agent_mb = MbPerSecond(slow_size, slow.took);
    slow_line = fmt::format(
        "slow disk (ext4 on a loop device, mounted sync), {} MiB: agent {:.1f} MB/s   dd oflag=direct {:.1f} MB/s   "
        "dd buffered {:.1f} MB/s   agent peak RSS {:.1f} MiB\n"
        "ratio slow_upload {:.2f}   (over buffered dd {:.2f})",
        slow_size >> 20, agent_mb, dd_direct, dd_buffered, static_cast<double>(peak_kib) / 1024, agent_mb / dd_direct,
        agent_mb / dd_buffered);
    disk.reset();
  }

  (void)child->Signal(SIGTERM);
  (void)child->Wait(10s);

  // The generator alone in three rounds too, its median beside the others.
  std::vector<Run> downs_alone;
  std::vector<Run> ups_alone;
  for (int round = 0; round < 3; ++round) {
    downs_alone.push_back(DownloadAlone(listener, source, dir + "/frames.bin"));
    ups_alone.push_back(UploadAlone(listener, source));
  }
  const Run down_alone = MedianRun(downs_alone);
  const Run up_alone = MedianRun(ups_alone);

  fmt::print("file: {} MiB, medians of {} download and {} upload rounds\n", mib, kRounds, kUploadRounds);
  PrintLine("download", size, downs, raw_downs, down_alone);
  PrintLine("upload", size, ups, raw_ups, up_alone);
  const double up_median = MbPerSecond(size, MedianRun(ups).took);
  fmt::print("          raw loopback left in the page cache, not synced: {:.1f} MB/s (agent/that {:.2f})\n",
             MbPerSecond(size, raw_up_cached), up_median / MbPerSecond(size, raw_up_cached));
  fmt::print("{}\n", slow_line);
  std::filesystem::remove_all(dir);
  return 0;
}
