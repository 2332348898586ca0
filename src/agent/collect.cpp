#include "agent/collect.h"

#include <algorithm>

#include "runtime/answer_deadline.h"

namespace halvo::agent {

namespace {

// What this executable was built for, in the naming the control plane uses.
constexpr const char* kArchitecture =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

class HostCollector final : public Collector {
 public:
  HostCollector(host::HostStats& host, std::shared_ptr<const runtime::Registry> registry, std::string version)
      : host_(host), registry_(std::move(registry)), version_(std::move(version)) {}

  protocol::Hello CollectHello(const Context& ctx) override {
    protocol::Hello hello;
    hello.info = CollectHostInfo(ctx, host_, version_);
    hello.providers = CollectProviders(ctx, *registry_);
    hello.features = {std::string(protocol::kFeatureFSConfine)};
    return hello;
  }

  protocol::Heartbeat CollectHeartbeat(const Context& ctx) override {
    protocol::Heartbeat beat;
    beat.metrics = CollectHostMetrics(ctx, host_);
    // Availability can cost a process (Compose asks its command line), so it
    // is asked once per beat and the counts follow what it said.
    beat.providers = CollectProviders(ctx, *registry_);
    beat.runtimes = CollectRuntimeCounts(ctx, *registry_, beat.providers);
    return beat;
  }

 private:
  host::HostStats& host_;
  const std::shared_ptr<const runtime::Registry> registry_;
  const std::string version_;
};

}  // namespace

std::shared_ptr<Collector> NewHostCollector(host::HostStats& host, std::shared_ptr<const runtime::Registry> registry,
                                            std::string version) {
  return std::make_shared<HostCollector>(host, std::move(registry), std::move(version));
}

protocol::HostInfo CollectHostInfo(const Context&, host::HostStats& host, const std::string& version) {
  protocol::HostInfo info;
  info.os = "linux";
  info.architecture = kArchitecture;
  info.agent_version = version;
  info.cpu_cores = host.CpuCount();
  if (auto facts = host.Facts()) {
    info.hostname = facts->hostname;
    info.os_version = facts->OsVersion();
    info.kernel_version = facts->kernel_release;
  }
  if (auto mem = host.Memory()) {
    info.memory_total = mem->total;
    info.swap_total = mem->swap_total;
  }
  if (auto disk = host.Disk("/")) info.disk_total = disk->total;
  return info;
}

protocol::HostMetrics CollectHostMetrics(const Context&, host::HostStats& host) {
  protocol::HostMetrics m;
  if (auto cpu = host.CpuPercent()) m.cpu_percent = *cpu;
  if (auto load = host.Load()) {
    m.load1 = load->load1;
    m.load5 = load->load5;
    m.load15 = load->load15;
  }
  if (auto mem = host.Memory()) {
    m.memory_total = mem->total;
    m.memory_used = mem->total > mem->available ? mem->total - mem->available : 0;
    m.swap_total = mem->swap_total;
    m.swap_used = mem->swap_total > mem->swap_free ? mem->swap_total - mem->swap_free : 0;
  }
  if (auto disk = host.Disk("/")) {
    m.disk_total = disk->total;
    m.disk_used = disk->used;
  }
  if (auto net = host.Network()) {
    m.net_rx_bytes = net->rx_bytes;
    m.net_tx_bytes = net->tx_bytes;
  }
  m.temperature = host.Temperature().Reported();
  if (auto up = host.Uptime()) m.uptime_seconds = *up;
  return m;
}

std::vector<protocol::ProviderInfo> CollectProviders(const Context& ctx, const runtime::Registry& registry) {
  std::vector<protocol::ProviderInfo> out;
  for (const auto& p : registry.Providers()) {
    const auto avail = runtime::AvailabilityWithin(ctx, *p);
    out.push_back(protocol::ProviderInfo{
        .type = p->Type().str(),
        .available = avail.available,
        .version = avail.version,
        .message = avail.message,
        .capabilities = p->Capabilities().Strings(),
    });
  }
  return out;
}

std::vector<protocol::RuntimeCounts> CollectRuntimeCounts(const Context& ctx, const runtime::Registry& registry,
                                                          std::vector<protocol::ProviderInfo>& providers) {
  std::vector<protocol::RuntimeCounts> out;
  for (const auto& p : registry.Providers()) {
    const auto type = p->Type().str();
    auto info = std::ranges::find_if(
        providers, [&](const protocol::ProviderInfo& info) { return info.type == type && info.available; });
    if (info == providers.end()) continue;
    auto list = runtime::ListWithin(ctx, *p);
    if (!list) {
      // A provider that does not answer is not available, whatever its
      // availability said a moment before.
      if (runtime::DidNotAnswer(list.error())) {
        info->available = false;
        info->message = list.error().Message();
      }
      continue;
    }
    protocol::RuntimeCounts counts{.type = p->Type().str(), .states = {}};
    for (const auto& d : *list) ++counts.states[d.status.state.str()];
    out.push_back(std::move(counts));
  }
  return out;
}

}  // namespace halvo::agent
