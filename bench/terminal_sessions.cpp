// Prints what idle named terminal sessions cost the agent: threads and
// descriptors per session, on real host shells in this process, and whether
// all of it comes back once the sessions have ended.
//
// Usage: terminal_sessions [sessions, default 300]
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "process_figures.h"
#include "terminal/host_terminal.h"
#include "terminal/sessions.h"

namespace {

using namespace std::chrono_literals;

std::size_t Threads() { return bench::CountEntries("/proc/self/task"); }
std::size_t Descriptors() { return bench::CountEntries("/proc/self/fd"); }

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 300;
  if (count <= 0) {
    fmt::print(stderr, "usage: terminal_sessions [sessions]\n");
    return 2;
  }
  // A plain shell without the developer's profile, as the tests use.
  setenv("HALVO_AGENT_SHELL", "/bin/sh", 1);
  setenv("ENV", "", 1);

  const std::size_t threads_before = Threads();
  const std::size_t fds_before = Descriptors();
  std::size_t threads_idle = 0;
  std::size_t fds_idle = 0;
  {
    halvo::terminal::Sessions sessions(nullptr);
    for (int i = 0; i < count; ++i) {
      auto term = halvo::terminal::OpenHostTerminal(80, 24);
      if (!term) {
        fmt::print(stderr, "session {}: {}\n", i, term.error().Message());
        return 1;
      }
      if (auto s = sessions.Add(fmt::format("s{}", i), std::move(*term)); !s) {
        fmt::print(stderr, "session {}: {}\n", i, s.error().Message());
        return 1;
      }
    }
    // The shells print their prompts and go idle.
    std::this_thread::sleep_for(1s);
    threads_idle = Threads();
    fds_idle = Descriptors();
  }
  const std::size_t threads_after = Threads();
  const std::size_t fds_after = Descriptors();

  const auto per = [count](std::size_t idle, std::size_t before) {
    return (static_cast<double>(idle) - static_cast<double>(before)) / count;
  };
  fmt::print("{} idle sessions: {} threads ({:.2f} per session), {} descriptors ({:.2f} per session)\n", count,
             threads_idle - threads_before, per(threads_idle, threads_before), fds_idle - fds_before,
             per(fds_idle, fds_before));
  // Finished task threads linger for reuse a few seconds; descriptors do not.
  fmt::print("after the sessions ended: {:+} threads (lingering tasks included), {:+} descriptors\n",
             static_cast<long>(threads_after) - static_cast<long>(threads_before),
             static_cast<long>(fds_after) - static_cast<long>(fds_before));
  return 0;
}
