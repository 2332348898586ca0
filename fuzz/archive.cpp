// Archive extraction of arbitrary bytes, as tar.gz or as zip, into a
// destination that already holds a link leading out of it. Whatever the
// bytes: nothing appears outside the destination, nothing is written
// through the old link, every link made leads inside, and the regular files
// written never pass the byte budget.
#include <sys/stat.h>

#include "files/confinement.h"
#include "files/extract.h"
#include "files/path.h"
#include "support.h"

namespace {

using halvo::fuzz::AsText;
namespace files = halvo::files;
namespace fs = std::filesystem;

std::size_t CountEntries(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool zip = (data[0] & 1) != 0;
  const std::uint64_t budget = std::uint64_t{4096} * (1 + data[1] % 64);
  const std::string_view bytes = AsText(data + 2, size - 2);

  // box/ holds the archive, the destination and, beside them, a directory
  // that must stay empty; the destination holds a link to it.
  const fs::path box = halvo::fuzz::EmptyDir("archive");
  const fs::path outside = box / "outside";
  const fs::path dest = box / "dest";
  fs::create_directories(outside);
  fs::create_directories(dest);
  fs::create_directory_symlink("../outside", dest / "old-link");
  const fs::path archive = box / (zip ? "in.zip" : "in.tar.gz");
  halvo::fuzz::WriteFile(archive, bytes);

  const std::string root = box.string();
  const files::CheckedPath a{archive.string(), root, true};
  const files::CheckedPath d{dest.string(), root, true};
  (void)files::UnpackArchive(halvo::Context::Background(), a, d, budget);

  FUZZ_CHECK(CountEntries(outside) == 0);
  FUZZ_CHECK(CountEntries(box) == CountEntries(dest) + 3);  // outside, dest, the archive
  FUZZ_CHECK(fs::is_symlink(dest / "old-link") || !fs::exists(dest / "old-link"));

  std::uint64_t written = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path p = it->path();
    struct stat st {};
    FUZZ_CHECK(::lstat(p.c_str(), &st) == 0);
    if (S_ISREG(st.st_mode)) written += static_cast<std::uint64_t>(st.st_size);
    if (S_ISLNK(st.st_mode) && p != dest / "old-link") {
      auto real = files::ResolvePath(p.string());
      // A link chain the kernel gives up on (ELOOP) leads nowhere at all.
      if (real) FUZZ_CHECK(files::Within(*real, dest.string()));
    }
  }
  // The entry that reaches the budget fails the extraction but keeps what
  // was written of it, so the files may fill the budget, never pass it.
  FUZZ_CHECK(written <= budget);
  return 0;
}
