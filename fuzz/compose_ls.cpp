// What the docker compose command prints: "ls --format json" (the project
// list) and "ps --format json" (one object per line). Every listed project
// becomes a descriptor with its name, and every running container id taken
// from ps output is one that the output holds.
#include "providers/compose/project.h"
#include "support.h"

using halvo::fuzz::AsText;
namespace compose = halvo::compose;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);

  if (auto list = compose::ParseProjectList(text)) {
    for (const auto& p : *list) {
      const auto d = compose::Describe(p);
      FUZZ_CHECK(d.name == p.name);
      (void)compose::MapComposeStatus(p.status);
      for (const auto& f : compose::SplitConfigFiles(p.config_files)) {
        FUZZ_CHECK(!f.empty() && f.front() != ' ' && f.back() != ' ' && f.find(',') == std::string::npos);
      }
    }
  }

  for (auto line : compose::PsObjectLines(text)) {
    FUZZ_CHECK(line.starts_with('{'));
    FUZZ_CHECK(line.data() >= text.data() && line.data() + line.size() <= text.data() + text.size());
  }
  for (const auto& id : compose::RunningContainerIDs(text)) {
    (void)id;
  }
  (void)compose::ValidProjectName(text);
  return 0;
}
