// Moves a 256 MiB file through the real halvo-agent over loopback and
// prints the throughput beside a raw loopback copy of the same file made in
// the same run:
//   - download: the agent reads the file and streams it ("fs.download");
//     raw: one thread reads the file into a TCP socket, another drains it;
//   - upload: this process streams the file to the agent ("fs.upload"),
//     which writes it to disk; raw: the file goes through a TCP socket into
//     a new file.
// The agent/raw ratio is the figure to watch.
//
// Usage: transfer_load [path/to/halvo-agent] [MiB, default 256]
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "connected_agent.h"
#include "controlplane/controlplane.h"
#include "protocol/fs_records.h"
#include "support/agent_executable.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using halvo::Clock;

constexpr std::size_t kPiece = 256 * 1024;

double MbPerSecond(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

void WriteAllOrDie(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) {
      perror("write");
      std::exit(1);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Copies the file at `from` through a loopback TCP connection; the
// receiving side writes to `to` (or discards with an empty `to`).
Clock::duration RawLoopback(const std::string& from, const std::string& to) {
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
  if (out >= 0) ::close(out);
  sender.join();
  const auto took = Clock::now() - t0;
  ::close(c);
  ::close(listener);
  return took;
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

  auto bench_agent = halvo::bench::StartConnectedAgent(agent, dir);
  if (!bench_agent) {
    fmt::print(stderr, "{}\n", bench_agent.error().Message());
    return 1;
  }
  auto* conn = &bench_agent->conn;
  auto* child = &bench_agent->child;
  auto& a = **conn;

  // Download through the agent.
  auto t0 = Clock::now();
  auto id = a.OpenStream("fs.download", *halvo::json::EncodeRaw(halvo::protocol::FSDownloadParams{src, {}, false}));
  std::uint64_t got = 0;
  for (;;) {
    auto f = a.NextFrame(*id, 30s);
    if (!f) {
      fmt::print(stderr, "download: {}\n", f.error().Message());
      return 1;
    }
    if (f->op == halvo::protocol::kOpData) got += f->data.data.size();
    if (f->op == halvo::protocol::kOpClose) {
      if (f->error) fmt::print(stderr, "download failed: {}\n", f->error->Text());
      break;
    }
  }
  const auto agent_down = Clock::now() - t0;
  if (got != size) fmt::print(stderr, "download: got {} of {} bytes\n", got, size);
  const auto raw_down = RawLoopback(src, "");

  // Upload through the agent.
  t0 = Clock::now();
  id = a.OpenStream("fs.upload", *halvo::json::EncodeRaw(halvo::protocol::FSUploadParams{dir + "/uploaded.bin", 0}));
  {
    const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    std::string buf(kPiece, '\0');
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      if (!a.SendData(*id, buf.substr(0, static_cast<std::size_t>(n)))) return 1;
    }
    ::close(fd);
  }
  (void)a.SendCtrl(*id, *halvo::json::EncodeRaw(halvo::protocol::FSUploadCtrl{true}));
  for (;;) {
    auto f = a.NextFrame(*id, 60s);
    if (!f) {
      fmt::print(stderr, "upload: {}\n", f.error().Message());
      return 1;
    }
    if (f->op == halvo::protocol::kOpClose) {
      if (f->error) fmt::print(stderr, "upload failed: {}\n", f->error->Text());
      break;
    }
  }
  const auto agent_up = Clock::now() - t0;
  if (std::filesystem::file_size(dir + "/uploaded.bin") != size) fmt::print(stderr, "upload: wrong size\n");
  const auto raw_up = RawLoopback(src, dir + "/raw.bin");

  const double ad = MbPerSecond(size, agent_down), rd = MbPerSecond(size, raw_down);
  const double au = MbPerSecond(size, agent_up), ru = MbPerSecond(size, raw_up);
  fmt::print("file: {} MiB\n", mib);
  fmt::print("download: agent {:8.1f} MB/s   raw loopback {:8.1f} MB/s   ratio {:.2f}\n", ad, rd, ad / rd);
  fmt::print("upload:   agent {:8.1f} MB/s   raw loopback {:8.1f} MB/s   ratio {:.2f}\n", au, ru, au / ru);

  (void)child->Signal(SIGTERM);
  (void)child->Wait(10s);
  std::filesystem::remove_all(dir);
  return 0;
}
