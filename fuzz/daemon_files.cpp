// The files a daemon keeps in its directory and the next agent reads back:
// spec.json (what to run) and run.json (which process is the current run),
// and the daemon config of a create request. Whatever is accepted writes
// back to a file that reads the same.
#include "core/json.h"
#include "core/json_text.h"
#include "providers/daemon/run_record.h"
#include "providers/daemon/runtime.h"
#include "providers/daemon/spec.h"
#include "providers/daemon/spec_file.h"
#include "support.h"

using halvo::fuzz::AsText;
namespace hd = halvo::daemon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text = AsText(data + 1, size - 1);
  const auto dir = halvo::fuzz::EmptyDir("daemon");

  switch (data[0] % 3) {
    case 0: {
      halvo::fuzz::WriteFile(dir / hd::kSpecFileName, text);
      auto spec = hd::ReadSpecFile(dir);
      if (!spec) break;
      FUZZ_CHECK(hd::WriteSpecFile(dir, *spec).has_value());
      auto back = hd::ReadSpecFile(dir);
      FUZZ_CHECK(back.has_value());
      // Text that is not UTF-8 is written as U+FFFD, so the first write may
      // change it; from then on the file must read as it was written.
      FUZZ_CHECK(hd::WriteSpecFile(dir, *back).has_value());
      auto again = hd::ReadSpecFile(dir);
      FUZZ_CHECK(again && *again == *back);
      break;
    }
    case 1: {
      halvo::fuzz::WriteFile(dir / hd::kRunFileName, text);
      auto rec = hd::ReadRunRecord(dir);
      if (!rec) break;
      FUZZ_CHECK(rec->has_value());
      const auto first = halvo::json::Encode(**rec);
      FUZZ_CHECK(first.has_value());
      FUZZ_CHECK(hd::WriteRunRecord(dir, **rec).has_value());
      auto back = hd::ReadRunRecord(dir);
      FUZZ_CHECK(back && back->has_value());
      const auto second = halvo::json::Encode(**back);
      FUZZ_CHECK(second && *second == *first);
      break;
    }
    case 2: {
      auto config = halvo::json::Compact(text);
      if (!config) break;
      halvo::runtime::Spec spec;
      spec.name = "fuzz";
      spec.config = std::move(*config);
      if (auto decoded = hd::DecodeConfig(spec)) {
        FUZZ_CHECK(hd::EncodeSpecFile(*decoded).has_value());
      }
      break;
    }
  }
  return 0;
}
