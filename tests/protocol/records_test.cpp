// The records whose wire form differs from what their plain fields suggest:
// always-written nested records, keys left out when empty, [] for empty
// lists, and params decoded from what the control plane sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "protocol/agent_records.h"
#include "protocol/docker_records.h"
#include "protocol/envelope.h"
#include "protocol/fs_records.h"
#include "protocol/runtime_records.h"
#include "protocol/session_records.h"
#include "protocol/terminal_records.h"
#include "support/matchers.h"

namespace halvo::protocol {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

template <class T>
std::string Encode(const T& v) {
  auto text = json::Encode(v);
  EXPECT_THAT(text, IsOk());
  return text ? *text : std::string();
}

TEST(Records, EncodeAsTheControlPlaneExpects) {
  Heartbeat hb;
  hb.runtimes = {RuntimeCounts{.type = "docker", .states = {{"running", 2}, {"exited", 1}}}};

  HostMetrics warm;
  warm.load1 = 0.25;
  warm.temperature = 41.5;
  warm.uptime_seconds = 9;

  RuntimeExecResult cut;
  cut.exit_code = 1;
  cut.truncated = true;

  RuntimeActionParams stop_with_timeout{.type = "daemon", .id = "web", .action = "stop"};
  stop_with_timeout.stop.timeout = std::chrono::seconds(10);

  const struct {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"action params always carry stop", Encode(RuntimeActionParams{.type = "docker", .id = "c1", .action = "start"}),
       R"({"type":"docker","id":"c1","action":"start","stop":{}})"},
      {"stop options inside action params", Encode(stop_with_timeout),
       R"({"type":"daemon","id":"web","action":"stop","stop":{"timeout":10000000000}})"},
      {"log line without source", Encode(LogLine{.timestamp = {}, .source = "", .line = "hi"}),
       R"({"timestamp":"0001-01-01T00:00:00Z","line":"hi"})"},
      {"log line with source",
       Encode(LogLine{.timestamp = Time::FromUnix(1700000000, 500000000), .source = "stderr", .line = "x"}),
       R"({"timestamp":"2023-11-14T22:13:20.5Z","source":"stderr","line":"x"})"},
      {"exec result with empty output", Encode(RuntimeExecResult{}), R"({"exitCode":0})"},
      {"exec result cut short", Encode(cut), R"({"exitCode":1,"truncated":true})"},
      {"exec result output as base64",
       Encode(RuntimeExecResult{.exit_code = 0, .stdout_data = {"ok\n"}, .stderr_data = {}, .truncated = false}),
       R"({"exitCode":0,"stdout":"b2sK"})"},
      {"host metrics without temperature", Encode(HostMetrics{}),
       R"({"cpuPercent":0,"load1":0,"load5":0,"load15":0,"memoryUsed":0,"memoryTotal":0,"swapUsed":0,)"
       R"("swapTotal":0,"diskUsed":0,"diskTotal":0,"netRxBytes":0,"netTxBytes":0,"uptimeSeconds":0})"},
      {"host metrics with temperature", Encode(warm),
       R"({"cpuPercent":0,"load1":0.25,"load5":0,"load15":0,"memoryUsed":0,"memoryTotal":0,"swapUsed":0,)"
       R"("swapTotal":0,"diskUsed":0,"diskTotal":0,"netRxBytes":0,"netTxBytes":0,"temperature":41.5,"uptimeSeconds":9})"},
      {"empty runtime list", Encode(RuntimeListResult{}), R"({"runtimes":[]})"},
      {"empty plugin list", Encode(PluginsResult{}), R"({"plugins":[]})"},
      {"empty roots", Encode(FSRootsResult{}), R"({"roots":[]})"},
      {"empty directory listing", Encode(FSListResult{.path = "/e", .entries = {}}), R"({"path":"/e","entries":[]})"},
      {"heartbeat lists are arrays, counts by state", Encode(hb),
       R"({"metrics":{"cpuPercent":0,"load1":0,"load5":0,"load15":0,"memoryUsed":0,"memoryTotal":0,"swapUsed":0,)"
       R"("swapTotal":0,"diskUsed":0,"diskTotal":0,"netRxBytes":0,"netTxBytes":0,"uptimeSeconds":0},)"
       R"("runtimes":[{"type":"docker","states":{"exited":1,"running":2}}],"providers":[]})"},
      {"hello without features", Encode(Hello{}),
       R"({"info":{"hostname":"","os":"","osVersion":"","kernelVersion":"","architecture":"","agentVersion":"",)"
       R"("cpuCores":0,"memoryTotal":0,"swapTotal":0,"diskTotal":0},"providers":[]})"},
      {"provider info keeps capabilities",
       Encode(ProviderInfo{
           .type = "systemd", .available = false, .version = "", .message = "no systemctl", .capabilities = {}}),
       R"({"type":"systemd","available":false,"message":"no systemctl","capabilities":[]})"},
      {"terminal ctrl without resize", Encode(TerminalCtrl{}), R"({})"},
      {"terminal ctrl with resize", Encode(TerminalCtrl{.resize = TerminalResize{.cols = 120, .rows = 40}}),
       R"({"resize":{"cols":120,"rows":40}})"},
      {"upload ctrl writes false", Encode(FSUploadCtrl{}), R"({"eof":false})"},
      {"plugin info without message",
       Encode(PluginInfo{.name = "p",
                         .version = "1",
                         .runtime_type = "vm",
                         .path = "/p",
                         .enabled = true,
                         .status = "ready",
                         .message = ""}),
       R"({"name":"p","version":"1","runtimeType":"vm","path":"/p","enabled":true,"status":"ready"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(Records, ParamsDecodeFromControlPlaneText) {
  auto exec = Decode<RuntimeExecParams>(json::RawJson{
      R"({"type":"docker","id":"c1","cmd":["ls","-l"],"WorkingDir":"/tmp","timeoutSeconds":30,"extra":true})"});
  ASSERT_THAT(exec, IsOk());
  EXPECT_EQ(exec->cmd, (std::vector<std::string>{"ls", "-l"}));
  EXPECT_EQ(exec->working_dir, "/tmp");
  EXPECT_EQ(exec->timeout_seconds, 30);

  auto action = Decode<RuntimeActionParams>(
      json::RawJson{R"({"type":"daemon","id":"web","action":"stop","stop":{"timeout":5000000000,"signal":"SIGINT"}})"});
  ASSERT_THAT(action, IsOk());
  EXPECT_EQ(action->stop.timeout, std::chrono::seconds(5));
  EXPECT_EQ(action->stop.signal, "SIGINT");

  auto ctrl = Decode<TerminalCtrl>(json::RawJson{R"({"resize":{"cols":100,"rows":30}})"});
  ASSERT_THAT(ctrl, IsOk());
  ASSERT_TRUE(ctrl->resize.has_value());
  EXPECT_EQ(*ctrl->resize, (TerminalResize{100, 30}));
  auto no_resize = Decode<TerminalCtrl>(json::RawJson{R"({"resize":null})"});
  ASSERT_THAT(no_resize, IsOk());
  EXPECT_FALSE(no_resize->resize.has_value());

  auto create = Decode<RuntimeCreateParams>(
      json::RawJson{R"({"spec":{"name":"web","type":"daemon","config":{"command":"/bin/web","args":["-p",8080]}}})"});
  ASSERT_THAT(create, IsOk());
  EXPECT_EQ(create->spec.name, "web");
  EXPECT_EQ(create->spec.config.text, R"({"command":"/bin/web","args":["-p",8080]})");

  auto docker = Decode<DockerResourceParams>(json::RawJson{R"({"kind":"volumes","name":"v","labels":{"a":"b"}})"});
  ASSERT_THAT(docker, IsOk());
  EXPECT_EQ(docker->labels, (std::map<std::string, std::string>{{"a", "b"}}));
}

// The error of decoding text as T, or "" when it decodes.
template <class T>
std::string DecodeError(const char* text) {
  auto r = Decode<T>(json::RawJson{text});
  return r ? std::string() : r.error().Message();
}

TEST(Records, ParamsOutOfRangeOrOfTheWrongTypeFail) {
  const struct {
    const char* name;
    std::string got;
    const char* field;
  } cases[] = {
      {"terminal size beyond 16 bits", DecodeError<TerminalParams>(R"({"target":"host","cols":70000,"rows":24})"),
       "cols"},
      {"negative upload mode", DecodeError<FSUploadParams>(R"({"path":"/a","mode":-1})"), "mode"},
      {"base64 content that is not base64", DecodeError<FSWriteParams>(R"({"path":"/a","content":"%%%%"})"), "content"},
      {"command given as one string", DecodeError<RuntimeExecParams>(R"({"type":"docker","id":"c","cmd":"ls -l"})"),
       "cmd"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(c.got, StartsWith("protocol: decode payload: ")) << c.name;
    EXPECT_THAT(c.got, HasSubstr(c.field)) << c.name;
  }
}

}  // namespace
}  // namespace halvo::protocol
