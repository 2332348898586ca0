#include "providers/daemon/spec.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/daemon/spec_file.h"
#include "runtime/errors.h"
#include "support/matchers.h"

namespace halvo::daemon {
namespace {

using ::testing::HasSubstr;

Spec Minimal() {
  Spec s;
  s.name = "web";
  s.cmd = {"sleep", "1"};
  s.Normalize();
  return s;
}

TEST(SpecTest, NormalizeFillsDefaultsAndKeepsTheRest) {
  Spec s;
  s.name = "web";
  s.cmd = {"x"};
  // A negative count is a set value, not an unset one: Normalize must leave it alone, and Validate
  // accepts it.
  s.max_restarts = -3;
  s.Normalize();
  EXPECT_EQ(s.restart_policy, "on-failure");
  EXPECT_EQ(s.restart_delay_secs, 1);
  EXPECT_EQ(s.max_restart_delay_secs, 60);
  EXPECT_EQ(s.stop_timeout_secs, 10);
  EXPECT_EQ(s.stop_signal, "SIGTERM");
  EXPECT_EQ(s.max_restarts, -3);
  EXPECT_THAT(s.Validate(), IsOk());
}

TEST(SpecTest, ValidationRules) {
  // The change is a plain function pointer, so the lambdas in the table cannot capture anything.
  // Limits are tested in pairs on both sides of the edge, such as 64 and 65 characters or 3600 and
  // 3601 seconds.
  struct Case {
    const char* what;
    void (*change)(Spec&);
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"dotted name", [](Spec& s) { s.name = "api.beta"; }, nullptr},
      {"underscore and hyphen", [](Spec& s) { s.name = "a_b-c"; }, nullptr},
      {"64 chars", [](Spec& s) { s.name = std::string(64, 'a'); }, nullptr},
      {"65 chars", [](Spec& s) { s.name = std::string(65, 'a'); }, "daemon name must be 1-64 chars"},
      {"leading dot", [](Spec& s) { s.name = ".hidden"; }, "daemon name must be"},
      {"leading hyphen", [](Spec& s) { s.name = "-x"; }, "daemon name must be"},
      {"slash", [](Spec& s) { s.name = "a/b"; }, "daemon name must be"},
      {"empty name", [](Spec& s) { s.name = ""; }, "daemon name must be"},
      {"no cmd", [](Spec& s) { s.cmd.clear(); }, "cmd is required"},
      {"empty program", [](Spec& s) { s.cmd = {""}; }, "cmd is required"},
      {"policy", [](Spec& s) { s.restart_policy = "sometimes"; }, "restart policy must be never, on-failure or always"},
      {"delay 3600", [](Spec& s) { s.restart_delay_secs = 3600; }, nullptr},
      {"delay 3601", [](Spec& s) { s.restart_delay_secs = 3601; }, "restart delays must be at most 1h"},
      {"max delay 3601", [](Spec& s) { s.max_restart_delay_secs = 3601; }, "restart delays must be at most 1h"},
      {"SIGSTOP", [](Spec& s) { s.stop_signal = "SIGSTOP"; }, R"(unknown stop signal "SIGSTOP")"},
      {"SIGUSR2", [](Spec& s) { s.stop_signal = "SIGUSR2"; }, nullptr},
      {"stop command 512", [](Spec& s) { s.stop_command = std::string(512, 'q'); }, nullptr},
      {"stop command 513", [](Spec& s) { s.stop_command = std::string(513, 'q'); }, "stop command is too long"},
      {"line feed", [](Spec& s) { s.stop_command = "quit\nnow"; }, "stop command must be a single line"},
      {"carriage return", [](Spec& s) { s.stop_command = "quit\r"; }, "stop command must be a single line"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh spec, so changes do not add up. Normalize is not run again
    // after the change, which lets Validate see the broken value as it is.
    Spec s = Minimal();
    c.change(s);
    auto r = s.Validate();
    if (c.error == nullptr) {
      EXPECT_THAT(r, IsOk()) << c.what;
    } else {
      EXPECT_THAT(r, ErrorIs(runtime::kErrInvalidSpec)) << c.what;
      EXPECT_THAT(r, IsError(HasSubstr(c.error))) << c.what;
    }
  }
}

TEST(SpecTest, EmptyStopSignalIsValidAndBecomesSigterm) {
  EXPECT_TRUE(ValidStopSignal(""));
  EXPECT_FALSE(ValidStopSignal("SIGSTOP"));
  // The numbers are those of Linux. The lookup wants the full name with its SIG prefix, so TERM
  // yields no number.
  EXPECT_EQ(SignalNumber("SIGKILL"), 9);
  EXPECT_EQ(SignalNumber("SIGUSR1"), 10);
  EXPECT_EQ(SignalNumber("TERM"), std::nullopt);
}

TEST(SpecTest, StoredFormIsIndentedInFieldOrderWithSortedEnv) {
  Spec s = Minimal();
  s.cmd = {"/bin/sh", "-c", "echo <hi> & done"};
  // The keys are given in reverse order on purpose: the text must list ALPHA before ZED. The quote
  // inside the value checks escaping.
  s.env = {{"ZED", "1"}, {"ALPHA", "x\"y"}};
  s.auto_start = true;
  s.stop_command = "quit";
  auto text = EncodeSpecFile(s);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, R"({
  "name": "web",
  "cmd": [
    "/bin/sh",
    "-c",
    "echo \u003chi\u003e \u0026 done"
  ],
  "env": {
    "ALPHA": "x\"y",
    "ZED": "1"
  },
  "autoStart": true,
  "restartPolicy": "on-failure",
  "maxRestarts": 0,
  "restartDelaySeconds": 1,
  "maxRestartDelaySeconds": 60,
  "stopSignal": "SIGTERM",
  "stopCommand": "quit",
  "stopTimeoutSeconds": 10
})");
  auto back = json::Decode<Spec>(*text);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, s);
}

class SpecFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("halvo-spec-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a directory of the same name, and its files
    // would upset the checks on Entries.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }
  std::filesystem::path dir_;
};

TEST_F(SpecFileTest, WriteReplacesTheFileWholeWithMode0640AndLeavesNoTemporaryFile) {
  Spec s = Minimal();
  ASSERT_THAT(WriteSpecFile(dir_, s), IsOk());
  // The second write has other content, so the final comparison can only hold if it replaced the
  // first.
  s.cmd = {"sleep", "2"};
  ASSERT_THAT(WriteSpecFile(dir_, s), IsOk());
  EXPECT_THAT(Entries(), ::testing::ElementsAre("spec.json"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "spec.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto back = ReadSpecFile(dir_);
  ASSERT_TRUE(back) << back.error().err.Message();
  EXPECT_EQ(*back, s);
}

TEST_F(SpecFileTest, FailedWriteIsReportedAndLeavesNoTemporaryFile) {
  Spec s = Minimal();
  ASSERT_THAT(WriteSpecFile(dir_, s), IsOk());
  // A directory in the spec file's place is not replaced, nor written.
  std::filesystem::remove(dir_ / "spec.json");
  std::filesystem::create_directories(dir_ / "spec.json" / "x");
  EXPECT_THAT(WriteSpecFile(dir_, s), IsError(HasSubstr("daemon: write spec: open")));
  EXPECT_THAT(Entries(), ::testing::ElementsAre("spec.json"));
  EXPECT_THAT(WriteSpecFile(dir_ / "missing", s), IsError(HasSubstr("daemon: write spec: open")));
}

TEST_F(SpecFileTest, ReadTellsAMissingSpecFromABadOne) {
  auto missing = ReadSpecFile(dir_);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().read);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read. The JSON stops inside the object, which makes it readable but not parseable:
  // that is what the read flag reports.
  std::ofstream(dir_ / "spec.json") << "{\"name\": 5";
  auto bad = ReadSpecFile(dir_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().read);
}

}  // namespace
}  // namespace halvo::daemon
