// Cost of one heartbeat on the machine running the benchmark: the host
// queries alone, and the whole heartbeat as the session builds it (host
// metrics, runtime counts, provider list, envelope, JSON text), first with
// no provider, then with every provider the agent serves on this host. Read
// the CPU column for what the agent spends per beat and the Time column for
// how long a collection takes (the processes a probe starts show in Time
// only; bench/agent_load reports their CPU).
#include <benchmark/benchmark.h>

#include <sstream>

#include "agent/collect.h"
#include "app/providers.h"
#include "host/host_facts.h"
#include "protocol/envelope.h"
#include "protocol/session_records.h"
#include "runtime/registry.h"

namespace {

using halvo::host::HostRoots;
using halvo::host::HostStats;

void BmHeartbeatQueries(benchmark::State& state) {
  HostStats stats(HostRoots{});
  for (auto _ : state) {
    benchmark::DoNotOptimize(stats.CpuPercent());
    benchmark::DoNotOptimize(stats.Load());
    benchmark::DoNotOptimize(stats.Memory());
    benchmark::DoNotOptimize(stats.Disk("/"));
    benchmark::DoNotOptimize(stats.Network());
    benchmark::DoNotOptimize(stats.Uptime());
    benchmark::DoNotOptimize(stats.Temperature());
  }
}
BENCHMARK(BmHeartbeatQueries);

void CollectOneHeartbeat(benchmark::State& state, const halvo::runtime::Registry& registry) {
  HostStats stats(HostRoots{});
  const auto ctx = halvo::Context::Background();
  for (auto _ : state) {
    halvo::protocol::Heartbeat beat;
    beat.metrics = halvo::agent::CollectHostMetrics(ctx, stats);
    beat.providers = halvo::agent::CollectProviders(ctx, registry);
    beat.runtimes = halvo::agent::CollectRuntimeCounts(ctx, registry, beat.providers);
    auto env = halvo::protocol::Marshal(halvo::protocol::kTypeHeartbeat, "", beat);
    benchmark::DoNotOptimize(halvo::protocol::EncodeEnvelope(*env));
  }
}

void BmWholeHeartbeat(benchmark::State& state) { CollectOneHeartbeat(state, *halvo::runtime::NewRegistry()); }
BENCHMARK(BmWholeHeartbeat);

// Docker, Compose, systemd, the daemons of a scratch data directory and any
// plugins, as the agent registers them.
void BmHeartbeatWithTheHostsProviders(benchmark::State& state) {
  std::ostringstream discard;
  auto log = halvo::logger::New("error", "text", &discard);
  halvo::config::Agent cfg;
  cfg.data_dir = "/tmp/halvo-heartbeat-bench";
  auto registry = halvo::runtime::NewRegistry();
  if (!log || !halvo::app::RegisterProviders(*registry, *log, cfg)) {
    state.SkipWithError("registering the providers failed");
    return;
  }
  CollectOneHeartbeat(state, *registry);
}
BENCHMARK(BmHeartbeatWithTheHostsProviders)->Unit(benchmark::kMillisecond)->UseRealTime();

void BmHostFacts(benchmark::State& state) {
  HostStats stats(HostRoots{});
  for (auto _ : state) benchmark::DoNotOptimize(stats.Facts());
}
BENCHMARK(BmHostFacts);

}  // namespace

BENCHMARK_MAIN();
