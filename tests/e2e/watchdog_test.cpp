// The watchdog's keep-alives from the real agent executable, under a
// stand-in service manager: they come while the agent works, and stop
// when every thread but the watchdog's own is frozen (stopped through
// ptrace), the hang a keep-alive from a thread that checks nothing hid.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "e2e/harness.h"
#include "support/fake_service_manager.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::ControlPlane;
namespace fs = std::filesystem;

// Stops every thread of pid but the one named keep; detaches (and so
// resumes) them when destroyed.
class Freeze {
 public:
  Freeze(pid_t pid, const std::string& keep) {
    for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
      const pid_t tid = std::stoi(e.path().filename().string());
      std::string comm = ReadFile(e.path() / "comm");
      if (comm.ends_with('\n')) comm.pop_back();
      if (comm == keep) continue;
      if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "ptrace seize " << tid << ": " << std::strerror(errno);
        continue;
      }
      frozen_.push_back(tid);
      ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
      int status = 0;
      ::waitpid(tid, &status, __WALL);
    }
  }
  ~Freeze() {
    for (pid_t tid : frozen_) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  }
  std::size_t Count() const { return frozen_.size(); }

 private:
  std::vector<pid_t> frozen_;
};

// The next keep-alive, passing over the status lines.
bool NextKeepAlive(testsupport::FakeServiceManager& manager) {
  for (;;) {
    auto m = manager.Receive();
    if (!m) return false;
    if (m->text == "WATCHDOG=1") return true;
  }
}

TEST(WatchdogE2ETest, KeepAlivesStopWhileTheAgentIsFrozenAndComeBackAfter) {
  TempDir dir;
  testsupport::FakeServiceManager manager;
  ASSERT_TRUE(manager.Bound());
  auto plane = ControlPlane::Start({});
  ASSERT_TRUE(plane) << plane.error().Message();
  // A keep-alive every 100 ms.
  auto agent =
      AgentProcess::Start(dir.Path(), (*plane)->URL(), {"NOTIFY_SOCKET=" + manager.Name(), "WATCHDOG_USEC=300000"});
  ASSERT_TRUE(agent) << agent.error().Message();
  auto conn = (*plane)->NextAgent(20s);
  ASSERT_TRUE(conn) << conn.error().Message() << agent->Dump();
  ASSERT_TRUE(NextKeepAlive(manager));

  {
    Freeze frozen(agent->Process().Pid(), "watchdog");
    ASSERT_GT(frozen.Count(), 2u);
    // At most one keep-alive leaves after the freeze took hold: the one for
    // probes answered just before it. Then none: the watchdog withholds
    // them (and logs so, which the unit test shows), or, when the freeze
    // caught a thread inside the lock of a loop it probes, it waits for
    // that lock; either way the service manager hears nothing.
    std::this_thread::sleep_for(1s);
    while (manager.Receive(false)) {
    }
    std::this_thread::sleep_for(2s);  // twenty periods
    EXPECT_FALSE(manager.Receive(false)) << "a keep-alive while frozen";
  }
  ASSERT_TRUE(NextKeepAlive(manager));
  auto ping = (*conn)->Call("ping", json::RawJson{"{}"}, 10s);
  ASSERT_TRUE(ping) << ping.error().Message();
  auto stopped = agent->Stop(SIGTERM, 10s);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_TRUE(stopped->Success()) << stopped->String();
}

}  // namespace
}  // namespace halvo::e2e
