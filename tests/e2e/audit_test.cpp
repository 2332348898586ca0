// The audit trail of a scripted session against the real agent: every
// request and stream ends with one record naming what it acted on and how
// it went, changes at info and reads at debug, and nothing of the secrets
// or data the session carried reaches the log.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "core/json.h"
#include "e2e/harness.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::ControlPlane;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(AuditTrail, EveryRequestAndStreamIsLoggedOnceWithoutItsData) {
  TempDir dir;
  auto plane = ControlPlane::Start({});
  ASSERT_TRUE(plane) << plane.error().Message();
  auto agent = AgentProcess::Start(dir.Path(), (*plane)->URL(),
                                   {"HALVO_AGENT_LOG_LEVEL=debug", "HALVO_AGENT_SHELL=/bin/sh", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(agent) << agent.error().Message();
  auto conn = (*plane)->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto call = [&](std::string_view method, const std::string& params) -> std::string {
    auto resp = (*conn)->Call(method, json::RawJson{params}, 30s);
    EXPECT_TRUE(resp) << method << ": " << resp.error().Message();
    if (!resp) return "";
    EXPECT_FALSE(resp->error) << method << ": " << resp->error->Text();
    return resp->id;
  };
  // The secrets and data of the session, none of which may be logged.
  const std::vector<std::string> secrets = {std::string(kToken),    "env-secret-value",      "upload-secret-content",
                                            "write-secret-content", "terminal-secret-input", "cmd-secret-arg"};

  const std::string created =
      call("runtime.create",
           R"({"spec":{"name":"audited","type":"daemon","config":{"cmd":["/bin/sh","-c","sleep 30 # cmd-secret-arg"],)"
           R"("env":{"DB_PASSWORD":"env-secret-value"}}}})");
  const auto up_path = dir.Path() / "up.txt";
  auto upload = (*conn)->OpenStream("fs.upload", json::RawJson{fmt::format(R"({{"path":"{}"}})", up_path.string())});
  ASSERT_TRUE(upload) << upload.error().Message();
  ASSERT_TRUE((*conn)->SendData(*upload, "upload-secret-content"));
  ASSERT_TRUE((*conn)->SendCtrl(*upload, json::RawJson{R"({"eof":true})"}));
  for (;;) {
    auto frame = (*conn)->NextFrame(*upload, 10s);
    ASSERT_TRUE(frame) << frame.error().Message();
    if (frame->op == protocol::kOpClose) break;
  }
  const auto written = dir.Path() / "w.txt";
  const std::string wrote = call(
      "fs.write", fmt::format(R"({{"path":"{}","content":"{}"}})", written.string(), "d3JpdGUtc2VjcmV0LWNvbnRlbnQ="));
  const std::string read = call("fs.read", fmt::format(R"({{"path":"{}"}})", written.string()));
  auto term = (*conn)->OpenStream("terminal.open", json::RawJson{R"({"target":"host","cols":80,"rows":24})"});
  ASSERT_TRUE(term) << term.error().Message();
  ASSERT_TRUE((*conn)->SendData(*term, "echo terminal-secret-input; exit\n"));
  for (;;) {
    auto frame = (*conn)->NextFrame(*term, 10s);
    ASSERT_TRUE(frame) << frame.error().Message();
    if (frame->op == protocol::kOpClose) break;
  }
  const std::string removed = call("runtime.remove", R"({"type":"daemon","id":"audited","force":true})");
  const std::string deleted = call("fs.delete", fmt::format(R"({{"path":"{}"}})", written.string()));
  // A refusal is logged too, with its code.
  auto missing = (*conn)->Call("runtime.get", json::RawJson{R"({"type":"daemon","id":"no-such"})"}, 10s);
  ASSERT_TRUE(missing);

  struct Want {
    std::string msg;
    std::string method;
    std::string id;  // empty: a stream's (the test knows it)
    std::string level;
    std::vector<std::pair<std::string, std::string>> attrs;
  };
  const std::vector<Want> wants = {
      {"request handled",
       "runtime.create",
       created,
       "INFO",
       {{"type", "daemon"}, {"runtime", "audited"}, {"code", "ok"}}},
      {"stream ended", "fs.upload", *upload, "INFO", {{"path", up_path.string()}, {"code", "ok"}}},
      {"request handled", "fs.write", wrote, "INFO", {{"path", written.string()}, {"code", "ok"}}},
      {"request handled", "fs.read", read, "DEBUG", {{"path", written.string()}, {"code", "ok"}}},
      {"stream ended", "terminal.open", *term, "INFO", {{"target", "host"}}},
      {"request handled", "runtime.remove", removed, "INFO", {{"type", "daemon"}, {"runtime", "audited"}}},
      {"request handled", "fs.delete", deleted, "INFO", {{"path", written.string()}, {"code", "ok"}}},
      {"request handled", "runtime.get", missing->id, "DEBUG", {{"runtime", "no-such"}, {"code", "not_found"}}},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.method);
    auto rec = agent->WaitLog(w.msg, 10s, [&](const LogRecord& r) { return Str(r, "method") == w.method; });
    ASSERT_TRUE(rec) << rec.error().Message() << "\n" << agent->Dump();
    EXPECT_EQ(Str(*rec, "id"), w.id);
    EXPECT_EQ(Str(*rec, "level"), w.level);
    for (const auto& [key, value] : w.attrs) EXPECT_EQ(Str(*rec, key), value) << key;
    EXPECT_TRUE(rec->contains("duration"));
    // Once: no second record for the same request.
    EXPECT_FALSE(agent->WaitLog(
        w.msg, 0s, [&](const LogRecord& r) { return Str(r, "method") == w.method && Str(r, "id") == w.id; }));
    if (w.method == "fs.upload") {
      EXPECT_EQ(Int(*rec, "bytes_in"), std::int64_t{21});
      EXPECT_EQ(Int(*rec, "bytes_out"), std::int64_t{0});
    }
  }

  auto stopped = agent->Stop(SIGTERM, 10s);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  const std::string log = agent->Dump();
  for (const auto& secret : secrets) EXPECT_THAT(log, Not(HasSubstr(secret))) << "leaked: " << secret;
}

}  // namespace
}  // namespace halvo::e2e
