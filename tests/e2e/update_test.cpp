// Self-update through the real agent executable: a copy of halvo-agent,
// started through a symbolic link as a service manager might, replaces
// itself with halvo-agent-next (the same agent under another version)
// served over loopback HTTP and, after its reply, runs it in its own
// process, which comes back as the new version.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "e2e/harness.h"
#include "support/agent_executable.h"
#include "support/http_server.h"
#include "support/sha256.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::ControlPlane;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Points AgentProcess at another halvo-agent for the life of the object.
class AgentAt {
 public:
  explicit AgentAt(const fs::path& build_dir) {
    if (const char* v = ::getenv("HALVO_BUILD_DIR")) saved_ = v;
    ::setenv("HALVO_BUILD_DIR", build_dir.c_str(), 1);
  }
  ~AgentAt() {
    if (saved_)
      ::setenv("HALVO_BUILD_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("HALVO_BUILD_DIR");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(UpdateE2ETest, TheUpdatedAgentComesBackAsTheNewVersionInTheSameProcess) {
  const fs::path agent_exe = testsupport::AgentExecutable();
  const fs::path next_exe = agent_exe.parent_path().parent_path() / "tests" / "halvo-agent-next";
  ASSERT_TRUE(fs::exists(next_exe)) << next_exe << " is missing: build the halvo-agent-next target";
  const std::string next = ReadFile(next_exe);

  // <dir>/src/halvo-agent is the link AgentProcess starts; the file it
  // reaches is <dir>/install/halvo-agent.
  TempDir dir;
  fs::create_directories(dir.Path() / "src");
  fs::create_directories(dir.Path() / "install");
  const fs::path installed = dir.Path() / "install" / "halvo-agent";
  fs::copy_file(agent_exe, installed);
  fs::permissions(installed, static_cast<fs::perms>(0755));
  fs::create_symlink(installed, dir.Path() / "src" / "halvo-agent");
  const auto old_size = fs::file_size(installed);
  ASSERT_NE(old_size, next.size());
  AgentAt at(dir.Path());

  auto server = testsupport::HttpServer::Start([&](const testsupport::HttpServerRequest& req) {
    testsupport::HttpServerReply r;
    if (req.target == "/halvo-agent") {
      r.body = next;
    } else {
      r.status = 404;
      r.reason = "Not Found";
    }
    return r;
  });
  ASSERT_TRUE(server) << server.error().Message();
  auto plane = ControlPlane::Start({});
  ASSERT_TRUE(plane) << plane.error().Message();

  auto agent = AgentProcess::Start(dir.Path(), (*plane)->URL());
  ASSERT_TRUE(agent) << agent.error().Message();
  auto conn = (*plane)->NextAgent(20s);
  ASSERT_TRUE(conn) << conn.error().Message() << agent->Dump();
  const std::string old_version = (*conn)->Hello().info.agent_version;
  ASSERT_NE(old_version, "v99.0.0-next");

  // A failed update changes nothing and the agent stays.
  auto failed = (*conn)->Call("agent.update",
                              json::RawJson{fmt::format(R"({{"url":"{}/missing","sha256":"{}","restart":true}})",
                                                        (*server)->URL(), testsupport::Sha256Hex(next))},
                              30s);
  ASSERT_TRUE(failed) << failed.error().Message();
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->message, "download: unexpected status 404 Not Found");
  EXPECT_EQ(fs::file_size(installed), old_size);

  auto resp = (*conn)->Call(
      "agent.update",
      json::RawJson{fmt::format(R"({{"url":"{}/halvo-agent","sha256":"{}","version":"v99.0.0-next","restart":true}})",
                                (*server)->URL(), testsupport::Sha256Hex(next))},
      60s);
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_FALSE(resp->error) << resp->error->message << agent->Dump();
  auto logged = agent->WaitLog("agent updated, exiting so the supervisor starts the new binary", 5s);
  ASSERT_TRUE(logged) << agent->Dump();
  EXPECT_EQ(Str(*logged, "version"), "v99.0.0-next");
  EXPECT_EQ(resp->payload.text, fmt::format(R"({{"previousVersion":"{}","installedPath":"{}","restarting":true}})",
                                            old_version, fs::canonical(installed).string()));
  EXPECT_EQ(ReadFile(installed), next);
  EXPECT_TRUE(fs::is_symlink(dir.Path() / "src" / "halvo-agent"));
  for (const auto& e : fs::directory_iterator(dir.Path() / "install")) {
    EXPECT_EQ(e.path().filename(), "halvo-agent");
  }

  // The same process, its image replaced, says hello as the new version:
  // nothing here would start another one.
  EXPECT_TRUE((*conn)->WaitClosed(20s));
  auto conn2 = (*plane)->NextAgent(20s);
  ASSERT_TRUE(conn2) << conn2.error().Message() << agent->Dump();
  EXPECT_EQ((*conn2)->Hello().info.agent_version, "v99.0.0-next");
  auto stopped = agent->Stop(SIGTERM, 10s);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_TRUE(stopped->Success()) << stopped->String();
}

// A download that is no program is refused before it replaces anything:
// the running agent, and the next one a restart starts, stay the old build.
TEST(UpdateE2ETest, AnExecutableThatCannotRunIsRefusedAndTheAgentStays) {
  const fs::path agent_exe = testsupport::AgentExecutable();
  TempDir dir;
  fs::create_directories(dir.Path() / "src");
  const fs::path installed = dir.Path() / "src" / "halvo-agent";
  fs::copy_file(agent_exe, installed);
  fs::permissions(installed, static_cast<fs::perms>(0755));
  const auto old_size = fs::file_size(installed);
  AgentAt at(dir.Path());
  const std::string junk = "this is no program\n";
  auto server = testsupport::HttpServer::Start([&](const testsupport::HttpServerRequest&) {
    testsupport::HttpServerReply r;
    r.body = junk;
    return r;
  });
  ASSERT_TRUE(server) << server.error().Message();
  auto plane = ControlPlane::Start({});
  ASSERT_TRUE(plane) << plane.error().Message();
  auto agent = AgentProcess::Start(dir.Path(), (*plane)->URL());
  ASSERT_TRUE(agent) << agent.error().Message();
  auto conn = (*plane)->NextAgent(20s);
  ASSERT_TRUE(conn) << conn.error().Message() << agent->Dump();

  auto resp = (*conn)->Call("agent.update",
                            json::RawJson{fmt::format(R"({{"url":"{}/junk","sha256":"{}","restart":true}})",
                                                      (*server)->URL(), testsupport::Sha256Hex(junk))},
                            30s);
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_TRUE(resp->error) << resp->payload.text;
  EXPECT_EQ(resp->error->code, "internal");
  EXPECT_THAT(resp->error->message, HasSubstr("new executable cannot be run: "));
  EXPECT_EQ(fs::file_size(installed), old_size);
  auto ping = (*conn)->Call("ping", json::RawJson{"{}"}, 10s);
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_FALSE(ping->error);
  (void)agent->Stop(SIGTERM, 10s);
}

}  // namespace
}  // namespace halvo::e2e
