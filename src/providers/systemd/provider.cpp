/*
 * Drives systemd by running its command-line tools. Queries about a unit go through ShowUnit,
 * which turns printed properties into a map, while changes go through UnitRuntime::Control, which
 * reports only success or failure. Get checks a name once and returns a UnitRuntime built from it;
 * that handle asks systemctl again for each operation. The version probe is the answer kept
 * between calls.
 */
#include "providers/systemd/provider.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/quote.h"
#include "execx/execx.h"
#include "providers/systemd/journal.h"
#include "runtime/errors.h"

namespace halvo::systemd {
namespace {

const std::string kSystemctl = "systemctl";

// Only for a run that failed: it dereferences the error, so callers test out.err first.
Error RunError(const execx::RunOutput& out) { return *out.err; }

}  // namespace

runtime::Availability Provider::Availability(const Context& ctx) {
  struct stat st {};
  // Checked on every call, outside the cache. systemctl may be installed on a host that systemd
  // did not boot, so its version alone would not prove that units can be managed.
  if (::stat(std::string(kRunDir).c_str(), &st) != 0) {
    return {.available = false, .message = "systemd is not the active init system"};
  }
  return version_.Get([&] {
    execx::ProbeCache<runtime::Availability>::Probed probed;
    auto out = execx::Run(ctx, kSystemctl, {"--version"});
    // When the context has ended, a failure may reflect the caller's time limit rather than
    // systemctl, so that answer is not kept. Other failures are marked reusable like a success.
    probed.reusable = !ctx.Done();
    if (out.err) {
      probed.answer.message = out.err->Message();
      return probed;
    }
    probed.answer.available = true;
    probed.answer.version = VersionFromOutput(out.out);
    return probed;
  });
}

runtime::CapabilitySet Provider::Capabilities() const {
  using namespace runtime;
  // Create and remove are left out, in line with the two methods below that refuse every request.
  return NewCapabilitySet(kCapStart, kCapStop, kCapRestart, kCapReload, kCapKill, kCapLogs, kCapMetrics, kCapHealth,
                          kCapInspect);
}

Result<std::shared_ptr<runtime::Runtime>> Provider::Create(const Context&, const runtime::Spec&) {
  return Fail(WrapSuffix(runtime::kErrNotSupported,
                         "creating systemd units (write the unit file via the file manager, then daemon-reload)"));
}

Result<void> Provider::Remove(const Context&, const runtime::ID&, const runtime::RemoveOptions&) {
  return Fail(WrapSuffix(runtime::kErrNotSupported, "removing systemd units"));
}

Result<std::vector<runtime::Descriptor>> Provider::List(const Context& ctx) {
  // Without "--all" systemctl leaves out inactive units, and stopped services would vanish from
  // the list.
  auto out = execx::Run(ctx, kSystemctl, {"list-units", "--type=service", "--all", "--no-pager", "--output=json"});
  if (out.err) return Fail(Wrap("systemd: list units", RunError(out)));
  auto units = ParseListUnits(out.out);
  if (!units) return Fail(Wrap("systemd: parse list-units", units.error()));
  return units;
}

Result<std::shared_ptr<runtime::Runtime>> Provider::Get(const Context& ctx, const runtime::ID& id) {
  const std::string& unit = id.str();
  // Checked before the name becomes a systemctl argument, so a malformed one is reported as
  // invalid rather than missing and starts no process.
  if (!ValidUnitName(unit)) return Fail(WrapSuffix(runtime::kErrInvalidSpec, "unit name " + Quote(unit)));
  auto props = ShowUnit(ctx, unit, {"LoadState"});
  if (!props) return Fail(props.error());
  // "systemctl show" succeeds even for a unit that does not exist, so the load state has to tell.
  // Other states, "masked" among them, still yield a handle.
  if (auto it = props->find("LoadState"); it != props->end() && it->second == "not-found") {
    return Fail(WrapSuffix(runtime::kErrNotFound, "unit " + unit));
  }
  return std::make_shared<UnitRuntime>(unit);
}

std::shared_ptr<Provider> NewProvider() { return std::make_shared<Provider>(); }

Result<std::map<std::string, std::string>> ShowUnit(const Context& ctx, const std::string& unit,
                                                    const std::vector<std::string>& properties) {
  std::vector<std::string> args = {"show", unit, "--no-pager"};
  // Two names become "--property=ActiveState,SubState". With none the option is dropped and
  // systemctl prints all properties, which Inspect relies on.
  if (!properties.empty()) args.push_back(fmt::format("--property={}", fmt::join(properties, ",")));
  auto out = execx::Run(ctx, kSystemctl, args);
  if (out.err) return Fail(Wrap("systemd: show " + unit, RunError(out)));
  return ParseProperties(out.out);
}

// The verb serves only the error message; args must hold the complete command, verb included.
Result<void> UnitRuntime::Control(const Context& ctx, const std::string& verb, std::vector<std::string> args) {
  auto out = execx::Run(ctx, kSystemctl, args);
  if (out.err) return Fail(Wrap(fmt::format("systemd: {} {}", verb, unit_), RunError(out)));
  return Ok();
}

Result<runtime::Status> UnitRuntime::Status(const Context& ctx) {
  auto props = ShowUnit(ctx, unit_, {"ActiveState", "SubState"});
  if (!props) return Fail(props.error());
  // A property missing from the output becomes an empty string here instead of an error.
  return UnitStatus((*props)["ActiveState"], (*props)["SubState"]);
}

Result<void> UnitRuntime::Start(const Context& ctx) { return Control(ctx, "start", {"start", unit_}); }

// The options are not passed on, so the unit's own stop settings apply.
Result<void> UnitRuntime::Stop(const Context& ctx, const runtime::StopOptions&) {
  return Control(ctx, "stop", {"stop", unit_});
}

Result<void> UnitRuntime::Restart(const Context& ctx, const runtime::StopOptions&) {
  return Control(ctx, "restart", {"restart", unit_});
}

Result<void> UnitRuntime::Reload(const Context& ctx) { return Control(ctx, "reload", {"reload", unit_}); }

Result<void> UnitRuntime::Kill(const Context& ctx, const std::string& signal) {
  // An empty signal means SIGKILL here, whereas systemctl itself would default to SIGTERM.
  return Control(ctx, "kill", {"kill", "--signal=" + (signal.empty() ? std::string("SIGKILL") : signal), unit_});
}

Result<void> UnitRuntime::InvokeAction(const Context& ctx, const std::string& action) {
  if (action == "daemon-reload") {
    // Acts on the manager rather than on this unit, so it skips Control and its error names no
    // unit.
    auto out = execx::Run(ctx, kSystemctl, {"daemon-reload"});
    if (out.err) return Fail(RunError(out));
    return Ok();
  }
  // The action doubles as the systemctl verb, so this list limits what can be run: "poweroff" ends
  // as not supported.
  if (action == "enable" || action == "disable" || action == "mask" || action == "unmask") {
    return Control(ctx, action, {action, unit_});
  }
  return Fail(WrapSuffix(runtime::kErrNotSupported, "systemd action " + Quote(action)));
}

Result<json::RawJson> UnitRuntime::Inspect(const Context& ctx) {
  auto props = ShowUnit(ctx, unit_);
  if (!props) return Fail(props.error());
  return json::EncodeRaw(*props);
}

Result<std::vector<runtime::FileRoot>> UnitRuntime::FileRoots(const Context& ctx) {
  auto props = ShowUnit(ctx, unit_, {"WorkingDirectory"});
  if (!props) return Fail(props.error());
  std::vector<runtime::FileRoot> roots;
  // An empty path means there is no directory to offer; the result is then an empty list, not a
  // failure.
  if (auto dir = WorkingDirectoryRoot((*props)["WorkingDirectory"]); !dir.empty()) {
    roots.push_back(runtime::FileRoot{.path = dir, .label = {}, .protect = {}});
  }
  return roots;
}

Result<runtime::Metrics> UnitRuntime::Metrics(const Context& ctx) {
  // Taken before the query, so the time spent running systemctl does not push the sample's
  // timestamp later.
  const Time now = Time::Now();
  auto props = ShowUnit(ctx, unit_, {"MemoryCurrent", "TasksCurrent"});
  if (!props) return Fail(props.error());
  return MetricsFromProperties(*props, now);
}

Result<std::unique_ptr<runtime::LogStream>> UnitRuntime::Logs(const Context& ctx, const runtime::LogOptions& opts) {
  return OpenJournal(ctx, unit_, opts);
}

}  // namespace halvo::systemd
