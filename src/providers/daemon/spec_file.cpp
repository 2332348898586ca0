/*
 * Converts a daemon's spec to its stored JSON and back; reading neither normalises nor validates,
 * so the caller gets the values just as they were decoded.
 */
#include "providers/daemon/spec_file.h"

#include "platform/atomic_file.h"
#include "platform/small_file.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace halvo::daemon {
namespace {

constexpr mode_t kSpecMode = 0640;
// A spec is a few hundred bytes; anything this large is not one of ours.
constexpr std::size_t kMaxSpecFile = 1 << 20;

Error WriteError(const Error& cause) { return Wrap("daemon: write spec", cause); }

}  // namespace

Result<void> WriteSpecFile(const std::filesystem::path& dir, const Spec& spec) {
  auto text = EncodeSpecFile(spec);
  // Encoding comes first, so a spec that cannot be encoded leaves the old file untouched.
  if (!text) return Fail(WriteError(text.error()));
  if (auto r = ReplaceFile(dir / kSpecFileName, *text, kSpecMode); !r) return Fail(WriteError(r.error()));
  return Ok();
}

std::expected<Spec, SpecFileError> ReadSpecFile(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kSpecFileName;
  auto text = ReadSmallFile(path, kMaxSpecFile);
  // Covers every read failure, not only a missing file; the error tells which.
  if (!text) return std::unexpected(SpecFileError{false, text.error()});
  // Exactly 1048576 bytes still pass; one more counts as a bad spec, not a failed read.
  if (text->size() > kMaxSpecFile) {
    return std::unexpected(
        SpecFileError{true, Error(fmt::format("{}: larger than {} bytes", path.string(), kMaxSpecFile))});
  }
  auto spec = json::Decode<Spec>(*text);
  if (!spec) return std::unexpected(SpecFileError{true, spec.error()});
  return std::move(*spec);
}

}  // namespace halvo::daemon
