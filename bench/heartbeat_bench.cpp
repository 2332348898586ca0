// Cost of one heartbeat's worth of host statistics on the machine running
// the benchmark: every query the heartbeat makes, once.
#include <benchmark/benchmark.h>

#include "agent/hoststat.h"

namespace {

using halvo::agent::hoststat::HostRoots;
using halvo::agent::hoststat::HostStats;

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

void BM_HostFacts(benchmark::State& state) {
  HostStats stats(HostRoots{});
  for (auto _ : state) benchmark::DoNotOptimize(stats.Facts());
}
BENCHMARK(BM_HostFacts);

}  // namespace

BENCHMARK_MAIN();
