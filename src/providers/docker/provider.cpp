/*
 * Presents the Engine's containers as runtimes: requests go out through the shared client, and the
 * replies are translated into the runtime model's states, metrics and file roots. Create and Get
 * hand out ContainerRuntime handles that hold an identifier and a reference to the provider, and
 * each operation on a handle asks the Engine again. The free functions at the top do the
 * translation without any I/O, so list, inspect and statistics replies share one set of rules.
 * Stopping is the one operation with several stages: it may type a command into the container's
 * console and poll before it falls back to the Engine's own stop.
 */
#include "providers/docker/provider.h"

#include <algorithm>
#include <cctype>

#include "core/strings.h"
#include "providers/docker/create_config.h"
#include "runtime/errors.h"

namespace halvo::docker {

// Matches the Engine's lower-case words exactly; a word not listed here becomes unknown instead of
// an error. Serves both the list and the inspect reply, so the two agree on a container's state.
runtime::State MapState(std::string_view s) {
  if (s == "created") return runtime::kStateCreated;
  if (s == "running") return runtime::kStateRunning;
  if (s == "paused") return runtime::kStatePaused;
  // The container is between two runs and about to come up again, hence starting and not stopped.
  if (s == "restarting") return runtime::kStateStarting;
  if (s == "removing") return runtime::kStateStopping;
  if (s == "exited") return runtime::kStateStopped;
  if (s == "dead") return runtime::kStateFailed;
  return runtime::kStateUnknown;
}

// The Engine's "none", its word for a container without a health check, reaches the last return
// and gives unknown, just as a missing record does.
runtime::Health MapHealth(const std::optional<HealthRecord>& h) {
  if (!h) return runtime::kHealthUnknown;
  if (h->status == "healthy") return runtime::kHealthHealthy;
  if (h->status == "unhealthy") return runtime::kHealthUnhealthy;
  if (h->status == "starting") return runtime::kHealthStarting;
  return runtime::kHealthUnknown;
}

namespace {

// The Engine reports "never" as the zero time (year 1).
std::optional<Time> EngineTime(const std::string& text) {
  auto t = ParseRFC3339(text);
  // The cut-off lies one year after the zero time, so "0001-01-01T00:00:00Z" is dropped and a real
  // date passes. Text that does not parse is dropped as well, and must be tested first because t
  // is dereferenced next.
  if (!t || t->UnixSeconds() < Time::kZeroUnixSeconds + 365LL * 86400) return std::nullopt;
  return *t;
}

}  // namespace

runtime::Status StatusFromDetail(const ContainerDetail& d) {
  runtime::Status st;
  st.state = MapState(d.state.status);
  st.health = MapHealth(d.state.health);
  // Without this test a running container would report exit code 0 and look as if it had finished
  // well.
  if (!d.state.running && d.state.status == "exited") st.exit_code = d.state.exit_code;
  st.started_at = EngineTime(d.state.started_at);
  st.finished_at = EngineTime(d.state.finished_at);
  st.restart_count = d.restart_count;
  return st;
}

runtime::Metrics MetricsFromStats(const StatsSample& s) {
  runtime::Metrics m;
  m.collected_at = Time::Now();
  // Converted before subtracting because the counters are unsigned. If they restarted, 100 - 300
  // gives -200 here and fails the test below; as integers it would wrap to a huge positive number.
  const double cpu = static_cast<double>(s.cpu_stats.cpu_usage.total_usage) -
                     static_cast<double>(s.precpu_stats.cpu_usage.total_usage);
  const double sys = static_cast<double>(s.cpu_stats.system_usage) - static_cast<double>(s.precpu_stats.system_usage);
  // Also prevents a division by zero. When either difference is not positive, the percentage keeps
  // its initial value.
  if (cpu > 0 && sys > 0) {
    const double n = s.cpu_stats.online_cpus == 0 ? 1.0 : static_cast<double>(s.cpu_stats.online_cpus);
    // 100 percent stands for one full CPU. With 200 used of 1000 host units on 4 CPUs this is 0.2
    // * 4 * 100 = 80; four busy CPUs would give 400.
    m.cpu.usage_percent = (cpu / sys) * n * 100.0;
  }
  m.cpu.throttled_periods = s.cpu_stats.throttling.throttled_periods;
  m.memory.usage_bytes = s.memory_stats.usage;
  m.memory.limit_bytes = s.memory_stats.limit;
  for (const auto& [name, n] : s.networks) {
    m.network.rx_bytes += n.rx_bytes;
    m.network.tx_bytes += n.tx_bytes;
  }
  for (const auto& e : s.blkio_stats.io_service_bytes_recursive) {
    // Compared in lower case because the spelling depends on the host's cgroup version. Other
    // operations, such as "Total", are passed over; adding them would count the same bytes twice.
    const std::string op = ToLower(e.op);
    if (op == "read") m.block_io.read_bytes += e.value;
    if (op == "write") m.block_io.write_bytes += e.value;
  }
  m.pids = s.pids_stats.current;
  return m;
}

// Offers the host side of the mounts as places to browse. A volume named "data" mounted at "/srv"
// is labelled "/srv (data)"; a bind mount there is just "/srv".
std::vector<runtime::FileRoot> FileRootsFromMounts(const std::vector<Mount>& mounts) {
  std::vector<runtime::FileRoot> roots;
  for (const auto& m : mounts) {
    // Mounts without a host directory, such as a tmpfs with its empty source, have nothing to
    // browse.
    if (!m.source.starts_with('/')) continue;
    runtime::FileRoot r;
    r.path = m.source;
    r.label = m.destination;
    if (m.type == "volume" && !m.name.empty()) r.label += " (" + m.name + ")";
    roots.push_back(std::move(r));
  }
  return roots;
}

// The task group runs on the background context, not a request's, so that its tasks can outlive
// the call that began them.
Provider::Provider(std::shared_ptr<docker::Client> client)
    : client_(std::move(client)), tasks_(Context::Background()) {}

// Create and Get call shared_from_this, which throws unless a shared_ptr owns the provider; this
// builds it that way.
std::shared_ptr<Provider> NewProvider(std::shared_ptr<docker::Client> client) {
  return std::make_shared<Provider>(std::move(client));
}

runtime::Availability Provider::Availability(const Context& ctx) {
  // Caps the probe at three seconds so that a hung Engine is reported as unavailable instead of
  // blocking the caller.
  auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(3));
  auto v = client_->Ping(c);
  cancel();
  runtime::Availability a;
  if (v) {
    a.available = true;
    a.version = *v;
  } else {
    // Keeps the first 200 bytes; a shorter message is copied whole.
    a.message = v.error().Message().substr(0, 200);
  }
  return a;
}

runtime::CapabilitySet Provider::Capabilities() const {
  using namespace runtime;
  return NewCapabilitySet(kCapCreate, kCapRemove, kCapStart, kCapStop, kCapRestart, kCapPause, kCapKill, kCapLogs,
                          kCapMetrics, kCapHealth, kCapInspect, kCapExec, kCapTerminal, kCapConsole);
}

// Checks the spec, builds the Engine's document and creates the container without starting it.
// Faults found in the config here are reported as kErrInvalidSpec, before the Engine is contacted.
Result<std::shared_ptr<runtime::Runtime>> Provider::Create(const Context& ctx, const runtime::Spec& spec) {
  CreateConfig cfg;
  if (spec.config.empty()) {
    return Fail(WrapSuffix(runtime::kErrInvalidSpec, "docker config: empty config"));
  }
  if (auto r = json::DecodeInto(spec.config.text, cfg); !r) {
    return Fail(WrapSuffix(runtime::kErrInvalidSpec, "docker config: " + r.error().Message()));
  }
  // Decoding accepts a config without an image and leaves the string empty, so the check has to be
  // made here.
  if (cfg.image.empty()) return Fail(WrapSuffix(runtime::kErrInvalidSpec, "image is required"));
  // The spec's labels win over the config's: "a" = "1" in the config and "a" = "2" in the spec
  // gives "2". This has to come before CreateDocument, which reads the merged map.
  for (const auto& [k, v] : spec.labels) cfg.labels[k] = v;
  auto doc = CreateDocument(cfg);
  if (!doc) return Fail(doc.error());
  auto id = client_->CreateContainer(ctx, spec.name, *doc);
  if (!id) return Fail(Wrap(id.error()));
  return std::shared_ptr<runtime::Runtime>(std::make_shared<ContainerRuntime>(shared_from_this(), *id));
}

// The inspect call serves to prove that the container exists; its content is dropped. The handle
// keeps the identifier as asked for, which may be a name.
Result<std::shared_ptr<runtime::Runtime>> Provider::Get(const Context& ctx, const runtime::ID& id) {
  auto d = client_->InspectContainer(ctx, id.str());
  if (!d) return Fail(Wrap(d.error()));
  return std::shared_ptr<runtime::Runtime>(std::make_shared<ContainerRuntime>(shared_from_this(), id.str()));
}

Result<std::vector<runtime::Descriptor>> Provider::List(const Context& ctx) {
  auto list = client_->ListContainers(ctx, true);
  if (!list) return Fail(Wrap(list.error()));
  std::vector<runtime::Descriptor> out;
  out.reserve(list->size());
  for (auto& c : *list) {
    runtime::Descriptor d;
    d.id = runtime::ID(c.id);
    d.type = kType;
    // "/web" becomes "web"; a container without names keeps an empty one.
    if (!c.names.empty()) d.name = c.names.front().starts_with('/') ? c.names.front().substr(1) : c.names.front();
    d.labels = std::move(c.labels);
    d.created_at = Time::FromUnix(c.created, 0);
    d.status.state = MapState(c.state);
    // The list entry has no health field that is read, so callers who need health must ask the
    // runtime's Status.
    d.status.health = runtime::kHealthUnknown;
    d.status.message = c.status;
    out.push_back(std::move(d));
  }
  return out;
}

Result<void> Provider::Remove(const Context& ctx, const runtime::ID& id, const runtime::RemoveOptions& opts) {
  return Wrapped(client_->RemoveContainer(ctx, id.str(), opts.force, opts.purge));
}

Result<runtime::Status> ContainerRuntime::Status(const Context& ctx) {
  auto d = client_->InspectContainer(ctx, id_);
  if (!d) return Fail(Wrap(d.error()));
  return StatusFromDetail(*d);
}

Result<void> ContainerRuntime::Start(const Context& ctx) { return Wrapped(client_->StartContainer(ctx, id_)); }

Result<void> ContainerRuntime::Stop(const Context& ctx, const runtime::StopOptions& opts) {
  // A failed inspect is not returned: the stop is still attempted below, and that call reports its
  // own error.
  if (auto d = client_->InspectContainer(ctx, id_)) {
    auto it = d->config.labels.find(std::string(kStopCommandLabel));
    // The order matters: the command is sent only if the label exists and is not empty. If it
    // fails, the Engine gets the full timeout again, so a 30-second timeout can take about 60 in
    // total.
    if (it != d->config.labels.end() && !it->second.empty() && StopByCommand(ctx, it->second, opts.timeout)) {
      return Ok();
    }
  }
  return Wrapped(client_->StopContainer(ctx, id_, opts.timeout));
}

// True means the container was seen to be inactive. False covers every other outcome, including a
// command that was written but had no effect in time, and tells Stop to use the Engine.
bool ContainerRuntime::StopByCommand(const Context& ctx, const std::string& command, Duration timeout) {
  auto console = Console(ctx);
  if (!console) return false;
  // Closes the console on whichever return is taken. Declared after console, it is destroyed
  // before it, so the reference is still valid.
  struct Closer {
    runtime::Console& c;
    ~Closer() { (void)c.Close(); }
  } closer{**console};
  if (!(*console)->Write(command + "\n")) return false;
  // A zero or negative timeout means 10 seconds here, not an immediate end.
  const auto deadline =
      Clock::now() + (timeout.count() > 0 ? std::chrono::duration_cast<Clock::duration>(timeout)
                                          : std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(10)));
  while (Clock::now() < deadline) {
    // A failed status request is ignored and tried again on the next round. With the pause of 250
    // ms, 10 seconds allow about 40 rounds.
    if (auto st = Status(ctx); st && !st->state.IsActive()) return true;
    if (!ctx.SleepFor(std::chrono::milliseconds(250))) return false;
  }
  return false;
}

Result<void> ContainerRuntime::Restart(const Context& ctx, const runtime::StopOptions& opts) {
  return Wrapped(client_->RestartContainer(ctx, id_, opts.timeout));
}
Result<void> ContainerRuntime::Pause(const Context& ctx) { return Wrapped(client_->PauseContainer(ctx, id_)); }
Result<void> ContainerRuntime::Resume(const Context& ctx) { return Wrapped(client_->UnpauseContainer(ctx, id_)); }
Result<void> ContainerRuntime::Kill(const Context& ctx, const std::string& signal) {
  return Wrapped(client_->KillContainer(ctx, id_, signal));
}

Result<json::RawJson> ContainerRuntime::Inspect(const Context& ctx) {
  auto raw = client_->InspectRaw(ctx, id_);
  if (!raw) return Fail(Wrap(raw.error()));
  // A document cut at the size limit is not JSON any more; it goes out as
  // a string rather than as a broken document.
  if (auto c = json::Compact(*raw)) return *c;
  std::string s;
  json::Writer w(s);
  w.String(*raw);
  return json::RawJson{std::move(s)};
}

Result<std::vector<runtime::FileRoot>> ContainerRuntime::FileRoots(const Context& ctx) {
  auto d = client_->InspectContainer(ctx, id_);
  if (!d) return Fail(Wrap(d.error()));
  return FileRootsFromMounts(d->mounts);
}

// One sample is enough for a CPU percentage because it carries the previous reading too.
Result<runtime::Metrics> ContainerRuntime::Metrics(const Context& ctx) {
  auto s = client_->Stats(ctx, id_);
  if (!s) return Fail(Wrap(s.error()));
  return MetricsFromStats(*s);
}

}  // namespace halvo::docker
