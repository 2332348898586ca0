// Trees far deeper than PATH_MAX lets a path name: built with mkdirat and
// openat one level at a time, walked by every operation that walks a tree,
// on a thread with the 2 MiB stack glibc gives threads, and with only a few
// dozen descriptors to spare.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "archive_fixture.h"
#include "core/eof.h"
#include "files/download.h"
#include "files/extract.h"
#include "files/operations.h"
#include "files/pack.h"
#include "files/tree_walk.h"
#include "fixture.h"

namespace halvo::files {
namespace {

using testing::Confined;
using testing::Exists;
using testing::Outcome;
using testing::TempDir;

constexpr int kDeep = 20000;

// A temporary directory for trees that std::filesystem cannot remove (it
// names every file by its whole path): rm takes them apart with *at calls.
class DeepDir {
 public:
  ~DeepDir() {
    const std::string cmd = "rm -rf '" + dir_.Path() + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_.Path();
  }
  const std::string& Path() const { return dir_.Path(); }
  std::string operator/(std::string_view rel) const { return dir_ / rel; }

 private:
  TempDir dir_;
};

// Opens top/d/d/.../d, `levels` of them, one element at a time.
Fd OpenLevel(const std::string& top, int levels) {
  Fd dir(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < levels && dir; ++i) dir.Reset(::openat(dir.Get(), "d", O_PATH | O_DIRECTORY | O_NOFOLLOW));
  return dir;
}

// top/d/d/.../d, `levels` deep, holding at the bottom a file f ("bottom")
// and a link up to "..".
void MakeChain(const std::string& top, int levels) {
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  Fd dir(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(dir.Get(), "d", 0755), 0) << "level " << i;
    dir.Reset(::openat(dir.Get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir) << "level " << i;
  }
  Fd f(::openat(dir.Get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(f);
  ASSERT_EQ(::write(f.Get(), "bottom", 6), 6);
  ASSERT_EQ(::symlinkat("..", dir.Get(), "up"), 0);
}

// Runs op on a thread of its own with a 2 MiB stack.
void OnSmallStack(const std::function<void()>& op) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, std::size_t{2} << 20), 0);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&op)), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

// Allows this process 64 descriptors above the highest one open now, until
// the end of the scope: far fewer than a deep tree has levels.
class FewDescriptors {
 public:
  FewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    }
    struct rlimit few = saved_;
    few.rlim_cur = static_cast<rlim_t>(highest) + 1 + 64;
    ::setrlimit(RLIMIT_NOFILE, &few);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_ {};
};

// Checks, entry by entry and without holding the (quadratically long)
// names, that a tar.gz holds top/, top/d/ and so on for `levels` levels,
// then, when with_bottom, the bottom's f (with its content) and link up.
void ExpectChainArchive(const std::string& path, const std::string& top, int levels, bool with_bottom) {
  const Libarchive& la = testing::La();
  struct archive* a = la.archive_read_new();
  la.archive_read_support_format_tar(a);
  la.archive_read_support_filter_gzip(a);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(la.archive_read_open_fd(a, fd.Get(), 65536), ARCHIVE_OK) << la.archive_error_string(a);
  std::string dir = top + "/";
  int seen = 0;
  archive_entry* e = nullptr;
  int r;
  for (; seen <= levels && (r = la.archive_read_next_header(a, &e)) == ARCHIVE_OK; ++seen) {
    if (la.archive_entry_pathname(e) != dir) {
      ADD_FAILURE() << "entry " << seen << " is not the directory " << seen << " levels down";
      break;
    }
    dir += "d/";
  }
  EXPECT_EQ(seen, levels + 1);
  if (with_bottom) {
    dir.resize(dir.size() - 2);
    ASSERT_EQ(la.archive_read_next_header(a, &e), ARCHIVE_OK);
    EXPECT_EQ(la.archive_entry_pathname(e), dir + "f");
    char buf[16];
    const la_ssize_t n = la.archive_read_data(a, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<la_ssize_t>(n, 0))), "bottom");
    ASSERT_EQ(la.archive_read_next_header(a, &e), ARCHIVE_OK);
    EXPECT_EQ(la.archive_entry_pathname(e), dir + "up");
    EXPECT_STREQ(la.archive_entry_symlink(e), "..");
  }
  EXPECT_EQ(la.archive_read_next_header(a, &e), ARCHIVE_EOF);
  la.archive_read_free(a);
}

// A tar.gz holding one directory entry `levels` deep ("d/d/.../d/"): a few
// hundred bytes, as the last block is not padded.
std::string DeepEntryArchive(int levels) {
  const Libarchive& la = testing::La();
  std::string name;
  for (int i = 0; i < levels; ++i) name += "d/";
  std::string out;
  struct archive* a = la.archive_write_new();
  la.archive_write_set_format_pax_restricted(a);
  la.archive_write_add_filter_gzip(a);
  la.archive_write_set_bytes_in_last_block(a, 1);
  la.archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* to, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(to)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* e = la.archive_entry_new();
  la.archive_entry_copy_pathname(e, name.c_str());
  la.archive_entry_set_filetype(e, AE_IFDIR);
  la.archive_entry_set_perm(e, 0755);
  EXPECT_EQ(la.archive_write_header(a, e), ARCHIVE_OK) << la.archive_error_string(a);
  la.archive_entry_free(e);
  EXPECT_EQ(la.archive_write_close(a), ARCHIVE_OK) << la.archive_error_string(a);
  la.archive_write_free(a);
  return out;
}

// What a download sends, written to path.
std::string DownloadTo(const Context& ctx, const std::string& source, const std::string& path) {
  auto d = Download::Prepare(ctx, {source}, false);
  if (!d) return d.error().Message();
  auto content = d->Open(ctx);
  if (!content) return content.error().Message();
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::string buf(kDownloadPiece, '\0');
  for (;;) {
    auto n = (*content)->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      std::fclose(out);
      if (!Is(n.error(), kErrEof)) return n.error().Message();
      break;
    }
    std::fwrite(buf.data(), 1, *n, out);
  }
  return Outcome((*content)->Finish());
}

TEST(DeepTreeTest, EveryWalkGoesTwentyThousandLevelsDownOnASmallStack) {
  DeepDir d;
  MakeChain(d / "src", kDeep);
  if (::testing::Test::HasFatalFailure()) return;
  // Confined: every walk goes from the root's descriptor without following
  // a link, as a control plane's requests do.
  const Context ctx = Confined({d.Path()});
  OnSmallStack([&] {
    FewDescriptors few;
    EXPECT_EQ(Outcome(CreateArchive(ctx, {d / "src"}, d / "src.tar.gz", "")), "ok");
    EXPECT_EQ(DownloadTo(ctx, d / "src", d / "download.tar.gz"), "ok");
    EXPECT_EQ(Outcome(CopyPath(ctx, d / "src", d / "copy")), "ok");
    EXPECT_EQ(Outcome(ChangeMode(ctx, d / "copy", "700", true)), "ok");
  });
  ExpectChainArchive(d / "src.tar.gz", "src", kDeep, true);
  ExpectChainArchive(d / "download.tar.gz", "src", kDeep, true);

  // The copy holds the same bottom, its link as a link; chmod changed every
  // level and the file, and passed over the link.
  Fd bottom = OpenLevel(d / "copy", kDeep);
  ASSERT_TRUE(bottom);
  struct stat st {};
  ASSERT_EQ(::fstatat(bottom.Get(), "f", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_size, 6);
  ASSERT_EQ(::fstat(bottom.Get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::fstatat(bottom.Get(), "up", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char target[8] = {};
  EXPECT_EQ(::readlinkat(bottom.Get(), "up", target, sizeof target), 2);
  EXPECT_STREQ(target, "..");
  Fd middle = OpenLevel(d / "copy", kDeep / 2);
  ASSERT_EQ(::fstat(middle.Get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  OnSmallStack([&] {
    FewDescriptors few;
    EXPECT_EQ(Outcome(DeletePath(ctx, d / "src", true)), "ok");
    EXPECT_EQ(Outcome(DeletePath(ctx, d / "copy", true)), "ok");
  });
  EXPECT_FALSE(Exists(d / "src"));
  EXPECT_FALSE(Exists(d / "copy"));
}

// A control plane can plant such a tree with two requests: a tiny archive
// written, then extracted. Archiving it afterwards must work too.
TEST(DeepTreeTest, ATinyArchivePlantsADeepTreeThatCanBeArchivedAgain) {
  constexpr int kLevels = 14000;
  DeepDir d;
  const std::string archive = DeepEntryArchive(kLevels);
  EXPECT_LT(archive.size(), 1024u);
  const Context ctx = Confined({d.Path()});
  OnSmallStack([&] {
    FewDescriptors few;
    EXPECT_EQ(Outcome(WriteFile(ctx, d / "deep.tar.gz", archive, {})), "ok");
    EXPECT_EQ(Outcome(ExtractArchive(ctx, d / "deep.tar.gz", d / "out")), "ok");
    EXPECT_EQ(Outcome(CreateArchive(ctx, {d / "out"}, d / "again.tar.gz", "")), "ok");
  });
  EXPECT_TRUE(OpenLevel(d / "out", kLevels));
  ExpectChainArchive(d / "again.tar.gz", "out", kLevels, false);
}

// Placing one deep entry checks the context at every level: an extraction
// whose request has ended stops there, not when the entry is done.
TEST(DeepTreeTest, ACancelledDeepEntryStopsOnTheWayDown) {
  constexpr int kLevels = 100000;
  DeepDir d;
  const std::string archive = DeepEntryArchive(kLevels);
  testing::WriteTestFile(d / "deep.tar.gz", archive);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto extracting = std::async(std::launch::async,
                               [&, ctx = ctx] { return Outcome(ExtractArchive(ctx, d / "deep.tar.gz", d / "out")); });
  // Under way: the first levels are there.
  while (!Exists(d / "out/d/d") && extracting.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  cancel();
  ASSERT_EQ(extracting.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "still placing the entry";
  EXPECT_EQ(extracting.get(), "context canceled");
  EXPECT_FALSE(OpenLevel(d / "out", kLevels));
}

// Beyond the depth limit every walk, and the extraction of an entry, fails
// saying so; a delete that fails removes nothing.
TEST(DeepTreeTest, DeeperThanTheLimitFailsSayingSo) {
  const int too_deep = static_cast<int>(kMaxTreeDepth) + 1;
  DeepDir d;
  const std::string archive = DeepEntryArchive(too_deep);
  testing::WriteTestFile(d / "deep.tar.gz", archive);
  const auto extracted = Outcome(ExtractArchive(Context::Background(), d / "deep.tar.gz", d / "out"));
  EXPECT_TRUE(extracted.starts_with("archive entry \"d/d/d/")) << extracted;
  EXPECT_TRUE(extracted.ends_with("... is more than 131072 levels deep")) << extracted;
  EXPECT_FALSE(Exists(d / "out/d"));

  // The deepest directory at the limit, its file and link one level beyond.
  MakeChain(d / "src", static_cast<int>(kMaxTreeDepth));
  if (::testing::Test::HasFatalFailure()) return;
  const std::string limit = d / "src is more than 131072 levels deep";
  OnSmallStack([&] {
    EXPECT_EQ(Outcome(ChangeMode(Context::Background(), d / "src", "755", true)), limit);
    EXPECT_EQ(Outcome(DeletePath(Context::Background(), d / "src", true)), limit);
  });
  EXPECT_TRUE(OpenLevel(d / "src", static_cast<int>(kMaxTreeDepth)));
}

// A walk holds only the deepest directories open; one it let go is
// reopened (through ".." of its child, else by name from above) and must be
// the very directory it went down through, else the walk fails rather than
// go on somewhere else.
TEST(DirStackTest, ClimbsBackThroughTheSameDirectoriesOrFails) {
  constexpr int kLevels = static_cast<int>(kHeldDirs) * 3;
  DeepDir d;
  MakeChain(d / "top", kLevels);
  if (::testing::Test::HasFatalFailure()) return;
  Fd top(::open((d / "top").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::vector<ino_t> inodes;
  const auto descend = [&](DirStack& dirs) {
    inodes.clear();
    for (int i = 0; i < kLevels; ++i) {
      struct stat st {};
      ::fstat(dirs.Dir(), &st);
      inodes.push_back(st.st_ino);
      ASSERT_TRUE(dirs.Push(Fd(::openat(dirs.Dir(), "d", O_PATH | O_DIRECTORY | O_NOFOLLOW)), "d"));
    }
  };
  {
    DirStack dirs(top.Get(), d / "top");
    descend(dirs);
    for (int i = kLevels - 1; i >= 0; --i) {
      ASSERT_TRUE(dirs.Pop());
      struct stat st {};
      ::fstat(dirs.Dir(), &st);
      EXPECT_EQ(st.st_ino, inodes[static_cast<std::size_t>(i)]) << "level " << i;
      std::string expected = d / "top";
      for (int k = 0; k < i; ++k) expected += "/d";
      EXPECT_EQ(dirs.PathOf("x"), expected + "/x");
    }
  }
  // Level 2 (with all below it) moves up beside level 1: ".." of level 2
  // no longer leads to level 1, so the walk finds level 1 by name from the
  // top and goes on in it, as if it had held it.
  {
    DirStack dirs(top.Get(), d / "top");
    descend(dirs);
    ASSERT_EQ(::renameat(OpenLevel(d / "top", 1).Get(), "d", top.Get(), "moved"), 0);
    while (dirs.Depth() > 1) ASSERT_TRUE(dirs.Pop()) << "at level " << dirs.Depth();
    struct stat st {};
    ::fstat(dirs.Dir(), &st);
    EXPECT_EQ(st.st_ino, inodes[1]);
  }
  {
    Fd moved(::open((d / "top/moved").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    DirStack dirs(moved.Get(), d / "top/moved");
    for (int i = 0; i < kLevels - 2; ++i) {
      ASSERT_TRUE(dirs.Push(Fd(::openat(dirs.Dir(), "d", O_PATH | O_DIRECTORY | O_NOFOLLOW)), "d"));
    }
    // Now level 2 moves out of level 1, and level 1 out of the top, a
    // stranger taking its name: neither way back reaches level 1.
    ASSERT_EQ(::renameat(moved.Get(), "d", top.Get(), "away"), 0);
    ASSERT_EQ(::renameat(OpenLevel(d / "top/away", 1).Get(), "d", top.Get(), "away2"), 0);
    ASSERT_EQ(::mkdir((d / "top/moved/d").c_str(), 0755), 0);
    Result<void> r = Ok();
    while (r && dirs.Depth() > 1) r = dirs.Pop();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), d / "top/moved/d: moved during the walk");
  }
}

}  // namespace
}  // namespace halvo::files
