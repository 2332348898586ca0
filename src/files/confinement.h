// Confinement of file paths to the roots granted with a request.
//
// The control plane may grant a request or stream a list of directories;
// whoever serves the request puts them in its context (WithGrantedRoots)
// before calling a file operation. Every path a file
// operation touches passes CleanAbs (only read) or CleanAbsWrite (created,
// changed, moved or removed) first. Without roots a path is only cleaned;
// with roots it is resolved (symbolic links followed) and must lie within a
// root, and writes must not touch a root itself or a protected entry.
//
// A refused path fails with kErrRefused and one of the kMsg texts below.
//
// The check works on path text; the operations then act through directory
// descriptors opened without following links (see place.h), so that a link
// swapped in after the check cannot take them outside the root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace halvo::files {

inline constexpr std::string_view kMsgNotAbsolute = "path must be absolute";
inline constexpr std::string_view kMsgOutside = "path is outside the directories this access covers";
inline constexpr std::string_view kMsgRoot = "this directory is the root of your access and cannot be changed";
inline constexpr std::string_view kMsgProtected = "this file belongs to Halvo and cannot be changed here";

// Whether path is usable as an absolute path name: it starts with "/" and
// holds no NUL, which every system call would take for the end of the name
// (so "/srv/evil\0.txt" would act on "/srv/evil").
bool IsAbsolutePathText(std::string_view path);

// The real path of the longest leading part of path that exists (every
// symbolic link in it resolved), followed unchanged by the elements that do
// not exist yet. A link whose target is missing counts as missing. Fails
// when resolution fails for any reason other than a missing element
// ("realpath <prefix>: <reason>").
Result<std::string> ResolvePath(std::string_view path);

// A path that passed a check: what the operation must use from now on.
// A directory the control plane granted, as it was granted: not yet
// cleaned or resolved.
struct GrantedRoot {
  std::string path;
  // Names relative to path that must not be changed.
  std::vector<std::string> protect;
};

// ctx itself when roots is empty (unconfined), else a child that confines
// every file operation run under it to roots.
Context WithGrantedRoots(const Context& ctx, std::vector<GrantedRoot> roots);

struct CheckedPath {
  // Cleaned; resolved when confined.
  std::string path;
  // The real path of the first root containing path; "/" when unconfined.
  std::string root;
  // Whether a confinement applied. Confined operations never follow a link
  // met while acting on path: the check already followed those it allows.
  bool confined = false;
};

struct ResolvedRoot {
  std::string real;
  std::vector<std::string> protect;
};

// The usable roots of one request, in the order granted.
class Confinement {
 public:
  // The confinement carried by ctx, or nothing when the request is not
  // confined. Roots that are relative, cannot be resolved or are not
  // directories are left out; an empty confinement refuses every path.
  static std::optional<Confinement> FromContext(const Context& ctx);
  explicit Confinement(std::vector<ResolvedRoot> roots) : roots_(std::move(roots)) {}

  // The read check: the resolved path, within the first root containing it.
  Result<CheckedPath> Resolve(std::string_view path) const;
  // The write check: as resolve, then refuses the containing root itself
  // and paths its protection entries cover (only the first containing root
  // counts).
  Result<CheckedPath> ResolveWrite(std::string_view path) const;

  const std::vector<ResolvedRoot>& Roots() const { return roots_; }

 private:
  Result<std::pair<std::string, const ResolvedRoot*>> Locate(std::string_view path) const;
  std::vector<ResolvedRoot> roots_;
};

// The entry points of every file operation: the path text, as the control
// plane writes it (name_text.h: bytes that are not UTF-8 escaped), turned
// into the bytes it names and checked for reading (CleanAbs) or writing
// (CleanAbsWrite) against ctx's confinement. Relative or empty paths, and
// paths holding a NUL that is not such an escape (or an escaped NUL),
// always fail with "path must be absolute". Granted roots are path texts
// too.
Result<CheckedPath> CleanAbs(const Context& ctx, std::string_view path);
Result<CheckedPath> CleanAbsWrite(const Context& ctx, std::string_view path);

}  // namespace halvo::files
