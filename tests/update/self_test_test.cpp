// The self-test a download must pass before it replaces the running build:
// stand-in builds (shell scripts, and a real program cut short) that
// answer, fail, crash, hang or say nothing.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "update/update.h"

namespace halvo::update {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

fs::path Script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, static_cast<fs::perms>(0755));
  return p;
}

TEST(SelfTestTest, ABuildMustAnswerItsVersionAndExitZeroInTime) {
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    std::string body;
    std::string refusal;  // empty: passes
  };
  const std::vector<Case> cases = {
      // It sees the variable, and nothing of the agent's environment.
      {"answers", R"([ "$HALVO_AGENT_SELF_TEST" = 1 ] && [ -z "$HOME" ] && echo v2.0.0)", ""},
      // An old build without the self-test lacks a configuration and exits 1.
      {"fails", "exit 1", "its self-test ended with exit status 1"},
      {"crashes", "kill -SEGV $$", "its self-test ended with signal: segmentation fault"},
      {"silent", "exit 0", "its self-test did not answer with a version"},
      {"babbles", "echo usage: halvo-agent [options]", "its self-test did not answer with a version"},
      // One that hangs is killed at the limit, with what it started.
      {"hangs", "sleep 300 & wait", "its self-test did not end within 500ms"},
  };
  for (const auto& c : cases) {
    auto r = SelfTest(Script(dir.Path(), c.name, c.body), 500ms);
    if (c.refusal.empty()) {
      EXPECT_THAT(r, IsOk()) << c.name;
      EXPECT_EQ(r.value_or(""), "v2.0.0");
    } else {
      EXPECT_THAT(r, IsError(HasSubstr("new executable cannot be run: " + c.refusal))) << c.name;
    }
  }
}

TEST(SelfTestTest, AProgramCutShortIsRefused) {
  testsupport::TempDir dir;
  const std::string whole = testsupport::ReadFile("/bin/true");
  ASSERT_GT(whole.size(), 4096u) << "/bin/true is needed whole (coreutils)";
  const fs::path cut = dir.Path() / "cut";
  std::ofstream(cut, std::ios::binary) << whole.substr(0, 4096);
  fs::permissions(cut, static_cast<fs::perms>(0755));
  EXPECT_THAT(SelfTest(cut, 5s), IsError(HasSubstr("new executable cannot be run: ")));
}

}  // namespace
}  // namespace halvo::update
