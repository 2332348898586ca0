#include "runtime/types.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/quote.h"
#include "runtime/errors.h"

namespace halvo::runtime {
namespace {

// Checked by hand rather than with a regular expression: the pattern is
// fixed, and this keeps the check free of run-time construction and of
// std::regex's locale handling.
bool MatchesTypePattern(std::string_view t) {
  if (t.size() < 2 || t.size() > 32) return false;
  if (t[0] < 'a' || t[0] > 'z') return false;
  return std::all_of(t.begin() + 1, t.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

struct Transition {
  std::string_view from;
  std::string_view to;
};

// The lifecycle's permitted moves; a constant table, so there is nothing to
// build or guard at run time.
constexpr Transition kTransitions[] = {
    {"created", "starting"}, {"created", "failed"},

    {"starting", "running"}, {"starting", "degraded"}, {"starting", "stopping"}, {"starting", "failed"},

    {"running", "degraded"}, {"running", "paused"},    {"running", "stopping"},  {"running", "stopped"},
    {"running", "failed"},

    {"degraded", "running"}, {"degraded", "paused"},   {"degraded", "stopping"}, {"degraded", "stopped"},
    {"degraded", "failed"},

    {"paused", "running"},   {"paused", "stopping"},   {"paused", "failed"},

    {"stopping", "stopped"}, {"stopping", "failed"},

    {"stopped", "starting"},

    {"failed", "starting"},
};

constexpr std::string_view kStates[] = {"created",  "starting", "running", "degraded", "paused",
                                        "stopping", "stopped",  "failed",  "unknown"};

}  // namespace

Result<void> Type::Validate() const {
  if (MatchesTypePattern(str())) return Ok();
  return Fail(WrapSuffix(kErrInvalidSpec, fmt::format("type {} must match {}", Quote(str()), kTypePattern)));
}

Result<void> ID::Validate() const {
  if (!empty()) return Ok();
  return Fail(WrapSuffix(kErrInvalidSpec, "id must not be empty"));
}

bool State::IsActive() const {
  const std::string& s = str();
  return s == "starting" || s == "running" || s == "degraded" || s == "paused" || s == "stopping";
}

bool State::CanTransitionTo(const State& next) const {
  return std::any_of(std::begin(kTransitions), std::end(kTransitions),
                     [&](const Transition& t) { return t.from == str() && t.to == next.str(); });
}

Result<void> State::Validate() const {
  if (std::find(std::begin(kStates), std::end(kStates), str()) != std::end(kStates)) return Ok();
  return Fail(WrapSuffix(kErrInvalidSpec, fmt::format("unknown state {}", Quote(str()))));
}

}  // namespace halvo::runtime
