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

void BM_HeartbeatQueries(benchmark::State& state) {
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
BENCHMARK(BM_HeartbeatQueries);

void BM_WholeHeartbeat(benchmark::State& state) {
  HostStats stats(HostRoots{});
  auto registry = halvo::runtime::NewRegistry();
  const auto ctx = halvo::Context::Background();
  for (auto _ : state) {
    halvo::protocol::Heartbeat beat;
    beat.metrics = halvo::agent::collectHostMetrics(ctx, stats);
    beat.runtimes = halvo::agent::collectRuntimeCounts(ctx, *registry);
    beat.providers = halvo::agent::collectProviders(ctx, *registry);
    auto env = halvo::protocol::Marshal(halvo::protocol::kTypeHeartbeat, "", beat);
    benchmark::DoNotOptimize(halvo::protocol::EncodeEnvelope(*env));
  }
}
BENCHMARK(BM_WholeHeartbeat);

void BM_HostFacts(benchmark::State& state) {
  HostStats stats(HostRoots{});
  for (auto _ : state) benchmark::DoNotOptimize(stats.Facts());
}
BENCHMARK(BM_HostFacts);

}  // namespace

BENCHMARK_MAIN();
