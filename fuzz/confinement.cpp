// The confinement check in front of every file operation, on a small tree
// of directories and links (some pointing out of their root, one at
// itself). For any granted roots and any path text, an accepted path is resolved
// (no link left in it), lies within one of the usable roots, and a write is
// never allowed on a root itself.
#include <unistd.h>

#include <algorithm>

#include "files/confinement.h"
#include "files/name_text.h"
#include "files/path.h"
#include "support.h"

namespace {

using halvo::fuzz::AsText;
namespace files = halvo::files;

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

const std::string& Tree() {
  static const std::string base = [] {
    const auto dir = halvo::fuzz::EmptyDir("confinement");
    std::filesystem::create_directories(dir / "r1/sub/deep");
    std::filesystem::create_directories(dir / "r2");
    halvo::fuzz::WriteFile(dir / "r1/spec.json", "{}");
    halvo::fuzz::WriteFile(dir / "outside.txt", "x");
    std::filesystem::create_directory_symlink("/etc", dir / "r1/etc");
    std::filesystem::create_directory_symlink("..", dir / "r1/up");
    std::filesystem::create_directory_symlink("sub", dir / "r1/in");
    std::filesystem::create_symlink("loop", dir / "r1/loop");
    std::filesystem::create_symlink("../outside.txt", dir / "r1/file-out");
    std::filesystem::create_directory_symlink("../r1/sub", dir / "r2/to-r1");
    std::filesystem::create_symlink("missing/x", dir / "r2/dangling");
    return dir.string();
  }();
  return base;
}

std::string Place(std::string_view p) {
  if (p.starts_with('/')) return std::string(p);
  return Tree() + "/" + std::string(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Lines: roots (comma-separated, relative ones below the tree), protected
  // entries (comma-separated), then the path.
  const auto lines = Split(AsText(data, size), '\n');
  if (lines.size() < 3) return 0;
  std::vector<files::GrantedRoot> granted;
  std::vector<std::string> protect;
  for (auto p : Split(lines[1], ',')) protect.emplace_back(p);
  for (auto r : Split(lines[0], ',')) {
    if (granted.size() == 4) break;
    granted.push_back({Place(r), protect});
  }
  std::string path(lines[2]);
  if (!path.empty() && path.front() != '/') path = Place(path);

  const halvo::Context ctx = files::WithGrantedRoots(halvo::Context::Background(), granted);
  const auto conf = files::Confinement::FromContext(ctx);
  FUZZ_CHECK(conf.has_value());

  for (bool write : {false, true}) {
    auto checked = write ? files::CleanAbsWrite(ctx, path) : files::CleanAbs(ctx, path);
    if (!checked) continue;
    // A NUL in the text only ever starts the escape of a byte that is not
    // UTF-8, and the path it names has none.
    FUZZ_CHECK(files::PathBytes(path).has_value());
    FUZZ_CHECK(checked->path.find('\0') == std::string::npos);
    FUZZ_CHECK(checked->confined);
    FUZZ_CHECK(checked->path.starts_with('/') && files::CleanPath(checked->path) == checked->path);
    FUZZ_CHECK(files::Within(checked->path, checked->root));
    FUZZ_CHECK(std::any_of(conf->Roots().begin(), conf->Roots().end(),
                           [&](const files::ResolvedRoot& r) { return r.real == checked->root; }));
    auto again = files::ResolvePath(checked->path);
    FUZZ_CHECK(again && *again == checked->path);
    if (write) FUZZ_CHECK(checked->path != checked->root);
  }
  return 0;
}
