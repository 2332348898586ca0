// What systemctl and journalctl print: the unit listing (JSON), "show"
// properties (Name=value lines), the version line and journal lines
// ("-o json"). Parsed properties are trimmed names without "=", and a
// journal line's entry keeps the text of a line that is not JSON whole.
#include "core/json_text.h"
#include "providers/systemd/journal.h"
#include "providers/systemd/units.h"
#include "support.h"

using halvo::fuzz::AsText;
namespace systemd = halvo::systemd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);

  if (auto units = systemd::ParseListUnits(text)) {
    for (const auto& d : *units) FUZZ_CHECK(!d.status.state.empty());
  }

  const auto props = systemd::ParseProperties(text);
  for (const auto& [name, value] : props) {
    FUZZ_CHECK(name.find('=') == std::string::npos);
    FUZZ_CHECK(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
  }
  (void)systemd::MetricsFromProperties(props, halvo::Time{});
  if (auto it = props.find("WorkingDirectory"); it != props.end()) {
    const std::string root = systemd::WorkingDirectoryRoot(it->second);
    FUZZ_CHECK(root.empty() || root.starts_with('/'));
  }
  (void)systemd::VersionFromOutput(text);
  (void)systemd::ValidUnitName(text);

  const auto entry = systemd::JournalEntry(text);
  auto members = halvo::json::ObjectMembers(text);
  if (!members) FUZZ_CHECK(entry.line.data == text);
  return 0;
}
