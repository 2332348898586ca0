// Taking back a daemon process that an earlier agent left running: which
// recorded process counts as the daemon, and whose record a run may clear.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/process_stat.h"
#include "platform/process.h"
#include "providers/daemon/adopted_process.h"
#include "providers/daemon/run_record.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/read_file.h"

namespace halvo::daemon {
namespace {

class AdoptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("halvo-adopt-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A record of a running "sleep" that leads its own session and process
  // group, as a run's record names it; its environment carries `token`.
  RunRecord StartSleeper(const std::string& token = "0123456789abcdef") {
    process::Options opts;
    opts.program = "sleep";
    opts.args = {"30"};
    opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin", fmt::format("{}={}", kRunTokenVariable, token)};
    opts.group = process::Group::kNewSession;
    auto p = process::Process::Start(opts);
    EXPECT_TRUE(p) << p.error().Message();
    sleeper_.emplace(std::move(*p));
    const pid_t pid = sleeper_->Pid();
    // Spawning returns while exec may still be setting up the new
    // environment; a daemon is adopted long after that.
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return !testsupport::ReadFile(fmt::format("/proc/{}/environ", pid)).empty(); }, std::chrono::seconds(5)));
    auto st = host::ReadProcess(host::HostStats::Default().Roots(), pid);
    EXPECT_TRUE(st);
    RunRecord rec;
    rec.pid = rec.pgid = pid;
    rec.start_ticks = st ? st->start_ticks : 0;
    rec.session = pid;  // it leads its own session, as a run does
    rec.generation = 1;
    rec.started_at = Time::Now();
    return rec;
  }

  std::filesystem::path dir_;
  std::optional<process::Process> sleeper_;
};

TEST_F(AdoptionTest, OnlyTheSameLiveProcessIsTakenBack) {
  const RunRecord rec = StartSleeper("0123456789abcdef");
  struct Case {
    const char* name;
    RunRecord rec;
    const char* refused;  // null: taken back
  };
  RunRecord reused = rec;  // the pid now names a process started later
  reused.start_ticks += 1;
  RunRecord nobody = rec;
  nobody.pid = nobody.pgid = 0;
  // Pid and start time are anybody's to read: a forged record naming a
  // process outside the agent's session must not make it the daemon.
  RunRecord other_session = rec;
  other_session.session = rec.session + 1;
  RunRecord other_cgroup = rec;
  other_cgroup.cgroup = "/not/its/cgroup";
  // Records of agents that marked runs with a token in their environment.
  RunRecord legacy = rec;
  legacy.session = 0;
  legacy.token = "0123456789abcdef";
  RunRecord legacy_forged = legacy;
  legacy_forged.token = "fedcba9876543210";
  RunRecord legacy_prefix = legacy;
  legacy_prefix.token = "01234567";
  RunRecord unmarked = rec;
  unmarked.session = 0;
  const Case cases[] = {
      {"same process", rec, nullptr},
      {"reused pid", reused, "started after the run"},
      {"no pid", nobody, "the record names no process"},
      {"another session", other_session, "is in another session"},
      {"another cgroup", other_cgroup, "is in another cgroup"},
      {"earlier agent's token", legacy, nullptr},
      {"another token", legacy_forged, "does not carry the run's token"},
      {"a prefix of the token", legacy_prefix, "does not carry the run's token"},
      {"neither session nor token", unmarked, "has no session or token"},
  };
  for (const auto& c : cases) {
    auto found = AdoptedProcess::Find(c.rec);
    if (c.refused == nullptr) {
      EXPECT_THAT(found, IsOk()) << c.name;
    } else {
      EXPECT_THAT(found, IsError(::testing::HasSubstr(c.refused))) << c.name;
    }
  }

  // An exited process that nobody has reaped yet is gone too.
  ASSERT_THAT(sleeper_->Signal(SIGKILL), IsOk());
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(rec.pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_THAT(AdoptedProcess::Find(rec), IsError(::testing::HasSubstr("has exited")));
}

TEST_F(AdoptionTest, AdoptedProcessEndIsSeenAndItCanBeSignalled) {
  const RunRecord rec = StartSleeper();
  auto adopted = AdoptedProcess::Find(rec);
  ASSERT_THAT(adopted, IsOk());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  EXPECT_THAT((*adopted)->Wait(ctx), IsError(::testing::_));
  ASSERT_THAT((*adopted)->Signal(SIGTERM), IsOk());
  auto [long_ctx, cancel_long] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  EXPECT_THAT((*adopted)->Wait(long_ctx), IsOk());
}

TEST_F(AdoptionTest, RecordRoundTripsAndARunClearsOnlyItsOwn) {
  auto none = ReadRunRecord(dir_);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(*none);

  RunRecord rec;
  rec.pid = rec.pgid = 4242;
  rec.start_ticks = 987654;
  rec.session = 4000;
  rec.generation = 7;
  rec.started_at = Time::FromUnix(1700000000, 5);
  rec.cgroup = "/system.slice/halvo-agent.service/daemons/web";
  ASSERT_THAT(WriteRunRecord(dir_, rec), IsOk());
  EXPECT_EQ(std::filesystem::status(dir_ / kRunFileName).permissions(), std::filesystem::perms::owner_read |
                                                                            std::filesystem::perms::owner_write |
                                                                            std::filesystem::perms::group_read);
  auto back = ReadRunRecord(dir_);
  ASSERT_THAT(back, IsOk());
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->pid, 4242);
  EXPECT_EQ((*back)->start_ticks, 987654u);
  EXPECT_EQ((*back)->generation, 7);
  EXPECT_EQ((*back)->started_at, rec.started_at);
  EXPECT_EQ((*back)->session, 4000);
  EXPECT_EQ((*back)->cgroup, rec.cgroup);

  // An earlier run that finishes late must not erase a later run's record.
  ClearRunRecord(dir_, 1111);
  EXPECT_TRUE(std::filesystem::exists(dir_ / kRunFileName));
  ClearRunRecord(dir_, 4242);
  EXPECT_FALSE(std::filesystem::exists(dir_ / kRunFileName));

  // A record of an earlier agent, with a token and no session, still reads.
  std::ofstream(dir_ / kRunFileName)
      << R"({"pid":4242,"pgid":4242,"startTicks":1,"generation":1,"startedAt":"2024-01-01T00:00:00Z","token":"ab"})";
  auto older = ReadRunRecord(dir_);
  ASSERT_THAT(older, IsOk());
  ASSERT_TRUE(*older);
  EXPECT_EQ((*older)->token, "ab");
  EXPECT_EQ((*older)->session, 0);

  std::ofstream(dir_ / kRunFileName) << "{\"pid\": ";
  EXPECT_THAT(ReadRunRecord(dir_), IsError(::testing::_));
}

}  // namespace
}  // namespace halvo::daemon
