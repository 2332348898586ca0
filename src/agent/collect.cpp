#include "agent/collect.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "core/duration.h"
#include "core/task_group.h"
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

// What one provider said when last asked: its entry in the provider list
// and, when it listed, its runtime counts.
struct ProviderAnswer {
  protocol::ProviderInfo info;
  std::optional<protocol::RuntimeCounts> counts;
};

// Asks every provider for its availability and counts off the caller's
// thread, at most one call per provider at a time, and waits for the
// answers no longer than the caller's deadline. A provider still busy then
// is reported by its previous answer, or, before it ever answered, as
// unavailable: one that hangs never holds up a heartbeat, and its own call
// ends with the provider deadline.
//
// Most providers answer within a millisecond (the daemon table, a stat for
// systemd, one Engine request). A task of their own each, every beat, cost
// more than their answers: a thread woken and a wake-up back per provider,
// most of a beat's CPU time. So the providers whose last call was prompt
// (kPromptAnswer) are asked one after the other on one shared task, the
// quickest first; one that has not answered yet or was slow last time gets
// a task of its own. Should a prompt provider hang, those queued behind it
// wait at most until the caller stops waiting: then each that has not
// started is handed a task of its own, so one hung call makes the others
// at most one beat stale.
class ProviderProbes {
 public:
  explicit ProviderProbes(std::shared_ptr<const runtime::Registry> registry)
      : registry_(std::move(registry)), tasks_(Context::Background()) {}
  // Cancels the calls in flight (they honour their context) and waits for them.
  ~ProviderProbes() {
    tasks_.Cancel();
    tasks_.Wait(Context::Background());
  }

  // One answer per provider, in the registry's order. Waits until ctx's
  // deadline, or runtime::kProviderAnswerDeadline when it has none.
  std::vector<ProviderAnswer> Ask(const Context& ctx) {
    const auto providers = registry_->Providers();
    auto until = Clock::now() + runtime::kProviderAnswerDeadline;
    if (auto d = ctx.Deadline()) until = std::min(until, *d);
    const Duration budget = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    std::vector<std::pair<Probe*, std::uint64_t>> wanted;  // the call whose answer is fresh enough
    wanted.reserve(providers.size());
    auto shared = std::make_shared<SharedRun>();
    std::unique_lock lock(mu_);
    for (const auto& p : providers) {
      Probe& probe = probes_[p->Type().str()];
      if (!probe.in_flight) {
        probe.in_flight = true;
        const Call call{p, ++probe.started};
        if (probe.took && *probe.took <= kPromptAnswer) {
          shared->queue.push_back(call);
        } else {
          StartAlone(call, probe);
        }
      }
      wanted.emplace_back(&probe, probe.started);
    }
    if (!shared->queue.empty()) {
      std::ranges::sort(shared->queue, {}, [&](const Call& c) { return *probes_[c.provider->Type().str()].took; });
      StartShared(shared);
    }
    auto [limited, cancel] = WithDeadline(ctx, until);
    (void)WaitUntil(limited, cv_, lock, [&] {
      return std::ranges::all_of(wanted, [](const auto& w) { return w.first->answered >= w.second; });
    });
    cancel();
    // Whatever of the shared run has not had its turn yet goes on alone.
    for (const auto& call : std::exchange(shared->queue, {})) StartAlone(call, probes_[call.provider->Type().str()]);
    std::vector<ProviderAnswer> out;
    out.reserve(providers.size());
    for (std::size_t i = 0; i < providers.size(); ++i) {
      const Probe& probe = *wanted[i].first;
      if (probe.last) {
        out.push_back(*probe.last);
        continue;
      }
      ProviderAnswer silent;
      silent.info = Info(*providers[i], runtime::Availability{});
      silent.info.message = fmt::format("did not answer within {}", FormatDuration(budget));
      out.push_back(std::move(silent));
    }
    return out;
  }

 private:
  // A provider answering within this is asked on the shared task next time.
  static constexpr Duration kPromptAnswer = std::chrono::milliseconds(20);

  struct Probe {
    bool in_flight = false;
    std::uint64_t started = 0;   // calls started
    std::uint64_t answered = 0;  // the last call that answered
    std::optional<ProviderAnswer> last;
    std::optional<Duration> took;  // how long the last call took
  };
  struct Call {
    std::shared_ptr<runtime::Provider> provider;
    std::uint64_t number = 0;
  };
  // The prompt providers of one Ask, taken from the front one at a time.
  struct SharedRun {
    std::deque<Call> queue;  // guarded by mu_
  };

  static protocol::ProviderInfo Info(const runtime::Provider& p, const runtime::Availability& avail) {
    return protocol::ProviderInfo{
        .type = p.Type().str(),
        .available = avail.available,
        .version = avail.version,
        .message = avail.message,
        .capabilities = p.Capabilities().Strings(),
    };
  }

  static ProviderAnswer AskOne(const Context& ctx, runtime::Provider& p) {
    ProviderAnswer answer;
    answer.info = Info(p, runtime::AvailabilityWithin(ctx, p));
    if (!answer.info.available) return answer;
    auto list = runtime::ListWithin(ctx, p);
    if (!list) {
      // A provider that does not answer is not available, whatever its
      // availability said a moment before; one whose listing fails is
      // left out of the counts only.
      if (runtime::DidNotAnswer(list.error())) {
        answer.info.available = false;
        answer.info.message = list.error().Message();
      }
      return answer;
    }
    protocol::RuntimeCounts counts{.type = p.Type().str(), .states = {}};
    for (const auto& d : *list) ++counts.states[d.status.state.str()];
    answer.counts = std::move(counts);
    return answer;
  }

  // Asks call's provider; records the answer, with mu_ not held.
  void Answer(const Context& ctx, const Call& call) {
    const auto began = Clock::now();
    ProviderAnswer answer = AskOne(ctx, *call.provider);
    const Duration took = Clock::now() - began;
    std::lock_guard lock(mu_);
    Probe& probe = probes_[call.provider->Type().str()];
    probe.in_flight = false;
    probe.answered = call.number;
    probe.last = std::move(answer);
    probe.took = took;
  }

  // With mu_ held.
  void StartAlone(const Call& call, Probe& probe) {
    auto started = tasks_.Go([this, call](const Context& ctx) {
      Answer(ctx, call);
      cv_.notify_all();
    });
    if (!started) {
      // No thread: the provider is asked on the caller's, as it always was.
      probe.in_flight = false;
      probe.answered = call.number;
      probe.last = AskOne(Context::Background(), *call.provider);
    }
  }

  // With mu_ held.
  void StartShared(const std::shared_ptr<SharedRun>& run) {
    auto started = tasks_.Go([this, run](const Context& ctx) {
      for (;;) {
        Call call;
        {
          std::lock_guard lock(mu_);
          if (run->queue.empty()) break;
          call = std::move(run->queue.front());
          run->queue.pop_front();
        }
        Answer(ctx, call);
      }
      cv_.notify_all();
    });
    if (!started) {
      for (const auto& call : std::exchange(run->queue, {})) {
        Probe& probe = probes_[call.provider->Type().str()];
        probe.in_flight = false;
        probe.answered = call.number;
        probe.last = AskOne(Context::Background(), *call.provider);
      }
    }
  }

  const std::shared_ptr<const runtime::Registry> registry_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Guarded by mu_, by runtime type; entries are never removed, so a
  // Probe's address stays valid.
  std::map<std::string, Probe> probes_;
  // Last: destroyed first, waiting for the calls that use the rest.
  TaskGroup tasks_;
};

class HostCollector final : public Collector {
 public:
  HostCollector(host::HostStats& host, std::shared_ptr<const runtime::Registry> registry, std::string version)
      : host_(host), version_(std::move(version)), probes_(std::move(registry)) {}

  protocol::Hello CollectHello(const Context& ctx) override {
    protocol::Hello hello;
    hello.info = CollectHostInfo(ctx, host_, version_);
    for (auto& answer : probes_.Ask(ctx)) hello.providers.push_back(std::move(answer.info));
    hello.features = {std::string(protocol::kFeatureFSConfine)};
    return hello;
  }

  protocol::Heartbeat CollectHeartbeat(const Context& ctx) override {
    protocol::Heartbeat beat;
    beat.metrics = CollectHostMetrics(ctx, host_);
    // Availability can cost a process (Compose asks its command line), so it
    // is asked once per beat and the counts follow what it said.
    for (auto& answer : probes_.Ask(ctx)) {
      beat.providers.push_back(std::move(answer.info));
      if (answer.counts) beat.runtimes.push_back(std::move(*answer.counts));
    }
    return beat;
  }

 private:
  host::HostStats& host_;
  const std::string version_;
  ProviderProbes probes_;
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
  // Only the root filesystem is measured; space on other mounts is not added.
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
    // With total 8000 and available 3000, used is 5000; should available exceed total, the result
    // is 0 instead of a negative or wrapped number.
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
