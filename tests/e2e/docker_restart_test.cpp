// The Docker Engine going away under a running agent and coming back.
//
// The host's Engine is shared with other test runs and is not ours to
// stop, so the agent here reaches it through a relay on a socket of the
// test's own: taking the relay down closes every connection and refuses new
// ones, exactly what the agent sees while dockerd restarts. The agent runs
// its own run loop in this process so that its Docker provider can be given
// the relay's socket.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "e2e/docker_engine.h"
#include "e2e/harness.h"
#include "e2e/in_process_agent.h"
#include "providers/docker/provider.h"
#include "runtime/registry.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;

// Relays connections from its own socket to the Engine's, until Down().
class EngineRelay {
 public:
  EngineRelay(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {}
  ~EngineRelay() { Down(); }

  void Up() {
    ::unlink(path_.c_str());
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = Address(path_);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_, 64) != 0) {
      ADD_FAILURE() << "relay: bind " << path_ << ": " << std::strerror(errno);
      return;
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // Closes the listener (new connections are refused) and every relayed
  // connection.
  void Down() {
    if (listen_ < 0) return;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    listen_ = -1;
    ::unlink(path_.c_str());
    std::vector<std::thread> pipes;
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      pipes.swap(pipes_);
    }
    for (auto& t : pipes) t.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  static sockaddr_un Address(const std::string& p) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
  }

  void AcceptLoop() {
    while (true) {
      int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) return;
      int out = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr = Address(target_);
      if (::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(in);
      fds_.push_back(out);
      pipes_.emplace_back([in, out] { Copy(in, out); });
      pipes_.emplace_back([in, out] { Copy(out, in); });
    }
  }

  static void Copy(int from, int to) {
    char buf[65536];
    while (true) {
      ssize_t n = ::read(from, buf, sizeof(buf));
      if (n <= 0) break;
      if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  const std::string path_;
  const std::string target_;
  int listen_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;            // guarded by mu_
  std::vector<std::thread> pipes_;  // guarded by mu_
};

class DockerRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireDockerEngine();
    if (HasFatalFailure()) return;
    // As the agent's own entry does: a write to a connection the Engine
    // dropped must fail, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    prefix_ = UniqueDockerPrefix();
    relay_ = std::make_unique<EngineRelay>((dir_.Path() / "docker.sock").string(), "/var/run/docker.sock");
    relay_->Up();

    controlplane::Options opts;
    opts.heartbeat_seconds = 1;
    opts.queue_heartbeats = false;
    auto plane = controlplane::ControlPlane::Start(opts);
    ASSERT_TRUE(plane) << plane.error().Message();
    plane_ = std::move(*plane);

    auto registry = runtime::NewRegistry();
    ASSERT_TRUE(registry->Register(
        docker::NewProvider(std::make_shared<docker::Client>((dir_.Path() / "docker.sock").string()))));
    auto conn = agent_.Start(*plane_, registry);
    ASSERT_TRUE(conn) << conn.error().Message();
    conn_ = *conn;
  }
  void TearDown() override {
    agent_.Stop();
    if (!prefix_.empty()) CleanUpDocker(prefix_);
  }

  // Whether the last heartbeat says Docker is available (nullopt: none yet).
  std::optional<protocol::ProviderInfo> LastDocker() {
    auto hb = conn_->LastHeartbeat();
    if (!hb) return std::nullopt;
    for (const auto& p : hb->first.providers)
      if (p.type == "docker") return p;
    return std::nullopt;
  }
  bool WaitAvailability(bool want, Duration timeout) {
    return Eventually(
        [&] {
          auto p = LastDocker();
          return p && p->available == want;
        },
        timeout);
  }

  TempDir dir_;
  std::string prefix_;
  std::unique_ptr<EngineRelay> relay_;
  std::unique_ptr<controlplane::ControlPlane> plane_;
  std::shared_ptr<controlplane::AgentConn> conn_;
  InProcessAgent agent_;
};

TEST_F(DockerRestartTest, AvailabilityGoesAndComesBackAndNothingHangs) {
  ASSERT_TRUE(WaitAvailability(true, 10s));

  // A container whose log is followed while the Engine goes away.
  auto created = conn_->Call(
      "runtime.create",
      json::RawJson{fmt::format(
          R"({{"spec":{{"name":"{}-logs","type":"docker","labels":{{"halvo.test":"{}"}},)"
          R"("config":{{"image":"halvo-test/busybox:latest","cmd":["/bin/sh","-c","while true; do echo x; sleep 0.2; done"]}}}}}})",
          prefix_, prefix_)},
      30s);
  ASSERT_TRUE(created && !created->error) << (created ? created->error->Text() : created.error().Message());
  const std::string id = std::string(boost::json::parse(created->payload.text).at("id").as_string());
  auto started = conn_->Call("runtime.action",
                             json::RawJson{fmt::format(R"({{"type":"docker","id":"{}","action":"start"}})", id)}, 30s);
  ASSERT_TRUE(started && !started->error);
  auto logs = conn_->OpenStream("runtime.logs",
                                json::RawJson{fmt::format(R"({{"type":"docker","id":"{}","follow":true}})", id)});
  ASSERT_TRUE(logs);
  auto first = conn_->NextFrame(*logs, 10s);
  ASSERT_TRUE(first && first->op == protocol::kOpData);

  relay_->Down();
  // The followed log ends instead of waiting for an Engine that is gone.
  bool closed = Eventually(
      [&] {
        auto f = conn_->NextFrame(*logs, 100ms);
        return f && f->op == protocol::kOpClose;
      },
      10s);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(WaitAvailability(false, 10s));
  EXPECT_FALSE(LastDocker()->message.empty());
  // The listing leaves an unavailable provider out; calls that need the
  // Engine answer "unavailable" at once.
  auto list = conn_->Call("runtime.list", json::RawJson{R"({"type":"docker"})"}, 10s);
  ASSERT_TRUE(list && !list->error);
  EXPECT_EQ(boost::json::parse(list->payload.text).at("runtimes").as_array().size(), 0u);
  struct Call {
    const char* method;
    std::string params;
  } calls[] = {
      {"runtime.get", fmt::format(R"({{"type":"docker","id":"{}"}})", id)},
      {"docker.resource.list", R"({"kind":"volumes"})"},
      {"docker.diskusage", "{}"},
  };
  for (const auto& c : calls) {
    const auto start = Clock::now();
    auto resp = conn_->Call(c.method, json::RawJson{c.params}, 10s);
    ASSERT_TRUE(resp) << c.method << ": " << resp.error().Message();
    ASSERT_TRUE(resp->error) << c.method;
    EXPECT_EQ(resp->error->code, "unavailable") << c.method << ": " << resp->error->message;
    EXPECT_LT(Clock::now() - start, 5s) << c.method;
  }

  relay_->Up();
  ASSERT_TRUE(WaitAvailability(true, 10s));
  auto get = conn_->Call("runtime.get", json::RawJson{fmt::format(R"({{"type":"docker","id":"{}"}})", id)}, 10s);
  ASSERT_TRUE(get);
  EXPECT_FALSE(get->error) << get->error->Text();
}

}  // namespace
}  // namespace halvo::e2e
