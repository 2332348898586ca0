#include "agent/collect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "runtime/capability.h"
#include "runtime/errors.h"
#include "support/fake_runtime.h"

namespace halvo::agent {
namespace {

runtime::Descriptor WithState(const char* id, const runtime::State& state) {
  runtime::Descriptor d;
  d.id = id;
  d.status.state = state;
  return d;
}

// Three providers: one serving runtimes, one unavailable, one whose listing fails.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto serving = std::make_shared<fakes::FakeProvider>(
        "docker", runtime::NewCapabilitySet(runtime::kCapStart, runtime::kCapStop));
    serving->AddDescriptor(WithState("a", runtime::kStateRunning));
    serving->AddDescriptor(WithState("b", runtime::kStateRunning));
    serving->AddDescriptor(WithState("c", runtime::kStateStopped));
    auto offline = std::make_shared<fakes::FakeProvider>("systemd");
    offline->availability = runtime::Availability{false, "", "systemctl not found"};
    auto broken = std::make_shared<fakes::FakeProvider>("compose");
    broken->list_error = Error("compose: ls: boom");
    auto empty = std::make_shared<fakes::FakeProvider>("daemon");
    for (auto p : std::vector<std::shared_ptr<runtime::Provider>>{serving, offline, broken, empty}) {
      ASSERT_TRUE(registry_->Register(p));
    }
  }
  std::shared_ptr<runtime::Registry> registry_ = runtime::NewRegistry();
};

TEST_F(CollectTest, ProvidersListsEveryProviderWithItsAvailability) {
  auto infos = CollectProviders(Context::Background(), *registry_);
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(infos[0].type, "compose");
  EXPECT_TRUE(infos[0].available);  // listing fails, but it is available
  EXPECT_EQ(infos[2].type, "docker");
  EXPECT_EQ(infos[2].capabilities, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(infos[3].type, "systemd");
  EXPECT_FALSE(infos[3].available);
  EXPECT_EQ(infos[3].message, "systemctl not found");
}

TEST_F(CollectTest, RuntimeCountsSkipUnavailableAndFailingProviders) {
  auto counts = [&] {
    auto providers = CollectProviders(Context::Background(), *registry_);
    return CollectRuntimeCounts(Context::Background(), *registry_, providers);
  }();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].type, "daemon");
  EXPECT_TRUE(counts[0].states.empty());
  EXPECT_EQ(counts[1].type, "docker");
  EXPECT_EQ(counts[1].states, (std::map<std::string, std::int64_t>{{"running", 2}, {"stopped", 1}}));
  EXPECT_EQ(*json::Encode(counts[1]), R"({"type":"docker","states":{"running":2,"stopped":1}})");
  EXPECT_EQ(*json::Encode(counts[0]), R"({"type":"daemon","states":{}})");
}

TEST_F(CollectTest, AHeartbeatAsksEachProviderItsAvailabilityOnce) {
  // Asking can start a process (Compose runs its command line for it).
  auto counted = std::make_shared<fakes::FakeProvider>("plugin");
  ASSERT_TRUE(registry_->Register(counted));
  host::HostStats host(host::HostRoots{});
  auto beat = NewHostCollector(host, registry_, "v1")->CollectHeartbeat(Context::Background());
  EXPECT_EQ(counted->Count("availability"), 1u);
  EXPECT_EQ(beat.providers.size(), 5u);
  EXPECT_EQ(beat.runtimes.size(), 3u);
}

// A provider whose listing, while held, waits until released or until its
// context ends; its listing takes at least `pause` otherwise.
class HeldProvider : public fakes::FakeProvider {
 public:
  HeldProvider(runtime::Type type, Duration pause = {}) : FakeProvider(std::move(type)), pause_(pause) {}

  void Hold(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    cv_.notify_all();
  }

  Result<std::vector<runtime::Descriptor>> List(const Context& ctx) override {
    {
      std::unique_lock lock(mu_);
      (void)WaitUntil(ctx, cv_, lock, [&] { return !held_; });
    }
    if (pause_ > Duration::zero()) std::this_thread::sleep_for(pause_);
    return FakeProvider::List(ctx);
  }

 private:
  const Duration pause_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

// Providers that answered promptly are asked one after the other on a task
// they share. One of them that hangs must not keep the ones queued behind
// it from answering: they are at most one beat stale, and no beat waits
// longer than the caller allows.
TEST(CollectProbes, AHungPromptProviderDelaysTheOthersByOneBeatAtMost) {
  auto registry = runtime::NewRegistry();
  // Quicker, so it is asked first once both have answered promptly.
  auto hung = std::make_shared<HeldProvider>("alpha");
  auto other = std::make_shared<HeldProvider>("beta", std::chrono::milliseconds(5));
  other->AddDescriptor(WithState("a", runtime::kStateRunning));
  ASSERT_TRUE(registry->Register(hung));
  ASSERT_TRUE(registry->Register(other));
  host::HostStats host(host::HostRoots{});
  auto collector = NewHostCollector(host, registry, "v1");
  const auto beat = [&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    const auto asked = std::chrono::steady_clock::now();
    auto b = collector->CollectHeartbeat(ctx);
    cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    std::map<std::string, std::int64_t> running;
    for (const auto& c : b.runtimes) running[c.type] = c.states.contains("running") ? c.states.at("running") : 0;
    return running;
  };
  // The first answers make both prompt.
  EXPECT_EQ(beat(), (std::map<std::string, std::int64_t>{{"alpha", 0}, {"beta", 1}}));
  EXPECT_EQ(beat(), (std::map<std::string, std::int64_t>{{"alpha", 0}, {"beta", 1}}));

  hung->Hold(true);
  other->AddDescriptor(WithState("b", runtime::kStateRunning));
  (void)beat();  // beta may still be queued behind alpha here
  auto counts = beat();
  EXPECT_EQ(counts["beta"], 2) << "beta waited behind the hung provider for more than one beat";
  EXPECT_EQ(counts["alpha"], 0) << "the hung provider is reported by its previous answer";
  EXPECT_EQ(beat()["beta"], 2);
  hung->Hold(false);
}

// A host without swap and without sensors: zero swap, no temperature key.
TEST(CollectHost, FakeTreeWithoutSwapOrSensors) {
  const auto root = std::filesystem::temp_directory_path() / ("collect-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "proc/sys/kernel");
  std::filesystem::create_directories(root / "proc/net");
  std::filesystem::create_directories(root / "sys");
  std::filesystem::create_directories(root / "etc");
  auto write = [&](const char* rel, const char* text) { std::ofstream(root / rel) << text; };
  write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  write("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
  write("proc/loadavg", "0.50 0.25 0.10 1/100 42\n");
  write("proc/uptime", "1234.56 100.00\n");
  write("proc/net/dev",
        "Inter-|   Receive |  Transmit\n face |bytes packets|bytes\n"
        "    lo: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n  eth0: 1000 1 0 0 0 0 0 0 2000 2 0 0 0 0 0 0\n");
  write("proc/sys/kernel/hostname", "box\n");
  write("proc/sys/kernel/osrelease", "6.1.0\n");
  write("etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  host::HostStats host(host::HostRoots{(root / "proc").string(), (root / "sys").string(), (root / "etc").string()});
  auto info = CollectHostInfo(Context::Background(), host, "v1");
  EXPECT_EQ(info.hostname, "box");
  EXPECT_EQ(info.os_version, "debian 12");
  EXPECT_EQ(info.kernel_version, "6.1.0");
  EXPECT_EQ(info.memory_total, 1000u * 1024);
  auto m = CollectHostMetrics(Context::Background(), host);
  EXPECT_EQ(m.memory_used, 750u * 1024);
  EXPECT_EQ(m.swap_total, 0u);
  EXPECT_EQ(m.swap_used, 0u);
  EXPECT_EQ(m.net_rx_bytes, 1100u);
  EXPECT_EQ(m.net_tx_bytes, 2200u);
  EXPECT_EQ(m.uptime_seconds, 1234u);
  EXPECT_DOUBLE_EQ(m.load5, 0.25);
  EXPECT_FALSE(m.temperature.has_value());
  EXPECT_EQ(json::Encode(m)->find("temperature"), std::string::npos);
  std::filesystem::remove_all(root);
}

TEST(CollectHost, RealMachineGivesPlausibleValues) {
  auto& host = host::HostStats::Default();
  auto info = CollectHostInfo(Context::Background(), host, "v1.2.3");
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.agent_version, "v1.2.3");
  EXPECT_GE(info.cpu_cores, 1);
  EXPECT_GT(info.memory_total, 0u);
  auto m = CollectHostMetrics(Context::Background(), host);
  EXPECT_EQ(m.memory_total, info.memory_total);
  EXPECT_LE(m.memory_used, m.memory_total);
  EXPECT_GE(m.cpu_percent, 0);
  EXPECT_LE(m.cpu_percent, 100);
}

}  // namespace
}  // namespace halvo::agent
