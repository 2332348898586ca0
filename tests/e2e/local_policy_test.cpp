// The host owner's policy against the real agent: what it denies is
// refused whatever the control plane asks, file access stays within its
// roots whatever roots a request is granted, and the hello says so.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "e2e/harness.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::ControlPlane;
using ::testing::Contains;
using ::testing::HasSubstr;

TEST(LocalPolicy, RefusesTerminalsAndConfinesFilesToItsRoots) {
  TempDir dir;
  const auto srv = dir.Path() / "srv";
  std::filesystem::create_directories(srv / "app");
  std::ofstream(srv / "app" / "config.txt") << "inside";
  std::ofstream(dir.Path() / "outside.txt") << "outside";
  // A link inside the root that leads out of it.
  std::filesystem::create_symlink("/etc/hostname", srv / "hostname-link");

  auto plane = ControlPlane::Start({});
  ASSERT_TRUE(plane) << plane.error().Message();
  auto agent = AgentProcess::Start(
      dir.Path(), (*plane)->URL(),
      {"HALVO_AGENT_DENY=terminals", "HALVO_AGENT_FILE_ROOTS=" + srv.string(), "HALVO_AGENT_SHELL=/bin/sh"});
  ASSERT_TRUE(agent) << agent.error().Message();
  auto conn = (*plane)->NextAgent(10s);
  ASSERT_TRUE(conn) << conn.error().Message();

  // The control plane is told, so that it can hide what is refused.
  EXPECT_THAT((*conn)->Hello().features, Contains("policy.deny:terminals"));
  EXPECT_THAT((*conn)->Hello().features, Contains("policy.fileRoots:" + srv.string()));
  EXPECT_THAT((*conn)->Hello().features, Contains("fs.confine"));

  // A terminal, plain or named, on the host or in a runtime: refused.
  for (const char* params :
       {R"({"target":"host","cols":80,"rows":24})", R"({"target":"host","cols":80,"rows":24,"sessionId":"s"})",
        R"({"target":"runtime","type":"daemon","id":"x","cols":80,"rows":24})"}) {
    SCOPED_TRACE(params);
    auto stream = (*conn)->OpenStream("terminal.open", json::RawJson{params});
    ASSERT_TRUE(stream) << stream.error().Message();
    auto close = (*conn)->NextFrame(*stream, 10s);
    ASSERT_TRUE(close) << close.error().Message();
    EXPECT_EQ(close->op, protocol::kOpClose);
    ASSERT_TRUE(close->error);
    EXPECT_EQ(close->error->code, "not_supported");
    EXPECT_EQ(close->error->message,
              "terminal.open refused by this host's local policy: terminals denied (HALVO_AGENT_DENY)");
  }

  struct Case {
    const char* name;
    std::string method;
    std::string params;
    std::vector<protocol::FileRoot> roots;  // granted by the request
    std::string code;                       // empty: succeeds
    std::string message;                    // a part of the refusal
  };
  const std::string inside = (srv / "app" / "config.txt").string();
  const std::string outside = (dir.Path() / "outside.txt").string();
  const std::string outside_roots = fmt::format("(HALVO_AGENT_FILE_ROOTS)");
  const Case cases[] = {
      {"a secret file of the host",
       "fs.read",
       R"({"path":"/etc/shadow"})",
       {},
       "invalid",
       R"("/etc/shadow" is outside this host's file roots )" + srv.string() + " (HALVO_AGENT_FILE_ROOTS)"},
      {"a file inside the root", "fs.read", fmt::format(R"({{"path":"{}"}})", inside), {}, "", ""},
      {"a link inside the root that leads out",
       "fs.read",
       fmt::format(R"({{"path":"{}"}})", (srv / "hostname-link").string()),
       {},
       "invalid",
       outside_roots},
      {"a write outside",
       "fs.write",
       fmt::format(R"({{"path":"{}","content":"eA=="}})", outside),
       {},
       "invalid",
       outside_roots},
      {"a rename out of the root",
       "fs.rename",
       fmt::format(R"({{"from":"{}","to":"{}"}})", inside, outside),
       {},
       "invalid",
       outside_roots},
      {"a listing of the host's root", "fs.list", R"({"path":"/"})", {}, "invalid", outside_roots},
      // Granted roots never widen the host's: a grant of the parent is
      // narrowed to the host root, a grant elsewhere leaves nothing.
      {"a grant wider than the host root, inside",
       "fs.read",
       fmt::format(R"({{"path":"{}"}})", inside),
       {protocol::FileRoot{.ref = "", .label = "", .path = dir.Path().string(), .protect = {}}},
       "",
       ""},
      {"a grant wider than the host root, outside",
       "fs.read",
       fmt::format(R"({{"path":"{}"}})", outside),
       {protocol::FileRoot{.ref = "", .label = "", .path = dir.Path().string(), .protect = {}}},
       "invalid",
       outside_roots},
      {"a grant elsewhere",
       "fs.read",
       fmt::format(R"({{"path":"{}"}})", inside),
       {protocol::FileRoot{.ref = "", .label = "", .path = "/etc", .protect = {}}},
       "invalid",
       "path is outside the directories this access covers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = (*conn)->Call(c.method, json::RawJson{c.params}, 10s, c.roots);
    ASSERT_TRUE(resp) << resp.error().Message();
    if (c.code.empty()) {
      EXPECT_FALSE(resp->error) << resp->error->Text();
      continue;
    }
    ASSERT_TRUE(resp->error) << resp->payload.text;
    EXPECT_EQ(resp->error->code, c.code);
    EXPECT_THAT(resp->error->message, HasSubstr(c.message));
  }
  EXPECT_EQ(ReadFile(dir.Path() / "outside.txt"), "outside") << "a refused write changed the file";

  // A refused request is in the audit trail like any other.
  auto refused = agent->WaitLog("stream ended", 5s, [](const LogRecord& r) {
    return Str(r, "method") == "terminal.open" && Str(r, "code") == "not_supported";
  });
  EXPECT_TRUE(refused) << refused.error().Message();
}

}  // namespace
}  // namespace halvo::e2e
