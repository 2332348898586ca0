#include "app/pending_update.h"

#include <cstdio>

#include <fmt/format.h>

#include "update/rollback.h"
#include "update/update.h"

namespace halvo::app {

PendingUpdate SettlePendingUpdate() {
  auto exe = update::OwnExecutable();
  if (!exe) return {};
  const update::Start start = update::OnStart(*exe);
  switch (start.kind) {
    case update::StartKind::kNormal: return {};
    case update::StartKind::kTrial: return {.on_trial = true, .exe = *exe, .version = start.version};
    case update::StartKind::kRollBack: break;
  }
  fmt::print(stderr, "halvo-agent: the update to {} ended before it connected: running the previous build\n",
             start.version);
  if (auto r = update::RollBack(*exe); !r) {
    fmt::print(stderr, "halvo-agent: {}\n", r.error().Message());
    return {};
  }
  const Error err = update::ExecAsStarted(*exe);
  fmt::print(stderr, "halvo-agent: {}\n", err.Message());
  return {};
}

std::unique_ptr<update::TrialWatch> WatchTrial(const PendingUpdate& pending, std::shared_ptr<logger::Logger> log,
                                               std::function<void(const std::filesystem::path&)> restart) {
  if (!pending.on_trial) return nullptr;
  log->Info("agent update on trial", {{"version", pending.version}, {"trial_period", update::kTrialPeriod}});
  return std::make_unique<update::TrialWatch>(
      pending.exe, update::kTrialPeriod,
      [log, restart = std::move(restart), exe = pending.exe, version = pending.version] {
        log->Error("agent update did not come back connected, rolling back", {{"version", version}});
        if (auto r = update::RollBack(exe); !r) {
          log->Error("agent update roll-back failed", {{"version", version}, {"err", r.error()}});
          return;
        }
        restart(exe);
      });
}

}  // namespace halvo::app
