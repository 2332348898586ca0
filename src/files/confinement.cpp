#include "files/confinement.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "files/fs_error.h"
#include "files/name_text.h"
#include "files/path.h"

namespace halvo::files {
namespace {

// The roots carried in a context, as granted.
struct GrantedRoots {
  std::vector<GrantedRoot> roots;
};

}  // namespace

bool IsAbsolutePathText(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

Context WithGrantedRoots(const Context& ctx, std::vector<GrantedRoot> roots) {
  if (roots.empty()) return ctx;
  return WithValue(ctx, GrantedRoots{std::move(roots)});
}

Result<std::string> ResolvePath(std::string_view path) {
  std::string prefix = CleanPath(path);
  std::string rest;
  // Each round moves the last element of a missing prefix to rest: with only /srv present,
  // "/srv/a/b" splits into "/srv/a" and "b", then "/srv" and "a/b", and comes back joined.
  for (;;) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(prefix.c_str(), nullptr), &std::free);
    if (real) return rest.empty() ? std::string(real.get()) : JoinPath(real.get(), rest);
    // Saved before the string work below, which may change errno. Only a missing element is
    // climbed past; a denied directory or a link loop fails.
    const int err = errno;
    if (err != ENOENT) return Fail(Error::FromErrno("realpath " + prefix, err));
    if (prefix == "/") return JoinPath("/", rest);
    const std::string last = BaseName(prefix);
    rest = rest.empty() ? last : last + "/" + rest;
    prefix = DirName(prefix);
  }
}

std::optional<Confinement> Confinement::FromContext(const Context& ctx) {
  const auto* granted = ctx.Value<GrantedRoots>();
  if (granted == nullptr) return std::nullopt;
  std::vector<ResolvedRoot> roots;
  for (const auto& r : granted->roots) {
    // The system calls would read a root holding a NUL only up to it
    // ("/etc\0/srv/data" as "/etc"): such a root is unusable.
    const auto path = PathBytes(r.path);
    if (!path || !IsAbsolutePathText(*path)) continue;
    auto real = ResolvePath(*path);
    if (!real) continue;
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    roots.push_back(ResolvedRoot{std::move(*real), r.protect});
  }
  return Confinement(std::move(roots));
}

Result<std::pair<std::string, const ResolvedRoot*>> Confinement::Locate(std::string_view path) const {
  auto real = ResolvePath(path);
  if (!real) return Fail(real.error());
  for (const auto& root : roots_) {
    // The pointer leads into roots_ and is good only while this Confinement lives, so the callers
    // copy the root's path out.
    if (Within(*real, root.real)) return std::pair{std::move(*real), &root};
  }
  return Fail(Refusal(kMsgOutside));
}

Result<CheckedPath> Confinement::Resolve(std::string_view path) const {
  auto found = Locate(path);
  if (!found) return std::unexpected(found.error());
  return CheckedPath{std::move(found->first), found->second->real, true};
}

Result<CheckedPath> Confinement::ResolveWrite(std::string_view path) const {
  auto found = Locate(path);
  if (!found) return std::unexpected(found.error());
  const auto& [real, root] = *found;
  if (real == root->real) return Fail(Refusal(kMsgRoot));
  const std::string rel = RelativeTo(real, root->real);
  for (std::string_view entry : root->protect) {
    // An entry "conf/" or "conf" covers "conf" and "conf/a" but not "config", because a longer
    // match must continue with "/".
    if (entry.ends_with('/')) entry.remove_suffix(1);
    // Entries are compared as written: "./spec.json" protects nothing.
    if (rel == entry || (rel.starts_with(entry) && rel.size() > entry.size() && rel[entry.size()] == '/')) {
      return Fail(Refusal(kMsgProtected));
    }
  }
  return CheckedPath{real, root->real, true};
}

namespace {

template <class Resolver>
Result<CheckedPath> Check(const Context& ctx, std::string_view text, Resolver fn) {
  auto path = PathBytes(text);
  if (!path || !IsAbsolutePathText(*path)) return Fail(Refusal(kMsgNotAbsolute));
  auto conf = Confinement::FromContext(ctx);
  if (!conf) return CheckedPath{CleanPath(*path), "/", false};
  return fn(*conf, *path);
}

}  // namespace

Result<CheckedPath> CleanAbs(const Context& ctx, std::string_view path) {
  return Check(ctx, path, [](const Confinement& c, std::string_view p) { return c.Resolve(p); });
}

Result<CheckedPath> CleanAbsWrite(const Context& ctx, std::string_view path) {
  return Check(ctx, path, [](const Confinement& c, std::string_view p) { return c.ResolveWrite(p); });
}

}  // namespace halvo::files
