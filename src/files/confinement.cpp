#include "files/confinement.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "files/path.h"
#include "rpc/confinement.h"

namespace halvo::files {

Result<std::string> resolvePath(std::string_view path) {
  std::string prefix = cleanPath(path);
  std::string rest;
  for (;;) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(prefix.c_str(), nullptr), &std::free);
    if (real) return rest.empty() ? std::string(real.get()) : joinPath(real.get(), rest);
    const int err = errno;
    if (err != ENOENT) return Fail(Error::FromErrno("realpath " + prefix, err));
    if (prefix == "/") return joinPath("/", rest);
    const std::string last = baseName(prefix);
    rest = rest.empty() ? last : last + "/" + rest;
    prefix = dirName(prefix);
  }
}

std::optional<Confinement> Confinement::FromContext(const Context& ctx) {
  const auto* granted = ctx.Value<rpc::Confinement>();
  if (granted == nullptr) return std::nullopt;
  std::vector<ResolvedRoot> roots;
  for (const auto& r : granted->roots) {
    if (r.path.empty() || r.path.front() != '/') continue;
    auto real = resolvePath(r.path);
    if (!real) continue;
    struct stat st{};
    if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    roots.push_back(ResolvedRoot{std::move(*real), r.protect});
  }
  return Confinement(std::move(roots));
}

WireResult<std::pair<std::string, const ResolvedRoot*>> Confinement::locate(std::string_view path) const {
  auto real = resolvePath(path);
  if (!real) return std::unexpected(fsErr(real.error()));
  for (const auto& root : roots_) {
    if (within(*real, root.real)) return std::pair{std::move(*real), &root};
  }
  return std::unexpected(invalid(kMsgOutside));
}

WireResult<CheckedPath> Confinement::resolve(std::string_view path) const {
  auto found = locate(path);
  if (!found) return std::unexpected(found.error());
  return CheckedPath{std::move(found->first), found->second->real, true};
}

WireResult<CheckedPath> Confinement::resolveWrite(std::string_view path) const {
  auto found = locate(path);
  if (!found) return std::unexpected(found.error());
  const auto& [real, root] = *found;
  if (real == root->real) return std::unexpected(invalid(kMsgRoot));
  const std::string rel = relativeTo(real, root->real);
  for (std::string_view entry : root->protect) {
    if (entry.ends_with('/')) entry.remove_suffix(1);
    // Entries are compared as written: "./spec.json" protects nothing.
    if (rel == entry || (rel.starts_with(entry) && rel.size() > entry.size() && rel[entry.size()] == '/')) {
      return std::unexpected(invalid(kMsgProtected));
    }
  }
  return CheckedPath{real, root->real, true};
}

namespace {

template <class Check>
WireResult<CheckedPath> check(const Context& ctx, std::string_view path, Check fn) {
  if (path.empty() || path.front() != '/') return std::unexpected(invalid(kMsgNotAbsolute));
  auto conf = Confinement::FromContext(ctx);
  if (!conf) return CheckedPath{cleanPath(path), "/", false};
  return fn(*conf);
}

}  // namespace

WireResult<CheckedPath> cleanAbs(const Context& ctx, std::string_view path) {
  return check(ctx, path, [&](const Confinement& c) { return c.resolve(path); });
}

WireResult<CheckedPath> cleanAbsWrite(const Context& ctx, std::string_view path) {
  return check(ctx, path, [&](const Confinement& c) { return c.resolveWrite(path); });
}

}  // namespace halvo::files
