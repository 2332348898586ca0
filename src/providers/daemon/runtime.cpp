#include "providers/daemon/runtime.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>

#include "host/process_stat.h"
#include "providers/daemon/console.h"
#include "providers/daemon/log_file.h"
#include "providers/daemon/provider.h"
#include "providers/daemon/run_record.h"
#include "providers/daemon/spec_file.h"
#include "runtime/errors.h"

namespace halvo::daemon {
namespace {

struct InspectDoc {
  Spec spec;
  std::int64_t pid = 0;
  std::string working_dir;
  runtime::Status status;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("spec", self.spec);
    // A pid of 0 is left out of the document.
    v("pid", self.pid, json::kOmitempty);
    v("workingDir", self.working_dir);
    v("status", self.status);
  }
};

}  // namespace

Result<Spec> DecodeConfig(const runtime::Spec& spec) {
  auto decoded = json::Decode<Spec>(spec.config.text);
  if (!decoded) {
    return Fail(WrapSuffix(runtime::kErrInvalidSpec, "daemon config: " + decoded.error().Message()));
  }
  // The runtime spec's name replaces whatever name the config carries, so the two cannot disagree.
  decoded->name = spec.name;
  return std::move(*decoded);
}

runtime::ID DaemonRuntime::ID() const { return runtime::ID(proc_->SnapshotSpec().name); }

runtime::Type DaemonRuntime::Type() const { return kType; }

Result<void> DaemonRuntime::Start(const Context&) { return proc_->Start(); }

Result<void> DaemonRuntime::Stop(const Context&, const runtime::StopOptions& opts) {
  proc_->Stop(true, opts.timeout);
  return Ok();
}

Result<void> DaemonRuntime::Restart(const Context&, const runtime::StopOptions& opts) {
  // Stop returns only when the process is gone, so the start that follows does not meet the old
  // run.
  proc_->Stop(true, opts.timeout);
  return proc_->Start();
}

Result<runtime::Status> DaemonRuntime::Status(const Context&) { return proc_->SnapshotStatus(); }

Result<std::unique_ptr<runtime::Console>> DaemonRuntime::Console(const Context& ctx) {
  // This is checked only when the console is opened; the daemon may still end at any moment
  // afterwards.
  if (!proc_->State().IsActive()) {
    return Fail(WrapSuffix(runtime::kErrInvalidTransition, "daemon is not running"));
  }
  return std::unique_ptr<runtime::Console>(std::make_unique<DaemonConsole>(proc_, ctx));
}

Result<std::vector<runtime::FileRoot>> DaemonRuntime::FileRoots(const Context&) {
  const std::string dir = proc_->WorkingDir();
  if (dir.empty()) return std::vector<runtime::FileRoot>{};
  runtime::FileRoot root;
  root.path = dir;
  if (std::filesystem::path(dir) == proc_->Dir()) {
    // run.json decides which process a restarted agent takes for the
    // daemon and signals: nobody else may write it. daemon.log.1 is the
    // rotation's: something else made there would stop it.
    root.protect = {std::string(kSpecFileName), std::string(kLogFileName), std::string(kRunFileName),
                    std::string(kRotatedLogFileName)};
  }
  return std::vector<runtime::FileRoot>{std::move(root)};
}

Result<json::RawJson> DaemonRuntime::Inspect(const Context&) {
  InspectDoc doc;
  // Spec and pid come from one call, so they belong together. The working directory and the status
  // are read afterwards and may already reflect a later moment.
  auto [spec, pid] = proc_->SnapshotSpecAndPid();
  doc.spec = std::move(spec);
  doc.pid = pid;
  doc.working_dir = proc_->WorkingDir();
  doc.status = proc_->SnapshotStatus();
  return json::EncodeRaw(doc);
}

Result<void> DaemonRuntime::Kill(const Context&, const std::string&) {
  proc_->Stop(false, Duration::zero());
  return Ok();
}

Result<std::unique_ptr<runtime::LogStream>> DaemonRuntime::Logs(const Context&, const runtime::LogOptions& opts) {
  return proc_->Buf().Stream(opts);
}

Result<runtime::Metrics> DaemonRuntime::Metrics(const Context&) {
  runtime::Metrics m;
  m.collected_at = Time::Now();
  const pid_t pid = proc_->CurrentPid();
  // A daemon without a process is no error: the result then carries only the time of collection.
  if (pid == 0) return m;
  const auto& roots = host::HostStats::Default().Roots();
  auto st = host::ReadProcess(roots, pid);
  if (!st) return Fail(Wrap(fmt::format("daemon: process {}", pid), st.error()));
  // This is the average over the life of the process, not its present load: 30 CPU seconds in 120
  // seconds give 25, and 240 give 200, since several cores can add up. The check avoids a division
  // by zero for a process that has just started.
  if (st->age_seconds > 0) m.cpu.usage_percent = st->cpu_seconds / st->age_seconds * 100;
  m.memory.usage_bytes = st->rss_bytes;
  auto children = host::CountChildren(roots, pid);
  // The 1 is the daemon's own process; if its children cannot be counted, the result stays at 1
  // instead of failing.
  m.pids = 1 + (children ? *children : 0);
  return m;
}

Result<void> DaemonRuntime::Update(const Context&, const runtime::Spec& rspec) {
  auto spec = DecodeConfig(rspec);
  if (!spec) return Fail(spec.error());
  // The name is put back before validation and writing, because the daemon's directory and its
  // table entry are tied to it.
  spec->name = proc_->SnapshotSpec().name;
  spec->Normalize();
  if (auto r = spec->Validate(); !r) return Fail(r.error());
  // The file is written before the supervisor changes, so a failed write leaves the daemon running
  // under its old spec.
  if (auto r = WriteSpecFile(proc_->Dir(), *spec); !r) return Fail(r.error());
  // True means the daemon was active and must be restarted to take up the new spec; otherwise the
  // spec waits for the next start. The zero timeout leaves the waiting time to the spec.
  if (proc_->ReplaceSpec(*spec)) {
    proc_->Stop(true, Duration::zero());
    return proc_->Start();
  }
  return Ok();
}

}  // namespace halvo::daemon
