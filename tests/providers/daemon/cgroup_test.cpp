// Which hosts give daemons cgroups, and which recorded cgroups a restarted
// agent trusts. The cgroups themselves need a delegated cgroup v2 tree;
// where the host has none, the supervisor's tests run the process-group
// fallback.
#include "providers/daemon/cgroup.h"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/task_group.h"
#include "platform/logger.h"
#include "providers/daemon/adopted_process.h"
#include "providers/daemon/supervisor.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/read_file.h"

namespace halvo::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::Eventually;

TEST(CgroupTest, TheAgentsUnifiedCgroupIsTheZeroLine) {
  struct Case {
    const char* self;
    const char* path;
  };
  const Case cases[] = {
      {"0::/system.slice/halvo-agent.service\n", "/system.slice/halvo-agent.service"},
      {"12:pids:/x\n1:name=systemd:/y\n0::/user.slice\n", "/user.slice"},
      {"12:pids:/x\n1:name=systemd:/y\n", ""},  // v1 only
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CgroupTree::UnifiedPath(c.self), c.path) << c.self;
}

TEST(CgroupTest, HostsWithoutAUnifiedHierarchyFallBackOnProcessGroups) {
  const auto dir = std::filesystem::temp_directory_path() / ("halvo-cgroup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string why;
  // A directory that is no cgroup v2 mount, whatever /proc/self/cgroup says.
  EXPECT_EQ(CgroupTree::Detect(dir, "0::/system.slice/halvo-agent.service\n", &why), nullptr);
  EXPECT_THAT(why, HasSubstr("is not a cgroup v2 hierarchy"));
  EXPECT_EQ(CgroupTree::Detect(dir / "missing", "0::/a\n", &why), nullptr);
  EXPECT_THAT(why, HasSubstr("statfs"));
  std::filesystem::remove_all(dir);

  // This host: either a tree below the agent's own cgroup, or a reason.
  auto here = CgroupTree::ForThisHost(&why);
  if (here) {
    EXPECT_THAT(here->Path(), ::testing::EndsWith("/daemons"));
  } else {
    EXPECT_FALSE(why.empty());
  }
}

// A cgroup v2 hierarchy mounted for the test (the unified hierarchy is one
// per host, whatever this host's /sys/fs/cgroup holds), with a cgroup that
// stands for the agent's own, delegated to it: the supervisor's cgroup
// path, run for real. Needs root; everything made is removed again.
class CgroupSupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = fmt::format("halvo-test-{}", ::getpid());
    mount_ = std::filesystem::temp_directory_path() / (name + "-mnt");
    std::filesystem::create_directories(mount_);
    if (::mount("none", mount_.c_str(), "cgroup2", 0, nullptr) != 0) {
      std::filesystem::remove(mount_);
      mount_.clear();
      GTEST_SKIP() << "cannot mount a cgroup2 hierarchy (needs root): " << std::strerror(errno);
    }
    agent_ = "/" + name;
    std::filesystem::create_directories(mount_ / name);
    std::string why;
    tree_ = CgroupTree::Detect(mount_, "0::" + agent_ + "\n", &why);
    ASSERT_NE(tree_, nullptr) << why;
    dir_ = std::filesystem::temp_directory_path() / (name + "-daemon");
    std::filesystem::create_directories(dir_);
    log_ = *logger::New("info", "json", &log_out_);
  }
  void TearDown() override {
    if (mount_.empty()) return;
    for (auto& t : tasks_) {
      t->Cancel();
      t->Wait(Context::Background());
    }
    const auto daemons = mount_ / std::filesystem::path(agent_).relative_path() / "daemons";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(daemons, ec)) {
      if (!entry.is_directory()) continue;  // the cgroup's own control files
      Cgroup cg(mount_, agent_ + "/daemons/" + entry.path().filename().string());
      cg.Kill();
      Eventually([&] { return !cg.Populated(); }, 5s);
      cg.Remove();
    }
    ::rmdir(daemons.c_str());
    ::rmdir((mount_ / std::filesystem::path(agent_).relative_path()).c_str());
    ::umount2(mount_.c_str(), MNT_DETACH);
    std::filesystem::remove(mount_, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  // The daemon's script runs once the supervisor has moved it into its
  // cgroup: the move follows the start, and what a process forks before it
  // is followed by its process group alone (the README says so), which a
  // child that leaves its session escapes.
  std::shared_ptr<Supervisor> Make(const std::string& script) {
    Spec spec;
    spec.name = "web";
    spec.cmd = {"/bin/sh", "-c",
                "i=0; until grep -q '/daemons/web$' /proc/$$/cgroup || [ $i -ge 1000 ]; do i=$((i+1)); sleep 0.01; "
                "done; " +
                    script};
    spec.restart_policy = std::string(kPolicyNever);
    spec.stop_timeout_secs = 1;
    tasks_.push_back(std::make_shared<TaskGroup>(Context::Background()));
    return Supervisor::Create(dir_, log_, spec, tasks_.back(), nullptr, tree_);
  }
  std::vector<pid_t> Escaped() {
    std::istringstream in(testsupport::ReadFile(dir_ / "escaped"));
    std::vector<pid_t> out;
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }
  static bool Running(pid_t pid) {
    const std::string stat = testsupport::ReadFile(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
  }

  std::filesystem::path mount_;
  std::string agent_;
  std::shared_ptr<CgroupTree> tree_;
  std::filesystem::path dir_;
  std::ostringstream log_out_;
  std::shared_ptr<logger::Logger> log_;
  std::vector<std::shared_ptr<TaskGroup>> tasks_;
};

TEST_F(CgroupSupervisionTest, TheCgroupHoldsWhatLeftTheSessionAndAStopEndsIt) {
  // The main process ends at once; what it started left its session.
  auto p = Make(R"(setsid sleep 300 & echo $! >> "$PWD/escaped"; exit 0)");
  ASSERT_THAT(p->Start(), IsOk());
  ASSERT_TRUE(Eventually([&] { return Escaped().size() == 1 && p->CurrentPid() == 0; }, 10s));
  const pid_t escaped = Escaped()[0];
  EXPECT_EQ(UnifiedCgroupOf(escaped), agent_ + "/daemons/web");
  EXPECT_EQ(p->State(), runtime::kStateRunning) << "the run ended while its cgroup held a process";

  const auto began = std::chrono::steady_clock::now();
  p->Stop(true, Duration::zero());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s + kKillGrace);
  EXPECT_EQ(p->State(), runtime::kStateStopped);
  EXPECT_TRUE(Eventually([&] { return !Running(escaped); }, 2s)) << "the stop missed a process of the cgroup";
}

TEST_F(CgroupSupervisionTest, ARunTakenBackByTheNextAgentKeepsItsCgroup) {
  auto first = Make(R"(setsid sleep 300 & echo $! >> "$PWD/escaped"; exec sleep 300)");
  ASSERT_THAT(first->Start(), IsOk());
  ASSERT_TRUE(Eventually([&] { return Escaped().size() == 1 && first->State() == runtime::kStateRunning; }, 10s));
  const pid_t leader = first->CurrentPid();
  auto rec = ReadRunRecord(dir_);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->cgroup, agent_ + "/daemons/web");
  // The agent exits: its tasks end, the processes stay.
  tasks_.back()->Cancel();
  tasks_.back()->Wait(Context::Background());
  ASSERT_TRUE(Running(leader));

  auto second = Make("exit 0");
  ASSERT_TRUE(second->AdoptLeftover()) << log_out_.str();
  EXPECT_EQ(second->CurrentPid(), leader);
  second->Stop(true, Duration::zero());
  EXPECT_EQ(second->State(), runtime::kStateStopped);
  EXPECT_TRUE(Eventually([&] { return !Running(leader) && !Running(Escaped()[0]); }, 2s))
      << "the adopted run's cgroup was not stopped whole";
}

}  // namespace
}  // namespace halvo::daemon
