// Cost of one heartbeat on the machine running the benchmark: the host
// queries alone, and the whole heartbeat as the session builds it (host
// metrics, runtime counts, provider list, envelope, JSON text). Read the CPU
// column: it is what the agent spends per beat.
#include <benchmark/benchmark.h>

#include "agent/collect.h"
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

void BmWholeHeartbeat(benchmark::State& state) {
  HostStats stats(HostRoots{});
  auto registry = halvo::runtime::NewRegistry();
  const auto ctx = halvo::Context::Background();
  for (auto _ : state) {
    halvo::protocol::Heartbeat beat;
    beat.metrics = halvo::agent::CollectHostMetrics(ctx, stats);
    beat.providers = halvo::agent::CollectProviders(ctx, *registry);
    beat.runtimes = halvo::agent::CollectRuntimeCounts(ctx, *registry, beat.providers);
    auto env = halvo::protocol::Marshal(halvo::protocol::kTypeHeartbeat, "", beat);
    benchmark::DoNotOptimize(halvo::protocol::EncodeEnvelope(*env));
  }
}
BENCHMARK(BmWholeHeartbeat);

void BmHostFacts(benchmark::State& state) {
  HostStats stats(HostRoots{});
  for (auto _ : state) benchmark::DoNotOptimize(stats.Facts());
}
BENCHMARK(BmHostFacts);

}  // namespace

BENCHMARK_MAIN();
