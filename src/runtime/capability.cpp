/*
 * Turns capability bits into names; both lookups scan one table, so a bit without a row prints as
 * hex alone and is left out of a set's list.
 */
#include "runtime/capability.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace halvo::runtime {
namespace {

struct Named {
  Capability cap;
  std::string_view name;
};

constexpr Named kNames[] = {
    {kCapCreate, "create"},   {kCapRemove, "remove"},   {kCapStart, "start"},     {kCapStop, "stop"},
    {kCapRestart, "restart"}, {kCapReload, "reload"},   {kCapPause, "pause"},     {kCapKill, "kill"},
    {kCapLogs, "logs"},       {kCapMetrics, "metrics"}, {kCapExec, "exec"},       {kCapTerminal, "terminal"},
    {kCapFiles, "files"},     {kCapHealth, "health"},   {kCapInspect, "inspect"}, {kCapUpdate, "update"},
    {kCapConsole, "console"},
};

}  // namespace

std::string Capability::String() const {
  for (const Named& n : kNames) {
    // Equality compares the whole value, so 3 (two bits) matches no row and falls through to hex.
    if (n.cap == *this) return std::string(n.name);
  }
  // The # adds the 0x prefix: 131072, which has no row, gives "capability(0x20000)".
  return fmt::format("capability({:#x})", bit_);
}

std::vector<std::string> CapabilitySet::Strings() const {
  std::vector<std::string> out;
  for (const Named& n : kNames) {
    if (Has(n.cap)) out.emplace_back(n.name);
  }
  // The control plane sees names, so order them by name, not by bit.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace halvo::runtime
