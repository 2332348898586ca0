/*
 * Turns the text systemctl prints into runtime records, and checks unit names. A listing passes
 * from JSON through UnitStatus, which relies on MapActiveState, into descriptors. Property text
 * becomes a map first, from which the metrics are then read by name. Nothing is kept between
 * calls, and odd input mostly yields a neutral value (0, empty, unknown) instead of an error; only
 * the listing can fail.
 */
#include "providers/systemd/units.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "core/json.h"
#include "core/strings.h"

namespace halvo::systemd {
namespace {

constexpr std::array<std::string_view, 5> kSuffixes = {".service", ".timer", ".socket", ".mount", ".target"};

bool UnitChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '.' ||
         c == '_' || c == '\\' || c == '@' || c == '-';
}

// A number counts only when the whole value is one: "12abc" parses as 12 but stops before the end,
// so it gives 0, as do a missing property and a number too large for 64 bits.
std::uint64_t UnsignedOrZero(const std::map<std::string, std::string>& props, const std::string& name) {
  auto it = props.find(name);
  if (it == props.end()) return 0;
  const std::string& s = it->second;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace

bool ValidUnitName(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  for (auto suffix : kSuffixes) {
    // The length test refuses a bare ".service", so the stem has at least one character. No suffix
    // in the table ends with another, so the first match settles the answer: "a/b.service" fails
    // at the slash.
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    const auto stem = name.substr(0, name.size() - suffix.size());
    for (char c : stem) {
      if (!UnitChar(c)) return false;
    }
    return true;
  }
  return false;
}

runtime::State MapActiveState(std::string_view active) {
  // A reloading unit is still up, so it counts as running. Words not listed here map to unknown.
  if (active == "active" || active == "reloading") return runtime::kStateRunning;
  if (active == "inactive") return runtime::kStateStopped;
  if (active == "failed") return runtime::kStateFailed;
  if (active == "activating") return runtime::kStateStarting;
  if (active == "deactivating") return runtime::kStateStopping;
  return runtime::kStateUnknown;
}

runtime::Status UnitStatus(std::string_view active, std::string_view sub) {
  runtime::Status st;
  st.state = MapActiveState(active);
  st.health = runtime::kHealthUnknown;
  st.message = std::string(active) + " (" + std::string(sub) + ")";
  return st;
}

Result<std::vector<runtime::Descriptor>> ParseListUnits(std::string_view json_text) {
  auto units = json::Decode<std::vector<ListedUnit>>(json_text);
  if (!units) return Fail(units.error());
  std::vector<runtime::Descriptor> out;
  out.reserve(units->size());
  for (const auto& u : *units) {
    runtime::Descriptor d;
    d.id = runtime::ID(u.unit);
    d.type = kType;
    d.name = u.unit;
    // The load state is kept only as a label; it does not influence the status.
    d.labels = {{"description", u.description}, {"load", u.load}};
    d.status = UnitStatus(u.active, u.sub);
    out.push_back(std::move(d));
  }
  return out;
}

std::map<std::string, std::string> ParseProperties(std::string_view text) {
  std::map<std::string, std::string> props;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = TrimSpace(text.substr(0, nl));
    // The last line may lack a newline. Without this test npos + 1 would wrap to 0 and the loop
    // would read the same text forever.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Only the first "=" splits, so "Environment=A=1" gives the name "Environment" and the value
    // "A=1".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return props;
}

std::string VersionFromOutput(std::string_view out) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  int word = 0;
  while (true) {
    const auto start = out.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return {};
    out.remove_prefix(start);
    // A word that reaches the end of the text has no space after it; min turns that npos into the
    // remaining length, which remove_prefix needs.
    const auto end = std::min(out.find_first_of(kSpace), out.size());
    if (++word == 2) return std::string(out.substr(0, end));
    out.remove_prefix(end);
  }
}

std::string WorkingDirectoryRoot(std::string_view value) {
  // The unit file marks a directory that may be missing with "-"; systemctl
  // show prints that mark as "!".
  if (value.starts_with('-') || value.starts_with('!')) value.remove_prefix(1);
  // "-/srv/app" has become "/srv/app" by now and is kept, while "~" or a relative path gives
  // empty.
  if (value.empty() || value.front() != '/') return {};
  return std::string(value);
}

runtime::Metrics MetricsFromProperties(const std::map<std::string, std::string>& props, Time collected_at) {
  runtime::Metrics m;
  m.collected_at = collected_at;
  m.memory.usage_bytes = UnsignedOrZero(props, "MemoryCurrent");
  m.pids = UnsignedOrZero(props, "TasksCurrent");
  return m;
}

}  // namespace halvo::systemd
