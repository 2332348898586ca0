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

  // A record of a running "sleep" that leads its own process group and
  // carries the record's token in its environment.
  RunRecord StartSleeper() {
    const std::string token = NewRunToken();
    process::Options opts;
    opts.program = "sleep";
    opts.args = {"30"};
    opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin", fmt::format("{}={}", kRunTokenVariable, token)};
    opts.group = process::Group::kNew;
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
    return RunRecord{pid, pid, st ? st->start_ticks : 0, 1, Time::Now(), token};
  }

  std::filesystem::path dir_;
  std::optional<process::Process> sleeper_;
};

TEST_F(AdoptionTest, OnlyTheSameLiveProcessIsTakenBack) {
  const RunRecord rec = StartSleeper();
  struct Case {
    const char* name;
    RunRecord rec;
    bool found;
  };
  RunRecord reused = rec;  // the pid now names a process started later
  reused.start_ticks += 1;
  RunRecord foreign_group = rec;
  foreign_group.pgid = ::getpgrp();
  RunRecord nobody = rec;
  nobody.pid = nobody.pgid = 0;
  // Pid and start time are anybody's to read: a forged record naming a
  // live group leader must not make it the daemon.
  RunRecord forged = rec;
  forged.token = NewRunToken();
  RunRecord forged_prefix = rec;
  forged_prefix.token = rec.token.substr(0, 8);
  RunRecord older_agent = rec;  // written before runs carried a token
  older_agent.token.clear();
  const Case cases[] = {
      {"same process", rec, true},
      {"reused pid", reused, false},
      {"not its own group", foreign_group, false},
      {"no pid", nobody, false},
      {"another token", forged, false},
      {"a prefix of the token", forged_prefix, false},
      {"no token", older_agent, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AdoptedProcess::Find(c.rec) != nullptr, c.found) << c.name;

  // An exited process that nobody has reaped yet is gone too.
  ASSERT_THAT(sleeper_->Signal(SIGKILL), IsOk());
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(rec.pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(AdoptedProcess::Find(rec), nullptr);
}

TEST_F(AdoptionTest, AdoptedProcessEndIsSeenAndItsGroupSignalled) {
  const RunRecord rec = StartSleeper();
  auto adopted = AdoptedProcess::Find(rec);
  ASSERT_NE(adopted, nullptr);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  EXPECT_THAT(adopted->Wait(ctx), IsError(::testing::_));
  ASSERT_THAT(adopted->SignalGroup(SIGTERM), IsOk());
  auto [long_ctx, cancel_long] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  EXPECT_THAT(adopted->Wait(long_ctx), IsOk());
}

TEST_F(AdoptionTest, RecordRoundTripsAndARunClearsOnlyItsOwn) {
  auto none = ReadRunRecord(dir_);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(*none);

  const RunRecord rec{4242, 4242, 987654, 7, Time::FromUnix(1700000000, 5), NewRunToken()};
  EXPECT_EQ(rec.token.size(), 32u);
  EXPECT_NE(rec.token, NewRunToken());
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
  EXPECT_EQ((*back)->token, rec.token);

  // An earlier run that finishes late must not erase a later run's record.
  ClearRunRecord(dir_, 1111);
  EXPECT_TRUE(std::filesystem::exists(dir_ / kRunFileName));
  ClearRunRecord(dir_, 4242);
  EXPECT_FALSE(std::filesystem::exists(dir_ / kRunFileName));

  // A record written before runs carried a token still reads.
  std::ofstream(dir_ / kRunFileName)
      << R"({"pid":4242,"pgid":4242,"startTicks":1,"generation":1,"startedAt":"2024-01-01T00:00:00Z"})";
  auto older = ReadRunRecord(dir_);
  ASSERT_THAT(older, IsOk());
  ASSERT_TRUE(*older);
  EXPECT_TRUE((*older)->token.empty());

  std::ofstream(dir_ / kRunFileName) << "{\"pid\": ";
  EXPECT_THAT(ReadRunRecord(dir_), IsError(::testing::_));
}

}  // namespace
}  // namespace halvo::daemon
