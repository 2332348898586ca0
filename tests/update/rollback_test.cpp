// The previous build and the pending-update marker across the starts of a
// new build, on files in a temporary directory: the first start is a
// trial, a second one without a session in between rolls back, a session
// confirms; and the watch that rolls back a trial that never connects.
#include "update/rollback.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/matchers.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "update/trial_watch.h"

namespace halvo::update {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
namespace fs = std::filesystem;

class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override { Write(exe_, "old"); }
  static void Write(const fs::path& p, const std::string& content) { std::ofstream(p) << content; }
  // An update as Update performs it once the download passed its checks.
  void Install(const std::string& content, const std::string& version) {
    ASSERT_THAT(PrepareInstall(exe_, version), IsOk());
    Write(dir_.Path() / "download", content);
    fs::rename(dir_.Path() / "download", exe_);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path())) names.push_back(e.path().filename().string());
    return names;
  }

  testsupport::TempDir dir_;
  const fs::path exe_ = dir_.Path() / "halvo-agent";
};

TEST_F(RollbackTest, ANewBuildThatEndsBeforeItConnectsIsRolledBackOnTheNextStart) {
  EXPECT_EQ(OnStart(exe_).kind, StartKind::kNormal);
  Install("new", "v2.0.0");
  EXPECT_EQ(ReadFile(PreviousPath(exe_)), "old");

  const Start first = OnStart(exe_);
  EXPECT_EQ(first.kind, StartKind::kTrial);
  EXPECT_EQ(first.version, "v2.0.0");
  // It crashed: the service manager starts it again.
  const Start second = OnStart(exe_);
  EXPECT_EQ(second.kind, StartKind::kRollBack);
  EXPECT_EQ(second.version, "v2.0.0");
  ASSERT_THAT(RollBack(exe_), IsOk());
  EXPECT_EQ(ReadFile(exe_), "old");
  EXPECT_THAT(Names(), ::testing::ElementsAre("halvo-agent"));
  EXPECT_EQ(OnStart(exe_).kind, StartKind::kNormal);
}

TEST_F(RollbackTest, ASessionConfirmsTheNewBuildForEveryLaterStart) {
  Install("new", "v2.0.0");
  ASSERT_EQ(OnStart(exe_).kind, StartKind::kTrial);
  Confirm(exe_);
  EXPECT_EQ(OnStart(exe_).kind, StartKind::kNormal);
  EXPECT_EQ(ReadFile(exe_), "new");
  EXPECT_EQ(ReadFile(PreviousPath(exe_)), "old");

  // The next update keeps the confirmed build as the previous one.
  Install("newer", "v3.0.0");
  EXPECT_EQ(ReadFile(PreviousPath(exe_)), "new");
}

TEST_F(RollbackTest, AnUpdateOverOneNeverStartedKeepsTheLastBuildThatRan) {
  // Installed without restart, then replaced again before any start: the
  // build at the path has never been seen to run.
  Install("new", "v2.0.0");
  Install("newer", "v3.0.0");
  EXPECT_EQ(ReadFile(PreviousPath(exe_)), "old");
  EXPECT_EQ(OnStart(exe_).version, "v3.0.0");
  ASSERT_EQ(OnStart(exe_).kind, StartKind::kRollBack);
  ASSERT_THAT(RollBack(exe_), IsOk());
  EXPECT_EQ(ReadFile(exe_), "old");
}

TEST_F(RollbackTest, WithoutAPreviousBuildTheBuildInPlaceGoesOnBeingStarted) {
  Install("new", "v2.0.0");
  ASSERT_EQ(OnStart(exe_).kind, StartKind::kTrial);
  fs::remove(PreviousPath(exe_));
  EXPECT_THAT(RollBack(exe_), IsError(::testing::HasSubstr("roll back: rename ")));
  EXPECT_EQ(ReadFile(exe_), "new");
  EXPECT_EQ(OnStart(exe_).kind, StartKind::kNormal);
}

TEST_F(RollbackTest, TheWatchRollsBackATrialThatNeverConnects) {
  Install("new", "v2.0.0");
  ASSERT_EQ(OnStart(exe_).kind, StartKind::kTrial);
  std::atomic<int> expired{0};
  {
    TrialWatch watch(exe_, 100ms, [&] { expired++; });
    ASSERT_TRUE(testsupport::Eventually([&] { return expired == 1; }, 10s));
    watch.Connected();  // too late: changes nothing
  }
  EXPECT_EQ(expired, 1);
  EXPECT_TRUE(fs::exists(PendingPath(exe_)));
}

TEST_F(RollbackTest, AConnectionEndsTheWatchAndConfirms) {
  Install("new", "v2.0.0");
  ASSERT_EQ(OnStart(exe_).kind, StartKind::kTrial);
  std::atomic<int> expired{0};
  {
    TrialWatch watch(exe_, 1h, [&] { expired++; });
    watch.Connected();
  }
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(OnStart(exe_).kind, StartKind::kNormal);
  // A shutdown before the period is up leaves the trial to the next start.
  Install("newer", "v3.0.0");
  ASSERT_EQ(OnStart(exe_).kind, StartKind::kTrial);
  {
    TrialWatch watch(exe_, 1h, [&] { expired++; });
  }
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(OnStart(exe_).kind, StartKind::kRollBack);
}

}  // namespace
}  // namespace halvo::update
