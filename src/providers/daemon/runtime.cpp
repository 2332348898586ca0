#include "providers/daemon/runtime.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>

#include "host/process_stat.h"
#include "providers/daemon/console.h"
#include "providers/daemon/log_file.h"
#include "providers/daemon/provider.h"
#include "providers/daemon/spec_file.h"
#include "runtime/errors.h"

namespace halvo::daemon {
namespace {

struct inspectDoc {
  Spec spec;
  std::int64_t pid = 0;
  std::string working_dir;
  runtime::Status status;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("spec", self.spec);
    v("pid", self.pid, json::omitempty);
    v("workingDir", self.working_dir);
    v("status", self.status);
  }
};

}  // namespace

Result<Spec> decodeConfig(const runtime::Spec& spec) {
  auto decoded = json::Decode<Spec>(spec.config.text);
  if (!decoded) {
    return Fail(WrapSuffix(runtime::ErrInvalidSpec, "daemon config: " + decoded.error().Message()));
  }
  decoded->name = spec.name;
  return std::move(*decoded);
}

runtime::ID daemonRuntime::ID() const { return runtime::ID(proc_->snapshotSpec().name); }

runtime::Type daemonRuntime::Type() const { return kType; }

Result<void> daemonRuntime::Start(const Context&) { return proc_->start(); }

Result<void> daemonRuntime::Stop(const Context&, const runtime::StopOptions& opts) {
  proc_->stop(true, opts.timeout);
  return Ok();
}

Result<void> daemonRuntime::Restart(const Context&, const runtime::StopOptions& opts) {
  proc_->stop(true, opts.timeout);
  return proc_->start();
}

Result<runtime::Status> daemonRuntime::Status(const Context&) { return proc_->snapshotStatus(); }

Result<std::unique_ptr<runtime::Console>> daemonRuntime::Console(const Context& ctx) {
  if (!proc_->state().IsActive()) {
    return Fail(WrapSuffix(runtime::ErrInvalidTransition, "daemon is not running"));
  }
  return std::unique_ptr<runtime::Console>(std::make_unique<daemonConsole>(proc_, ctx));
}

Result<std::vector<runtime::FileRoot>> daemonRuntime::FileRoots(const Context&) {
  const std::string dir = proc_->workingDir();
  if (dir.empty()) return std::vector<runtime::FileRoot>{};
  runtime::FileRoot root;
  root.path = dir;
  if (std::filesystem::path(dir) == proc_->dir()) {
    root.protect = {std::string(kSpecFileName), std::string(kLogFileName)};
  }
  return std::vector<runtime::FileRoot>{std::move(root)};
}

Result<json::RawJson> daemonRuntime::Inspect(const Context&) {
  inspectDoc doc;
  auto [spec, pid] = proc_->snapshotSpecAndPID();
  doc.spec = std::move(spec);
  doc.pid = pid;
  doc.working_dir = proc_->workingDir();
  doc.status = proc_->snapshotStatus();
  return json::EncodeRaw(doc);
}

Result<void> daemonRuntime::Kill(const Context&, const std::string&) {
  proc_->stop(false, Duration::zero());
  return Ok();
}

Result<std::unique_ptr<runtime::LogStream>> daemonRuntime::Logs(const Context&, const runtime::LogOptions& opts) {
  return proc_->buf().stream(opts);
}

Result<runtime::Metrics> daemonRuntime::Metrics(const Context&) {
  runtime::Metrics m;
  m.collected_at = Time::Now();
  const pid_t pid = proc_->currentPID();
  if (pid == 0) return m;
  const auto& roots = host::HostStats::Default().Roots();
  auto st = host::ReadProcess(roots, pid);
  if (!st) return Fail(Wrap(fmt::format("daemon: process {}", pid), st.error()));
  if (st->age_seconds > 0) m.cpu.usage_percent = st->cpu_seconds / st->age_seconds * 100;
  m.memory.usage_bytes = st->rss_bytes;
  auto children = host::CountChildren(roots, pid);
  m.pids = 1 + (children ? *children : 0);
  return m;
}

Result<void> daemonRuntime::Update(const Context&, const runtime::Spec& rspec) {
  auto spec = decodeConfig(rspec);
  if (!spec) return Fail(spec.error());
  spec->name = proc_->snapshotSpec().name;
  spec->normalize();
  if (auto r = spec->Validate(); !r) return Fail(r.error());
  if (auto r = writeSpecFile(proc_->dir(), *spec); !r) return Fail(r.error());
  if (proc_->replaceSpec(*spec)) {
    proc_->stop(true, Duration::zero());
    return proc_->start();
  }
  return Ok();
}

}  // namespace halvo::daemon
