// Self-update through the real agent executable: a copy of halvo-agent,
// started through a symbolic link as a service manager might, replaces
// itself with halvo-agent-next (the same agent under another version)
// served over loopback HTTP and, after its reply, runs it in its own
// process, which comes back as the new version. A download that cannot
// run is refused, and one that crashes once started is rolled back by
// the next start, as the service manager makes it.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "e2e/harness.h"
#include "support/agent_executable.h"
#include "support/http_server.h"
#include "support/sha256.h"
#include "update/update.h"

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

  // The same process, its image replaced, says hello as the new version:
  // nothing here would start another one.
  EXPECT_TRUE((*conn)->WaitClosed(20s));
  auto conn2 = (*plane)->NextAgent(20s);
  ASSERT_TRUE(conn2) << conn2.error().Message() << agent->Dump();
  EXPECT_EQ((*conn2)->Hello().info.agent_version, "v99.0.0-next");
  // Connected, the new build is confirmed; the old one stays at hand.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dir.Path() / "install" / "halvo-agent.pending"); }, 10s));
  EXPECT_EQ(ReadFile(dir.Path() / "install" / "halvo-agent.previous"), ReadFile(agent_exe));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path() / "install")) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("halvo-agent", "halvo-agent.previous"));
  auto stopped = agent->Stop(SIGTERM, 10s);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_TRUE(stopped->Success()) << stopped->String();
}

// A download that cannot run is refused before it replaces anything, its
// checksum right as it may be: the running agent, and the next one a
// restart starts, stay the old build.
TEST(UpdateE2ETest, AnExecutableThatCannotRunIsRefusedAndTheAgentStays) {
  const fs::path agent_exe = testsupport::AgentExecutable();
  TempDir dir;
  fs::create_directories(dir.Path() / "src");
  const fs::path installed = dir.Path() / "src" / "halvo-agent";
  fs::copy_file(agent_exe, installed);
  fs::permissions(installed, static_cast<fs::perms>(0755));
  const std::string old = ReadFile(installed);
  AgentAt at(dir.Path());
  // Text, and the agent's first 4 KiB: its program header is whole, so it
  // starts, and crashes at once.
  const std::map<std::string, std::string> builds = {
      {"/junk", "this is no program\n"},
      {"/truncated", old.substr(0, 4096)},
  };
  auto server = testsupport::HttpServer::Start([&](const testsupport::HttpServerRequest& req) {
    testsupport::HttpServerReply r;
    r.body = builds.at(req.target);
    return r;
  });
  ASSERT_TRUE(server) << server.error().Message();
  auto plane = ControlPlane::Start({});
  ASSERT_TRUE(plane) << plane.error().Message();
  auto agent = AgentProcess::Start(dir.Path(), (*plane)->URL());
  ASSERT_TRUE(agent) << agent.error().Message();
  auto conn = (*plane)->NextAgent(20s);
  ASSERT_TRUE(conn) << conn.error().Message() << agent->Dump();

  for (const auto& [target, build] : builds) {
    auto resp = (*conn)->Call("agent.update",
                              json::RawJson{fmt::format(R"({{"url":"{}{}","sha256":"{}","restart":true}})",
                                                        (*server)->URL(), target, testsupport::Sha256Hex(build))},
                              30s);
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_TRUE(resp->error) << target << ": " << resp->payload.text;
    EXPECT_EQ(resp->error->code, "internal");
    EXPECT_THAT(resp->error->message, HasSubstr("new executable cannot be run: ")) << target;
    EXPECT_EQ(ReadFile(installed), old) << target;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Path() / "src")) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ::testing::ElementsAre("halvo-agent")) << target;
  }
  // Still the same process and session, serving.
  auto ping = (*conn)->Call("ping", json::RawJson{"{}"}, 10s);
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_FALSE(ping->error);
  EXPECT_FALSE((*conn)->WaitClosed(3s));
  (void)agent->Stop(SIGTERM, 10s);
}

// A build that passes its self-test and crashes once it really starts:
// it is installed and run, it dies before it connects, and the next start
// (the service manager's restart, played here by the test) puts the old
// build back and runs it.
TEST(UpdateE2ETest, ABuildThatCrashesAfterItsStartIsRolledBack) {
  const fs::path agent_exe = testsupport::AgentExecutable();
  const fs::path crashing_exe = agent_exe.parent_path().parent_path() / "tests" / "halvo-agent-crashing";
  ASSERT_TRUE(fs::exists(crashing_exe)) << crashing_exe << " is missing: build the halvo-agent-crashing target";
  const std::string crashing = ReadFile(crashing_exe);
  TempDir dir;
  fs::create_directories(dir.Path() / "src");
  const fs::path installed = dir.Path() / "src" / "halvo-agent";
  fs::copy_file(agent_exe, installed);
  fs::permissions(installed, static_cast<fs::perms>(0755));
  const std::string old = ReadFile(installed);
  AgentAt at(dir.Path());
  auto server = testsupport::HttpServer::Start([&](const testsupport::HttpServerRequest&) {
    testsupport::HttpServerReply r;
    r.body = crashing;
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

  auto resp = (*conn)->Call(
      "agent.update",
      json::RawJson{fmt::format(R"({{"url":"{}/crashing","sha256":"{}","version":"v99.0.0-crashing","restart":true}})",
                                (*server)->URL(), testsupport::Sha256Hex(crashing))},
      60s);
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_FALSE(resp->error) << resp->error->message << agent->Dump();
  EXPECT_EQ(ReadFile(installed), crashing);

  // The process runs the new build and dies of it.
  auto crashed = agent->Process().Wait(30s);
  ASSERT_TRUE(crashed) << crashed.error().Message();
  EXPECT_EQ(crashed->status.signal, SIGABRT) << crashed->status.String() << crashed->err;

  auto restarted = AgentProcess::Start(dir.Path(), (*plane)->URL());
  ASSERT_TRUE(restarted) << restarted.error().Message();
  auto conn2 = (*plane)->NextAgent(20s);
  ASSERT_TRUE(conn2) << conn2.error().Message() << restarted->Dump();
  EXPECT_EQ((*conn2)->Hello().info.agent_version, old_version);
  EXPECT_EQ(ReadFile(installed), old);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path() / "src")) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::ElementsAre("halvo-agent"));
  ASSERT_TRUE(restarted->Process().Signal(SIGTERM));
  auto stopped = restarted->Process().Wait(10s);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_TRUE(stopped->status.Success()) << stopped->status.String();
  EXPECT_THAT(stopped->err, HasSubstr("the update to v99.0.0-crashing ended before it connected"));
}

// One version, the build's, in the start-up line, the hello and the
// answer to the self-test an update runs.
TEST(UpdateE2ETest, TheStartUpLineTheHelloAndTheSelfTestTellOneVersion) {
  TempDir dir;
  auto plane = ControlPlane::Start({});
  ASSERT_TRUE(plane) << plane.error().Message();
  auto agent = AgentProcess::Start(dir.Path(), (*plane)->URL());
  ASSERT_TRUE(agent) << agent.error().Message();
  auto started = agent->WaitLog("starting halvo agent", 10s);
  ASSERT_TRUE(started) << agent->Dump();
  auto conn = (*plane)->NextAgent(20s);
  ASSERT_TRUE(conn) << conn.error().Message() << agent->Dump();
  auto answered = update::SelfTest(testsupport::AgentExecutable(), 10s);
  ASSERT_TRUE(answered) << answered.error().Message();
  EXPECT_EQ(Str(*started, "version"), *answered);
  EXPECT_EQ((*conn)->Hello().info.agent_version, *answered);
  (void)agent->Stop(SIGTERM, 10s);
}

}  // namespace
}  // namespace halvo::e2e
