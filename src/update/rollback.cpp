#include "update/rollback.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/small_file.h"

namespace halvo::update {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStarted = "started";
constexpr std::size_t kMaxMarker = 4096;

fs::path WithSuffix(const fs::path& exe, std::string_view suffix) {
  fs::path p = exe;
  p += suffix;
  return p;
}

// exe as <exe>.previous, replacing an older one in one rename: a hard link
// costs nothing; a file system without links gets a copy.
Result<void> KeepPrevious(const fs::path& exe) {
  const fs::path previous = PreviousPath(exe);
  const fs::path temp = WithSuffix(exe, fmt::format(".previous.{}", ::getpid()));
  ::unlink(temp.c_str());
  if (::link(exe.c_str(), temp.c_str()) != 0) {
    std::error_code ec;
    fs::copy_file(exe, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      fs::remove(temp, ec);
      return Fail(Error::FromErrno(fmt::format("keep previous build {}", previous.string()), ec.value()));
    }
  }
  if (::rename(temp.c_str(), previous.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(Error::FromErrno(fmt::format("keep previous build {}", previous.string()), err));
  }
  return Ok();
}

}  // namespace

fs::path PreviousPath(const fs::path& exe) { return WithSuffix(exe, ".previous"); }
fs::path PendingPath(const fs::path& exe) { return WithSuffix(exe, ".pending"); }

Result<void> PrepareInstall(const fs::path& exe, std::string_view version) {
  std::error_code ec;
  const bool unconfirmed = fs::exists(PendingPath(exe), ec) && fs::exists(PreviousPath(exe), ec);
  if (!unconfirmed) {
    if (auto r = KeepPrevious(exe); !r) return r;
  }
  // A version with a line break would read as a stamp.
  std::string line(version);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return ReplaceFile(PendingPath(exe), line + "\n", 0644);
}

void AbandonInstall(const fs::path& exe) {
  ::unlink(PendingPath(exe).c_str());
  (void)SyncDirectory(exe.parent_path());
}

Start OnStart(const fs::path& exe) {
  auto marker = ReadSmallFile(PendingPath(exe), kMaxMarker);
  if (!marker) return {};  // none (or unreadable: nothing to go on)
  Start start;
  const std::string& text = *marker;
  const std::size_t nl = text.find('\n');
  start.version = text.substr(0, nl);
  const std::string_view rest = nl == std::string::npos ? "" : std::string_view(text).substr(nl + 1);
  if (rest.starts_with(kStarted)) {
    start.kind = StartKind::kRollBack;
    return start;
  }
  if (auto r = ReplaceFile(PendingPath(exe), fmt::format("{}\n{}\n", start.version, kStarted), 0644); !r) {
    start.kind = StartKind::kRollBack;
    return start;
  }
  start.kind = StartKind::kTrial;
  return start;
}

Result<void> RollBack(const fs::path& exe) {
  const fs::path previous = PreviousPath(exe);
  Result<void> result = Ok();
  if (::rename(previous.c_str(), exe.c_str()) != 0) {
    result = Fail(Wrap("roll back", Error::FromErrno(fmt::format("rename {}", previous.string()), errno)));
  }
  ::unlink(PendingPath(exe).c_str());
  (void)SyncDirectory(exe.parent_path());
  return result;
}

void Confirm(const fs::path& exe) {
  if (::unlink(PendingPath(exe).c_str()) == 0) (void)SyncDirectory(exe.parent_path());
}

}  // namespace halvo::update
