// Reading systemctl's answers: unit names, the unit listing and the
// property map of "systemctl show".
//
// Pure functions of text; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "runtime/records.h"
#include "runtime/types.h"

namespace halvo::systemd {

inline const runtime::Type kType{"systemd"};

// Letters, digits and ":._\@-", then ".service", ".timer", ".socket",
// ".mount" or ".target"; never a leading "-" (systemctl would take the name
// for an option).
bool ValidUnitName(std::string_view name);

// One element of "systemctl list-units --output=json".
struct ListedUnit {
  std::string unit;
  std::string load;
  std::string active;
  std::string sub;
  std::string description;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("unit", self.unit);
    v("load", self.load);
    v("active", self.active);
    v("sub", self.sub);
    v("description", self.description);
  }
};

// The runtime state of systemd's ActiveState word.
runtime::State MapActiveState(std::string_view active);
// State from `active`, health unknown, message "<active> (<sub>)".
runtime::Status UnitStatus(std::string_view active, std::string_view sub);
// Descriptors of the listing's JSON array, in its order. Fails with the
// decoder's error.
Result<std::vector<runtime::Descriptor>> ParseListUnits(std::string_view json_text);

// "Name=value" lines, white space trimmed, lines without "=" skipped, a
// later name replacing an earlier one.
std::map<std::string, std::string> ParseProperties(std::string_view text);

// The version in "systemctl --version" output: its second word, or empty.
std::string VersionFromOutput(std::string_view out);

// The directory of a WorkingDirectory value: one leading "-" or "!" (the
// mark of a directory that may be missing) dropped, kept only when
// absolute; empty otherwise.
std::string WorkingDirectoryRoot(std::string_view value);

// Metrics from the MemoryCurrent and TasksCurrent properties; values that
// are not unsigned decimals ("[not set]") count as 0.
runtime::Metrics MetricsFromProperties(const std::map<std::string, std::string>& props, Time collected_at);

}  // namespace halvo::systemd
