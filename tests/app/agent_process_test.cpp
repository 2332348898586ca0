// Runs the real halvo-agent executable with a controlled environment.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/agent_executable.h"
#include "support/child_process.h"

namespace halvo::app {
namespace {

using namespace std::chrono_literals;
using testsupport::AgentExecutable;
using testsupport::ChildProcess;
using testsupport::RunChild;

// Each test gets a data directory of its own, made before its body and removed afterwards even
// when an assertion in the body fails. The agent runs as a separate process, so tests see it only
// through its output, its exit status and the signals they send.
class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(AgentExecutable()))
        << AgentExecutable() << " is missing: build the halvo-agent target";
    // The process id keeps simultaneous runs of this binary apart, and the test name keeps tests
    // within one run apart.
    data_dir_ =
        std::filesystem::temp_directory_path() / ("halvo-app-test-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(data_dir_);
  }
  void TearDown() override { std::filesystem::remove_all(data_dir_); }

  // A configuration that passes validation; the control plane address is
  // never answered.
  std::vector<std::string> ValidEnv() const {
    return {"HALVO_AGENT_SERVER_URL=ws://127.0.0.1:1", "HALVO_AGENT_TOKEN=test-token",
            "HALVO_AGENT_DATA_DIR=" + data_dir_.string()};
  }

  std::filesystem::path data_dir_;
};

TEST_F(AgentProcessTest, StartUpFailuresWriteOneLineAndExitOne) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string want_stderr;
  };
  // The second case sets a valid URL so that the level is the only fault. The third has two
  // faults, an empty URL and an unparsable interval; expecting the interval's message pins which
  // one is reported.
  const Case cases[] = {
      {"no variables", {}, "halvo-agent: load config: agent server url must not be empty (HALVO_AGENT_SERVER_URL)\n"},
      {"upper-case level",
       {"HALVO_AGENT_SERVER_URL=ws://127.0.0.1:1", "HALVO_AGENT_LOG_LEVEL=INFO"},
       "halvo-agent: load config: log level \"INFO\": must be debug, info, warn or error\n"},
      {"bad interval with empty url",
       {"HALVO_AGENT_SERVER_URL=", "HALVO_AGENT_HEARTBEAT_INTERVAL=soon"},
       "halvo-agent: load config: HALVO_AGENT_HEARTBEAT_INTERVAL: time: invalid duration \"soon\"\n"},
  };
  for (const auto& c : cases) {
    auto r = RunChild(AgentExecutable(), {}, c.env, 10s);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status.String(), "exit 1") << c.name;
    // The whole of stderr is compared, so a second line or a stray log record fails the case too.
    EXPECT_EQ(r->err, c.want_stderr) << c.name;
    EXPECT_EQ(r->out, "") << c.name;
  }
}

TEST_F(AgentProcessTest, LogsStartAndExitsZeroOnTermination) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto child = ChildProcess::Start(AgentExecutable(), {}, ValidEnv());
    ASSERT_TRUE(child) << child.error().Message();

    // Waiting for the first record shows that the process is up before it is signalled. A signal
    // sent straight after the start could meet the default action, which kills the process instead
    // of letting it exit with 0.
    auto line = child->ReadLine(10s);
    ASSERT_TRUE(line) << line.error().Message();
    auto rec = boost::json::parse(*line).as_object();
    EXPECT_EQ(rec["level"].as_string(), "INFO");
    EXPECT_EQ(rec["msg"].as_string(), "starting halvo agent");
    std::vector<std::string> keys;
    // A Boost.JSON object iterates in insertion order, so this pins the order of the fields as
    // well as the exact set.
    for (const auto& kv : rec) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "version", "commit", "toolchain", "platform"}));
    EXPECT_TRUE(std::string_view(rec["version"].as_string()).starts_with("v")) << *line;
    EXPECT_TRUE(std::string_view(rec["platform"].as_string()).starts_with("linux/")) << *line;
    EXPECT_EQ(line->find("test-token"), std::string::npos) << "token leaked: " << *line;

    ASSERT_TRUE(child->Signal(sig));
    const auto start = std::chrono::steady_clock::now();
    auto r = child->Wait(10s);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status.String(), "exit 0") << "signal " << sig << ", stderr: " << r->err;
    // The 10 s given to Wait only stops a hung agent from blocking the test; the limit on shutdown
    // is this one, counted from just after the signal was sent.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(r->err, "");
  }
}

TEST_F(AgentProcessTest, TextFormatIsHonoured) {
  auto env = ValidEnv();
  // ValidEnv leaves the format unset, and the test above parses JSON under it, so the text form
  // has to be asked for.
  env.push_back("HALVO_AGENT_LOG_FORMAT=text");
  auto child = ChildProcess::Start(AgentExecutable(), {}, env);
  ASSERT_TRUE(child) << child.error().Message();
  auto line = child->ReadLine(10s);
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_TRUE(line->starts_with("time=")) << *line;
  // The time value varies, so the match starts at the space after it. Ending at "version=" pins
  // the order of the fields, and the quotes show how a message with spaces is written.
  EXPECT_NE(line->find(R"( level=INFO msg="starting halvo agent" version=)"), std::string::npos) << *line;
  ASSERT_TRUE(child->Signal(SIGTERM));
  auto r = child->Wait(10s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->status.Success()) << r->status.String();
}

}  // namespace
}  // namespace halvo::app
