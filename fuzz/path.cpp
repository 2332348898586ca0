// Lexical path arithmetic under every file operation and every archive
// entry. Cleaning is idempotent and leaves no "." and no ".." that could
// climb; an absolute path stays within "/"; whatever Within accepts joins
// back from its relative part; an archive name that SafeJoin accepts stays
// inside any destination.
#include "files/path.h"
#include "files/extract.h"
#include "support.h"

namespace {

using halvo::fuzz::AsText;
namespace files = halvo::files;

bool HasElement(std::string_view p, std::string_view element) {
  for (const auto& e : files::SplitPath(p.starts_with('/') ? p.substr(1) : p)) {
    if (e == element) return true;
  }
  return false;
}

void CheckClean(std::string_view p) {
  const std::string c = files::CleanPath(p);
  FUZZ_CHECK(!c.empty());
  FUZZ_CHECK(files::CleanPath(c) == c);
  FUZZ_CHECK(c.find("//") == std::string::npos);
  FUZZ_CHECK(c == "/" || !c.ends_with('/'));
  FUZZ_CHECK(c == "." || !HasElement(c, "."));
  FUZZ_CHECK(c.starts_with('/') == p.starts_with('/'));
  if (c.starts_with('/')) {
    FUZZ_CHECK(!HasElement(c, ".."));
    FUZZ_CHECK(files::Within(c, "/"));
  } else {
    // ".." only as a run at the start: nothing after a real element climbs.
    bool climbing = true;
    for (const auto& e : files::SplitPath(c)) {
      if (e != "..") climbing = false;
      FUZZ_CHECK(e != ".." || climbing);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  const std::size_t cut = text.find('\n');
  const std::string_view a = text.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);

  CheckClean(a);
  CheckClean(b);

  const std::string path = files::CleanPath("/" + std::string(a));
  const std::string root = files::CleanPath("/" + std::string(b));
  if (files::Within(path, root)) {
    const std::string rel = files::RelativeTo(path, root);
    FUZZ_CHECK(files::JoinPath(root, rel) == path);
    FUZZ_CHECK(!HasElement(rel, "..") && !rel.starts_with('/'));
    FUZZ_CHECK(path.starts_with(root));
  } else {
    FUZZ_CHECK(root != "/" && path != root);
  }
  const std::string joined = files::JoinPath(root, b);
  FUZZ_CHECK(joined == files::CleanPath(root + "/" + std::string(b)));

  if (auto safe = files::SafeJoin(a)) {
    FUZZ_CHECK(!safe->starts_with('/'));
    FUZZ_CHECK(!HasElement(*safe, ".."));
    FUZZ_CHECK(files::Within(files::JoinPath(root, *safe), root));
  }
  (void)files::BaseName(path);
  (void)files::DirName(path);
  return 0;
}
