// Plugins through the real agent executable: the example "sites" plugin
// installed as an operator would, serving real web sites; a plugin that
// claims a built-in type; a disabled one; and "agent.plugins".
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "e2e/harness.h"
#include "net/http_client.h"
#include "support/matchers.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::AgentConn;
using controlplane::ControlPlane;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A TCP port nobody listens on now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from the braces, so bind lets the kernel choose a free one, which
  // getsockname then writes back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The body at url, or the error's text.
std::string Fetch(const std::string& url) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto resp = net::HttpGet(ctx, url);
  // Failures come back as text starting with "error: ", which lets a test assert with one matcher
  // that a site is down.
  if (!resp) return "error: " + resp.error().Message();
  struct Sink : ByteSink {
    std::string data;
    Result<std::size_t> Write(std::string_view d) override {
      data.append(d);
      return d.size();
    }
  } body;
  if (auto n = (*resp)->ReadBody(body, 1 << 20); !n) return "error: " + n.error().Message();
  return body.data;
}

// Each test gets its own agent, with three plugin entries in place before it starts: the working
// example, one claiming a taken type and one disabled. Tests talk to the agent through conn_, the
// control plane's end of the connection, and read its log through agent_.
class PluginE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/python3")) FAIL() << "the example plugin needs python3: apt-get install python3";
    // Must match the data directory that AgentProcess::Start derives from the same dir_, or the
    // agent would not find these plugins.
    plugins_ = dir_.Path() / "agent-data" / "plugins";
    fs::create_directories(plugins_);
    fs::copy(fs::path(HALVO_EXAMPLES_DIR) / "plugins" / "sites", plugins_ / "sites", fs::copy_options::recursive);
    // Claims the daemon provider's type: refused at registration.
    WriteManifest("shadow", R"({"name":"shadow","version":"1","runtimeType":"daemon","executable":"/bin/true"})");
    WriteManifest("off",
                  R"({"name":"off","version":"2","runtimeType":"off-type","executable":"/bin/true","enabled":false})");

    auto plane = ControlPlane::Start({});
    ASSERT_TRUE(plane) << plane.error().Message();
    plane_ = std::move(*plane);
    auto agent = AgentProcess::Start(dir_.Path(), plane_->URL(), {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_.emplace(std::move(*agent));
    auto conn = plane_->NextAgent(20s);
    ASSERT_TRUE(conn) << conn.error().Message() << agent_->Dump();
    conn_ = *conn;
  }
  // GoogleTest calls this even when SetUp failed part way, hence the checks on conn_ and agent_.
  // The removal is for a test that ended early with its site still there; otherwise it may fail,
  // and its result is ignored. It has to come before Stop because the agent carries it out.
  void TearDown() override {
    if (conn_)
      (void)conn_->Call("runtime.remove", json::RawJson{R"({"type":"site","id":"docs","force":true,"purge":true})"},
                        20s);
    if (agent_) (void)agent_->Stop(SIGTERM, 10s);
  }

  void WriteManifest(const std::string& entry, const std::string& text) {
    fs::create_directories(plugins_ / entry);
    std::ofstream(plugins_ / entry / "plugin.json") << text;
  }
  // The response's result text; the error's code and message when it failed.
  std::string Call(std::string_view method, const std::string& params) {
    auto resp = conn_->Call(method, json::RawJson{params}, 30s);
    // The prefix tells a call that got no response from an error the agent itself returned, which
    // reads like "not_found: ...".
    if (!resp) return "call failed: " + resp.error().Message();
    if (resp->error) return resp->error->code + ": " + resp->error->message;
    return resp->payload.text;
  }

  // Members are destroyed in reverse order, so the directory goes last, after the agent that works
  // in it.
  TempDir dir_;
  fs::path plugins_;
  std::unique_ptr<ControlPlane> plane_;
  std::optional<AgentProcess> agent_;
  std::shared_ptr<AgentConn> conn_;
};

TEST_F(PluginE2ETest, LoadingLogsEachPluginAndRefusesABuiltInType) {
  // Loading is logged for all three, even the disabled plugin and the one whose provider is
  // refused afterwards. The order of the names does not matter, since WaitLog leaves the records
  // it passes over for later calls.
  for (const char* name : {"off", "shadow", "sites"}) {
    auto rec = agent_->WaitLog("loaded plugin", 1s, [&](const LogRecord& r) { return Str(r, "name") == name; });
    ASSERT_TRUE(rec) << name << agent_->Dump();
  }
  auto refused = agent_->WaitLog("registering provider failed", 1s);
  ASSERT_TRUE(refused) << agent_->Dump();
  EXPECT_EQ(Str(*refused, "type"), "daemon");
  // The daemon type still belongs to the daemon provider.
  EXPECT_EQ(Call("runtime.list", R"({"type":"daemon"})"), R"({"runtimes":[]})");

  // Without this flag the loop would pass unnoticed if no "site" provider were announced at all.
  bool site_announced = false;
  for (const auto& p : conn_->Hello().providers) {
    if (p.type != "site") continue;
    site_announced = true;
    EXPECT_TRUE(p.available) << p.message;
    EXPECT_EQ(p.version, "1.0.0");
  }
  EXPECT_TRUE(site_announced);

  const std::string sites = (plugins_ / "sites" / "sites.py").string();
  // The whole text is compared, so this also shows that the refused "shadow" is not listed while
  // the disabled "off" is. In the format string {{ and }} stand for single braces; only the path
  // is filled in.
  EXPECT_EQ(
      Call("agent.plugins", "{}"),
      fmt::format(
          R"({{"plugins":[)"
          R"({{"name":"off","version":"2","runtimeType":"off-type","path":"/bin/true","enabled":false,"status":"unavailable","message":"plugin disabled"}},)"
          R"({{"name":"sites","version":"1.0.0","runtimeType":"site","path":"{}","enabled":true,"status":"ready"}}]}})",
          sites));
}

TEST_F(PluginE2ETest, TheExamplePluginServesASiteFromCreateToRemove) {
  const int port = FreePort();
  const std::string url = fmt::format("http://127.0.0.1:{}/", port);
  ASSERT_EQ(
      Call("runtime.create",
           fmt::format(R"({{"spec":{{"name":"docs","type":"site","labels":{{"team":"web"}},"config":{{"port":{}}}}}}})",
                       port)),
      R"({"id":"docs"})");
  // Creating a site does not start it; the page is served only after the start action below.
  EXPECT_THAT(Call("runtime.get", R"({"type":"site","id":"docs"})"), HasSubstr(R"("state":"stopped")"));

  // A successful action has no result, so Call returns an empty string; any failure would show its
  // text here.
  ASSERT_EQ(Call("runtime.action", R"({"type":"site","id":"docs","action":"start"})"), "");
  EXPECT_THAT(Fetch(url), HasSubstr("<h1>docs</h1>"));
  const std::string listed = Call("runtime.list", R"({"type":"site"})");
  EXPECT_THAT(listed, HasSubstr(R"("id":"docs","type":"site","name":"docs","labels":{"team":"web"})"));
  EXPECT_THAT(listed, HasSubstr(R"("state":"running")"));
  EXPECT_THAT(listed, HasSubstr(R"("capabilities":["create","remove","restart","start","stop"])"));

  // Advertised capabilities do not make optional operations appear.
  EXPECT_THAT(Call("runtime.inspect", R"({"type":"site","id":"docs"})"), HasSubstr("not_supported: "));
  // The plugin's own errors keep their codes on the wire.
  EXPECT_THAT(Call("runtime.remove", R"({"type":"site","id":"docs"})"), HasSubstr("invalid: "));
  // The plugin is asked about an id that was never created, so the code differs from the refused
  // removal above.
  EXPECT_THAT(Call("runtime.action", R"({"type":"site","id":"nope","action":"start"})"), HasSubstr("not_found: "));

  ASSERT_EQ(Call("runtime.action", R"({"type":"site","id":"docs","action":"stop"})"), "");
  EXPECT_THAT(Fetch(url), HasSubstr("error: "));
  // Restart is sent while the site is stopped, so it has to bring the site up and not merely cycle
  // a running one.
  ASSERT_EQ(Call("runtime.action", R"({"type":"site","id":"docs","action":"restart"})"), "");
  EXPECT_THAT(Fetch(url), HasSubstr("<h1>docs</h1>"));

  // The site is running again, and the plain removal was refused earlier in that state; with force
  // and purge it succeeds.
  ASSERT_EQ(Call("runtime.remove", R"({"type":"site","id":"docs","force":true,"purge":true})"), "");
  EXPECT_THAT(Fetch(url), HasSubstr("error: "));
  // The first "sites" is the plugin's own entry, the second a directory inside it with one
  // subdirectory for each site; the purge must have deleted the one for docs.
  EXPECT_FALSE(fs::exists(plugins_ / "sites" / "sites" / "docs"));
  EXPECT_EQ(Call("runtime.list", R"({"type":"site"})"), R"({"runtimes":[]})");
}

TEST_F(PluginE2ETest, ADeletedExecutableMakesThePluginUnavailable) {
  // The plugin was loaded in SetUp with its executable present, so the agent has to notice the
  // loss while running, without a restart.
  fs::remove(plugins_ / "sites" / "sites.py");
  // The matched text is one unbroken piece, so the "off" plugin, also unavailable but with another
  // message, cannot satisfy it.
  EXPECT_THAT(Call("agent.plugins", ""),
              HasSubstr(R"("enabled":false,"status":"unavailable","message":"plugin executable not found"})"));
  // No site "docs" exists in this test, yet the error is not "not_found": the plugin cannot be
  // started to look for it.
  EXPECT_THAT(Call("runtime.get", R"({"type":"site","id":"docs"})"), HasSubstr("internal: plugin sites: start: "));
}

}  // namespace
}  // namespace halvo::e2e
