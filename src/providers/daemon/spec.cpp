/*
 * Holds the rules for a daemon's spec: the defaults that fill its gaps, the values that are
 * refused, the conversion of seconds to durations and the layout of the stored file. Validate
 * expects a spec that Normalize has gone through, as it sets upper limits on the delays but no
 * lower ones. The duration getters clamp for themselves, so they also work on a spec that was
 * never validated.
 */
#include "providers/daemon/spec.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "core/quote.h"
#include "runtime/errors.h"

namespace halvo::daemon {
namespace {

// Names are matched exactly, so "TERM" or "sigterm" is unknown. A signal missing from this table
// cannot be used as a stop signal.
constexpr std::array<std::pair<std::string_view, int>, 7> kSignals{{
    {"SIGHUP", 1},
    {"SIGINT", 2},
    {"SIGQUIT", 3},
    {"SIGKILL", 9},
    {"SIGUSR1", 10},
    {"SIGUSR2", 12},
    {"SIGTERM", 15},
}};

constexpr std::int64_t kMaxDelaySecs = 3600;
constexpr std::size_t kMaxStopCommand = 512;
constexpr std::size_t kMaxNameLength = 64;

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes above 127
// are refused.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$ without a regex engine. The name becomes
// a directory name, so a slash, a leading dot or a leading hyphen must never
// pass.
bool ValidName(std::string_view name) {
  // The empty check must come first, since front() needs at least one character. The test of the
  // first character alone already refuses "." and "..".
  if (name.empty() || name.size() > kMaxNameLength || !IsAlnum(name.front())) return false;
  for (char c : name) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Nothing bounds the stop timeout, and stored specs are not validated, so
// a count past what nanoseconds can hold is clamped (to about a century)
// rather than wrapped into the past.
Duration SecondsToDuration(std::int64_t secs) {
  constexpr std::int64_t kMaxSecs = std::int64_t{100} * 365 * 24 * 3600;
  // The limit is 3,153,600,000 seconds, about 3.15e18 nanoseconds, which fits the 9.22e18 a signed
  // 64-bit count can hold. Negative counts become 0.
  return std::chrono::seconds(std::clamp<std::int64_t>(secs, 0, kMaxSecs));
}

Error Invalid(std::string_view detail) { return WrapSuffix(runtime::kErrInvalidSpec, detail); }

// Re-indents compact JSON text (strings are copied untouched): a line per
// member or element, two spaces per level, "key": value, and empty objects
// and arrays kept as {} and [].
std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  // Uses depth as it is at the moment of the call, so each caller must change depth first.
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    switch (c) {
      case '"': {
        // Finds the closing quote. A backslash skips the character after it, so an escaped quote
        // does not end the string, and braces, commas and colons inside strings never reach the
        // switch.
        std::size_t j = i + 1;
        while (j < compact.size() && compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
        out.append(compact.substr(i, j + 1 - i));
        // Leaves i on the closing quote; the loop's own step then moves past it.
        i = j;
        break;
      }
      case '{':
      case '[': {
        out.push_back(c);
        char close = c == '{' ? '}' : ']';
        // An empty pair is written at once and its closing character skipped, so depth stays
        // unchanged and the closing case below never sees it.
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out.push_back(close);
          ++i;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        // Lowered before the line break, so the closing character lines up with the line that
        // opened it: in {"a":[1]} the 1 is indented by four spaces, the ] by two and the } by
        // none.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':': out.append(": "); break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Zero and negative numbers count as unset, so a stop timeout of 0 becomes 10 seconds and cannot
// mean "do not wait". Running this twice changes nothing more.
void Spec::Normalize() {
  if (restart_policy.empty()) restart_policy = kPolicyOnFailure;
  if (restart_delay_secs < 1) restart_delay_secs = 1;
  if (max_restart_delay_secs < 1) max_restart_delay_secs = 60;
  if (stop_timeout_secs < 1) stop_timeout_secs = 10;
  if (stop_signal.empty()) stop_signal = "SIGTERM";
}

Result<void> Spec::Validate() const {
  if (!ValidName(name)) return Fail(Invalid("daemon name must be 1-64 chars (letters, digits, . _ -)"));
  // An empty list is tested first because front() on it would be undefined.
  if (cmd.empty() || cmd.front().empty()) return Fail(Invalid("cmd is required"));
  if (restart_policy != kPolicyNever && restart_policy != kPolicyOnFailure && restart_policy != kPolicyAlways) {
    return Fail(Invalid("restart policy must be never, on-failure or always"));
  }
  // Exactly 3600 seconds still passes; 3601 is refused.
  if (restart_delay_secs > kMaxDelaySecs || max_restart_delay_secs > kMaxDelaySecs) {
    return Fail(Invalid("restart delays must be at most 1h"));
  }
  if (!ValidStopSignal(stop_signal)) return Fail(Invalid(fmt::format("unknown stop signal {}", Quote(stop_signal))));
  if (stop_command.find_first_of("\r\n") != std::string::npos) {
    return Fail(Invalid("stop command must be a single line"));
  }
  if (stop_command.size() > kMaxStopCommand) return Fail(Invalid("stop command is too long"));
  return Ok();
}

Duration Spec::RestartDelay() const { return SecondsToDuration(restart_delay_secs); }
Duration Spec::MaxRestartDelay() const { return SecondsToDuration(max_restart_delay_secs); }
Duration Spec::StopTimeout() const { return SecondsToDuration(stop_timeout_secs); }

std::optional<int> SignalNumber(std::string_view name) {
  for (const auto& [n, num] : kSignals) {
    if (n == name) return num;
  }
  return std::nullopt;
}

// An empty name is accepted because Normalize turns it into SIGTERM.
bool ValidStopSignal(std::string_view name) { return name.empty() || SignalNumber(name).has_value(); }

// Indent expects the compact form that the encoder gives: it adds its own spaces and recognizes an
// empty object or array only when the two brackets touch.
Result<std::string> EncodeSpecFile(const Spec& spec) {
  auto compact = json::Encode(spec);
  if (!compact) return Fail(compact.error());
  return Indent(*compact);
}

}  // namespace halvo::daemon
