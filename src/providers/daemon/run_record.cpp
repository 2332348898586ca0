#include "providers/daemon/run_record.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/small_file.h"

namespace halvo::daemon {
namespace {

constexpr mode_t kRunMode = 0640;
constexpr std::size_t kMaxRunFile = 4096;

}  // namespace

Result<void> WriteRunRecord(const std::filesystem::path& dir, const RunRecord& rec) {
  auto text = json::Encode(rec);
  if (!text) return Fail(Wrap("daemon: write run record", text.error()));
  if (auto r = ReplaceFile(dir / kRunFileName, *text, kRunMode); !r) {
    return Fail(Wrap("daemon: write run record", r.error()));
  }
  return Ok();
}

Result<std::optional<RunRecord>> ReadRunRecord(const std::filesystem::path& dir) {
  auto text = ReadSmallFile(dir / kRunFileName, kMaxRunFile);
  if (!text) {
    if (IsErrno(text.error(), ENOENT)) return std::optional<RunRecord>();
    return Fail(text.error());
  }
  // ReadSmallFile returns up to 4097 bytes here: 4096 is still accepted, 4097 means the file is
  // too large.
  if (text->size() > kMaxRunFile) return Fail(Error("run record larger than 4096 bytes"));
  auto rec = json::Decode<RunRecord>(*text);
  if (!rec) return Fail(rec.error());
  return std::optional<RunRecord>(std::move(*rec));
}

void ClearRunRecord(const std::filesystem::path& dir, pid_t pid) {
  if (pid != 0) {
    auto rec = ReadRunRecord(dir);
    // Only a record that decodes and names another process is kept; one that cannot be read is
    // deleted as well.
    if (rec && *rec && (*rec)->pid != pid) return;
  }
  (void)::unlink((dir / kRunFileName).c_str());
}

}  // namespace halvo::daemon
