#include "files/operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "files/entry.h"
#include "files/fs_error.h"
#include "fixture.h"

namespace halvo::files {
namespace {

using testing::Confined;
using ::testing::ElementsAre;
using testing::ErrnoOf;
using testing::Exists;
using testing::ModeOf;
using testing::Outcome;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

// Carries no granted roots, so an operation given this context uses a path as named, without
// resolving links or checking protection.
const Context kBg = Context::Background();

// Type and special-bit letters come before the nine permission letters, so the length varies: a
// sticky directory is "dt" plus "rwxrwxrwx", 11 characters, while a character device takes the two
// letters "Dc". The leading "-" appears only when no other letter does: 04755 on a regular file
// gives "urwxr-xr-x", and the execute positions keep their plain "x".
TEST(ModeStringTest, LettersAndPermissions) {
  const struct {
    mode_t mode;
    const char* want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},  {S_IFDIR | 0755, "drwxr-xr-x"},  {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"}, {S_IFREG | 04755, "urwxr-xr-x"}, {S_IFDIR | 01777, "dtrwxrwxrwx"},
      {S_IFIFO | 0600, "prw-------"},  {S_IFSOCK | 0755, "Srwxr-xr-x"}, {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFREG | 02000, "g---------"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeString(c.mode), c.want) << std::oct << c.mode;
}

TEST(ListTest, SortedByBytesHiddenOnRequestLinksAsLinks) {
  TempDir d;
  WriteTestFile(d / "a", "");
  WriteTestFile(d / "B", "");
  WriteTestFile(d / ".env", "");
  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("dir", (d / "ln").c_str()), 0);
  auto r = ListDirectory(kBg, d.Path(), false);
  ASSERT_TRUE(r) << Outcome(r);
  std::vector<std::string> names;
  for (const auto& e : r->entries) names.push_back(e.name);
  // Byte order puts "B" (0x42) before "a" (0x61), where a locale's order might not. The positions
  // used below, 2 for dir and 3 for ln, follow from this order.
  EXPECT_THAT(names, ElementsAre("B", "a", "dir", "ln"));
  EXPECT_EQ(r->entries[3].path, d / "ln");
  EXPECT_TRUE(r->entries[3].is_symlink);
  // The link leads to a directory, yet the entry describes the link itself. A caller that walks
  // directories by is_dir will thus not go through links.
  EXPECT_FALSE(r->entries[3].is_dir);
  EXPECT_TRUE(r->entries[2].is_dir);
  auto hidden = ListDirectory(kBg, d.Path(), true);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->entries.front().name, ".env");

  ASSERT_EQ(::mkdir((d / "empty").c_str(), 0755), 0);
  auto empty = ListDirectory(kBg, d / "empty", false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(ErrnoOf(ListDirectory(kBg, d / "a", false)), ENOTDIR);
}

TEST(StatTest, RootAndLinks) {
  auto root = StatPath(kBg, "/");
  ASSERT_TRUE(root) << Outcome(root);
  // The root has no last path element to take a name from, so its name is "/" itself and not an
  // empty string.
  EXPECT_EQ(root->name, "/");
  EXPECT_EQ(root->path, "/");
  EXPECT_TRUE(root->is_dir);
  TempDir d;
  ASSERT_EQ(::symlink("target-text", (d / "ln").c_str()), 0);
  auto ln = StatPath(kBg, d / "ln");
  ASSERT_TRUE(ln) << Outcome(ln);
  EXPECT_TRUE(ln->is_symlink);
  // The size of a link is the length of its target text, and "target-text" has 11 characters. That
  // target does not exist, so following the link would have failed instead.
  EXPECT_EQ(ln->size, 11);
  EXPECT_EQ(ErrnoOf(StatPath(kBg, d / "missing")), ENOENT);
}

TEST(ReadTest, LimitsAndTruncation) {
  TempDir d;
  WriteTestFile(d / "five", "12345");
  // A limit of zero or below asks for the default, and a limit larger than the file changes
  // nothing. Only the first row cuts: 2 of 5 bytes.
  const struct {
    std::int64_t max;
    std::string content;
    bool truncated;
  } cases[] = {{2, "12", true}, {0, "12345", false}, {-1, "12345", false}, {30000000, "12345", false}};
  for (const auto& c : cases) {
    auto r = ReadFile(kBg, d / "five", c.max);
    ASSERT_TRUE(r) << Outcome(r);
    EXPECT_EQ(r->data, c.content) << c.max;
    // Size is that of the whole file even when the data was cut, so a caller can tell how much is
    // left.
    EXPECT_EQ(r->size, 5);
    EXPECT_EQ(r->truncated, c.truncated) << c.max;
  }
  // Above the 24 MiB ceiling the 10 MiB default applies, not the ceiling.
  WriteTestFile(d / "big", std::string(11 * 1024 * 1024, 'x'));
  // 30000000 is more than 24 MiB (25165824), so it is not used as a limit. The 11 MiB file would
  // fit under the ceiling; getting exactly 10 MiB back shows that the default was applied.
  auto big = ReadFile(kBg, d / "big", 30000000);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->data.size(), 10u * 1024 * 1024);
  EXPECT_TRUE(big->truncated);
  // Kernel pseudo-files report size 0.
  auto proc = ReadFile(kBg, "/proc/self/status", 0);
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->size, 0);
  // The status text is longer than the reported size of 0, so a difference between the two lengths
  // must not count as truncation.
  EXPECT_FALSE(proc->truncated);
  auto dir = ReadFile(kBg, d.Path(), 0);
  EXPECT_EQ(Outcome(dir), "refused: path is a directory");
}

TEST(WriteTest, ModesAppendAndSizeLimit) {
  TempDir d;
  ::umask(022);
  // Mode 0 stands for "not given" and yields 0644. The umask set above makes the created modes
  // predictable: 022 takes nothing away from 0644 or 0755.
  ASSERT_TRUE(WriteFile(kBg, d / "default", "x", {0, false}));
  EXPECT_EQ(ModeOf(d / "default"), 0644u);
  // 0100755 carries the regular-file type bits as well, as a mode taken from stat would. Only the
  // permission part, 0755, reaches the file.
  ASSERT_TRUE(WriteFile(kBg, d / "exec", "x", {0100755, false}));
  EXPECT_EQ(ModeOf(d / "exec"), 0755u);
  // Special bits alone are a mode, not an absent one: no permissions.
  ASSERT_TRUE(WriteFile(kBg, d / "special", "x", {04000, false}));
  EXPECT_EQ(ModeOf(d / "special"), 0u);
  ASSERT_TRUE(WriteFile(kBg, d / "appended", "ab", {0, true}));
  ASSERT_TRUE(WriteFile(kBg, d / "appended", "cd", {0600, true}));
  EXPECT_EQ(ReadTestFile(d / "appended"), "abcd");
  EXPECT_EQ(ModeOf(d / "appended"), 0644u);  // an existing file keeps its mode
  ASSERT_TRUE(WriteFile(kBg, d / "appended", "z", {0, false}));
  EXPECT_EQ(ReadTestFile(d / "appended"), "z");

  // Tests both sides of the limit: exactly kMaxWriteBytes is accepted and one byte more is
  // refused, before a file of that name appears.
  std::string limit(kMaxWriteBytes, 'a');
  EXPECT_TRUE(WriteFile(kBg, d / "limit", limit, {0, false}));
  limit.push_back('a');
  EXPECT_EQ(Outcome(WriteFile(kBg, d / "over", limit, {0, false})), "refused: content too large");
  EXPECT_FALSE(Exists(d / "over"));

  // The kernel would stop at the NUL and write "evil".
  EXPECT_EQ(Outcome(WriteFile(kBg, d / std::string("evil\0.txt", 9), "x", {0, false})),
            "refused: path must be absolute");
  EXPECT_FALSE(Exists(d / "evil"));
}

// What a write leaves beside its target: nothing, once it has ended.
std::vector<std::string> WriteLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // The prefix must match the temporary name the writer uses. If that name changes and this does
    // not, the checks for leftovers pass without seeing anything.
    if (e.path().filename().string().starts_with(".halvo-write-")) out.push_back(e.path());
  }
  return out;
}

TEST(WriteTest, AFailureHalfWayKeepsTheOldContent) {
  TempDir d;
  WriteTestFile(d / "f", "old");
  // A file-size limit stands in for a full disk: the write fails part-way.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Passing the file-size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with EFBIG instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Lowers just the soft limit; the hard one stays, so the saved value can be set again
  // afterwards. The 8192 bytes written below are twice what the limit allows.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = WriteFile(kBg, d / "f", std::string(8192, 'n'), {0, false});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are put back before the checks, so that nothing after the one write runs
  // under them.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(ErrnoOf(r), EFBIG) << Outcome(r);
  // The old text can survive only if the new content was not written into f itself. The next check
  // adds that the partial file was removed too.
  EXPECT_EQ(ReadTestFile(d / "f"), "old");
  EXPECT_TRUE(WriteLeftovers(d.Path()).empty());
}

TEST(WriteTest, ReplacementKeepsModeAndOwnerOrFallsBackInPlace) {
  TempDir d;
  // Owner and mode, set-user-ID included, stay those of the file replaced.
  WriteTestFile(d / "kept", "old");
  // Giving a file to another user needs root, so this test stops here when run as an ordinary
  // user.
  ASSERT_EQ(::chown((d / "kept").c_str(), 1234, 5678), 0);
  // Comes after chown, which can clear the set-user-ID bit. The writer has to keep the same order
  // when it carries owner and mode over.
  ASSERT_EQ(::chmod((d / "kept").c_str(), 04750), 0);
  ASSERT_TRUE(WriteFile(kBg, d / "kept", "new", {0600, false}));
  struct stat st {};
  ASSERT_EQ(::stat((d / "kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04750u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(ReadTestFile(d / "kept"), "new");

  // A file with another hard link is written in place: both names see it.
  WriteTestFile(d / "h1", "old");
  ASSERT_EQ(::link((d / "h1").c_str(), (d / "h2").c_str()), 0);
  // Putting a new file under the name h1 would leave h2 on the old inode, still reading "old".
  ASSERT_TRUE(WriteFile(kBg, d / "h1", "new", {0, false}));
  EXPECT_EQ(ReadTestFile(d / "h2"), "new");

  // A link is written through: the file it names gets the content.
  WriteTestFile(d / "sub/real", "old");
  ASSERT_EQ(::symlink("sub/real", (d / "ln").c_str()), 0);
  ASSERT_TRUE(WriteFile(kBg, d / "ln", "new", {0, false}));
  EXPECT_EQ(ReadTestFile(d / "sub/real"), "new");
  char target[32] = {};
  // readlink fails on anything but a symbolic link, so a positive length shows that ln was not
  // replaced by a regular file.
  EXPECT_GT(::readlink((d / "ln").c_str(), target, sizeof target), 0);
  EXPECT_TRUE(WriteLeftovers(d / "sub").empty());

  // A directory that takes no new file (immutable, since root may write
  // anywhere else) still has its files written, in place.
  WriteTestFile(d / "locked/f", "old");
  const int dir = ::open((d / "locked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  int flags = 0;
  // The comma expression adds the flag after the current flags were read and then sets them, so
  // other flags are kept. If either call fails, through the file system or missing privilege, the
  // remainder is skipped; the checks above have already run.
  if (::ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags |= FS_IMMUTABLE_FL, ::ioctl(dir, FS_IOC_SETFLAGS, &flags)) != 0) {
    ::close(dir);
    GTEST_SKIP() << "no immutable directories here";
  }
  auto r = WriteFile(kBg, d / "locked/f", "new", {0, false});
  // Cleared before the checks and the end of the test: TempDir could not remove f from a directory
  // that is still immutable.
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(dir, FS_IOC_SETFLAGS, &flags);
  ::close(dir);
  EXPECT_TRUE(r) << Outcome(r);
  EXPECT_EQ(ReadTestFile(d / "locked/f"), "new");
}

// A kernel file cannot be replaced: fs.write truncates and writes it, as
// "echo > file" does.
TEST(WriteTest, KernelFilesAreWrittenInPlace) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  const std::string adj = "/proc/" + std::to_string(child) + "/oom_score_adj";
  auto r = WriteFile(kBg, adj, "321", {0, false});
  const std::string now = ReadTestFile(adj);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(r) << Outcome(r);
  EXPECT_EQ(now, "321\n");
}

TEST(MkdirRenameCreateTest, ExistingThingsInTheWay) {
  TempDir d;
  EXPECT_TRUE(MakeDirectory(kBg, d / "a/b/c"));
  EXPECT_TRUE(MakeDirectory(kBg, d / "a/b/c"));  // exists already
  WriteTestFile(d / "file", "old");
  EXPECT_EQ(ErrnoOf(MakeDirectory(kBg, d / "file")), ENOTDIR);
  // A link to nothing is a file in the way ("invalid"), not a missing one.
  ASSERT_EQ(::symlink("nowhere", (d / "dangling").c_str()), 0);
  auto on_link = MakeDirectory(kBg, d / "dangling");
  EXPECT_EQ(ErrnoOf(on_link), EEXIST) << Outcome(on_link);
  EXPECT_EQ(Outcome(on_link), "mkdir " + d / "dangling" + ": File exists");

  ASSERT_EQ(::mkdir((d / "emptydir").c_str(), 0755), 0);
  auto onto_dir = RenamePath(kBg, d / "file", d / "emptydir");
  EXPECT_EQ(ErrnoOf(onto_dir), EEXIST) << Outcome(onto_dir);
  WriteTestFile(d / "other", "new");
  ASSERT_TRUE(RenamePath(kBg, d / "other", d / "file"));
  EXPECT_EQ(ReadTestFile(d / "file"), "new");
  EXPECT_EQ(ErrnoOf(RenamePath(kBg, d / "missing", d / "x")), ENOENT);

  EXPECT_EQ(ErrnoOf(CreateFile(kBg, d / "file")), EEXIST);
  EXPECT_EQ(ReadTestFile(d / "file"), "new");
  ASSERT_TRUE(CreateFile(kBg, d / "fresh"));
  EXPECT_EQ(ModeOf(d / "fresh"), 0644u);
}

TEST(CopyTest, TreesLinksAndRefusals) {
  TempDir d;
  WriteTestFile(d / "a/f.txt", "hello", 0600);
  WriteTestFile(d / "a/sub/g.txt", "world");
  ASSERT_EQ(::symlink("../f.txt", (d / "a/sub/rel").c_str()), 0);
  ASSERT_TRUE(CopyPath(kBg, d / "a", d / "ab"));
  EXPECT_EQ(ReadTestFile(d / "ab/f.txt"), "hello");
  EXPECT_EQ(ModeOf(d / "ab/f.txt"), 0600u);
  EXPECT_EQ(ReadTestFile(d / "ab/sub/g.txt"), "world");
  char target[64] = {};
  ASSERT_GT(::readlink((d / "ab/sub/rel").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "../f.txt");

  EXPECT_EQ(Outcome(CopyPath(kBg, d / "a", d / "a/b")), "refused: cannot copy a directory into itself");
  EXPECT_EQ(Outcome(CopyPath(kBg, d / "a", d / "a/")), "refused: source and destination are identical");
  // A single file into a missing directory is not found; a tree makes its parents.
  EXPECT_EQ(ErrnoOf(CopyPath(kBg, d / "a/f.txt", d / "nope/f.txt")), ENOENT);
  ::umask(022);
  ASSERT_EQ(::chmod((d / "a").c_str(), 0750), 0);
  EXPECT_TRUE(CopyPath(kBg, d / "a", d / "deep/er/a"));
  EXPECT_EQ(ReadTestFile(d / "deep/er/a/sub/g.txt"), "world");
  // The missing parents take the source directory's bits.
  EXPECT_EQ(ModeOf(d / "deep"), 0750u);
  EXPECT_EQ(ModeOf(d / "deep/er"), 0750u);
  EXPECT_EQ(ModeOf(d / "deep/er/a"), 0750u);

  // Unconfined, a file copied onto a link writes through it, as open()
  // does: the link stays and the file it names gets the bytes, also when
  // that file is still missing.
  WriteTestFile(d / "real/target", "old");
  ASSERT_EQ(::symlink("real/target", (d / "via").c_str()), 0);
  ASSERT_EQ(::symlink("real/made", (d / "dangling").c_str()), 0);
  EXPECT_TRUE(CopyPath(kBg, d / "a/f.txt", d / "via"));
  EXPECT_TRUE(CopyPath(kBg, d / "a/f.txt", d / "dangling"));
  EXPECT_EQ(ReadTestFile(d / "real/target"), "hello");
  EXPECT_EQ(ReadTestFile(d / "real/made"), "hello");
  struct stat st {};
  ASSERT_EQ(::lstat((d / "via").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A tree copied onto a link to a directory merges into that directory,
  // but never into the source itself.
  ASSERT_EQ(::symlink("real", (d / "todir").c_str()), 0);
  EXPECT_TRUE(CopyPath(kBg, d / "a", d / "todir"));
  EXPECT_EQ(ReadTestFile(d / "real/sub/g.txt"), "world");
  ASSERT_EQ(::symlink("a/sub", (d / "inside").c_str()), 0);
  EXPECT_EQ(Outcome(CopyPath(kBg, d / "a", d / "inside")), "refused: cannot copy a directory into itself");
}

TEST(ChmodTest, ModeTextAndRecursionSkipsLinks) {
  const struct {
    const char* text;
    int want;  // -1: refused
  } cases[] = {{"644", 0644},
               {"0644", 0644},
               {"0o755", 0755},
               {"4755", 04755},
               {"7777", 07777},
               {"0o", -1},
               {"0O644", -1},
               {"8", -1},
               {"+644", -1},
               {"10000", -1},
               {"", -1},
               {"000644", 0644},
               {"00000644", 0644},
               // Long enough to wrap a 32-bit value round to 0644.
               {"20000000000644", -1}};
  for (const auto& c : cases) {
    // Valid modes run from 0 to 07777, so -1 cannot be mistaken for one. "10000" is the first
    // value above that range; leading zeros do not count towards the length.
    auto m = ParseMode(c.text);
    EXPECT_EQ(m ? static_cast<int>(*m) : -1, c.want) << c.text;
  }

  TempDir d, outside;
  WriteTestFile(outside / "secret", "s", 0600);
  WriteTestFile(d / "t/f", "x", 0600);
  // chmod() follows links, so a recursive walk that did not skip this one would turn the outside
  // file from 0600 into 0755.
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (d / "t/ln").c_str()), 0);
  ASSERT_TRUE(ChangeMode(kBg, d / "t", "0o755", true));
  EXPECT_EQ(ModeOf(d / "t"), 0755u);
  EXPECT_EQ(ModeOf(d / "t/f"), 0755u);
  EXPECT_EQ(ModeOf(outside / "secret"), 0600u);
  ASSERT_TRUE(ChangeMode(kBg, d / "t/f", "4755", false));
  EXPECT_EQ(ModeOf(d / "t/f"), 04755u);
  EXPECT_EQ(Outcome(ChangeMode(kBg, d / "t/f", "9", false)), "refused: mode must be octal, e.g. 644 or 0755");
}

TEST(DeleteTest, RootMissingNonEmptyAndLinks) {
  // This names the machine's real root with recursion on, so the refusal has to come before
  // anything is removed.
  EXPECT_EQ(Outcome(DeletePath(kBg, "/", true)), "refused: refusing to delete filesystem root");
  TempDir d, outside;
  WriteTestFile(outside / "keep", "k");
  WriteTestFile(d / "t/x", "x");
  // Recursion must remove this link as an entry; going through it would empty the other directory.
  ASSERT_EQ(::symlink(outside.Path().c_str(), (d / "t/ln").c_str()), 0);
  auto not_empty = DeletePath(kBg, d / "t", false);
  ASSERT_FALSE(not_empty);
  EXPECT_TRUE(Is(not_empty.error(), kErrNotEmpty));
  EXPECT_EQ(not_empty.error().Errno(), 0);  // not to be taken for "already exists"
  EXPECT_EQ(not_empty.error().Message(), "remove " + d / "t" + ": Directory not empty");
  EXPECT_EQ(ErrnoOf(DeletePath(kBg, d / "missing", false)), ENOENT);
  // The flag does more than allow recursion: with it a missing path is a success, without it the
  // same call gives ENOENT.
  EXPECT_TRUE(DeletePath(kBg, d / "missing", true));
  ASSERT_TRUE(DeletePath(kBg, d / "t", true));
  EXPECT_FALSE(Exists(d / "t"));
  EXPECT_EQ(ReadTestFile(outside / "keep"), "k");

  // Unconfined, a link is deleted as named.
  ASSERT_EQ(::symlink((outside / "keep").c_str(), (d / "ln2").c_str()), 0);
  ASSERT_TRUE(DeletePath(kBg, d / "ln2", false));
  EXPECT_TRUE(Exists(outside / "keep"));
}

// Hostile layouts under confinement: links inside the root that lead out.
TEST(ConfinedOperationsTest, LinksLeadingOutAreRefused) {
  TempDir root, outside;
  WriteTestFile(outside / "secret", "s");
  // Three ways out of the root: a link to a file, one to a directory, and one whose target does
  // not exist yet.
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (root / "ln").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), (root / "dirln").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "created-by-agent").c_str(), (root / "dangling").c_str()), 0);
  auto ctx = Confined({root.Path()});

  EXPECT_EQ(Outcome(ReadFile(ctx, root / "ln", 0)), "refused: path is outside the directories this access covers");
  EXPECT_FALSE(WriteFile(ctx, root / "ln", "x", {0, false}));
  EXPECT_FALSE(WriteFile(ctx, root / "dirln/new", "x", {0, false}));
  EXPECT_FALSE(CopyPath(ctx, root / "dirln", root / "copy"));
  EXPECT_EQ(ReadTestFile(outside / "secret"), "s");

  WriteTestFile(root / "real/f", "inside");
  // The check leaves a dangling link as a plain name; acting on it must not
  // follow it and create the target outside.
  for (int i = 0; i < 5; ++i) {
    Result<void> r;
    // Cases 0, 1 and 4 have the dangling link as the last element, cases 2 and 3 go through it as
    // a directory. Each is a separate way to create the outside target by accident.
    switch (i) {
      case 0: r = WriteFile(ctx, root / "dangling", "x", {0, false}); break;
      case 1: r = CreateFile(ctx, root / "dangling"); break;
      case 2: r = MakeDirectory(ctx, root / "dangling/sub"); break;
      case 3: r = WriteFile(ctx, root / "dangling/f", "x", {0, false}); break;
      case 4: r = CopyPath(ctx, root / "real/f", root / "dangling"); break;
    }
    EXPECT_FALSE(r) << i;
    EXPECT_FALSE(Exists(outside / "created-by-agent")) << i;
  }

  // Links that stay inside are followed by the check.
  ASSERT_EQ(::symlink("real", (root / "inner").c_str()), 0);
  auto in = ReadFile(ctx, root / "inner/f", 0);
  ASSERT_TRUE(in) << Outcome(in);
  EXPECT_EQ(in->data, "inside");
  ASSERT_TRUE(WriteFile(ctx, root / "inner/g", "g", {0, false}));
  EXPECT_EQ(ReadTestFile(root / "real/g"), "g");
  // Under confinement a link named in a request stands for its target.
  ASSERT_TRUE(DeletePath(ctx, root / "inner", true));
  EXPECT_FALSE(Exists(root / "real"));
  // The request was resolved to real, which is gone with its files, and the link is left dangling.
  // Exists uses lstat, so it still sees the link.
  EXPECT_TRUE(Exists(root / "inner"));
}

TEST(ConfinedOperationsTest, TwoRootsAndProtection) {
  TempDir a, b;
  // Spelling out the vector type picks the Confined overload that takes protection entries rather
  // than the one for plain paths.
  auto ctx = Confined(std::vector<GrantedRoot>{{a.Path(), {}}, {b.Path(), {"spec.json"}}});
  EXPECT_TRUE(WriteFile(ctx, a / "x", "1", {0, false}));
  // Source and destination are checked separately, so they may lie under different roots. The next
  // copy fails on the destination's protection alone.
  EXPECT_TRUE(CopyPath(ctx, a / "x", b / "y"));
  EXPECT_EQ(Outcome(CopyPath(ctx, a / "x", b / "spec.json")),
            "refused: this file belongs to Halvo and cannot be changed here");
  EXPECT_EQ(Outcome(DeletePath(ctx, b.Path(), true)),
            "refused: this directory is the root of your access and cannot be changed");
  EXPECT_EQ(Outcome(ReadFile(ctx, "/etc/hostname", 0)), "refused: path is outside the directories this access covers");
  auto listed = ListDirectory(ctx, b.Path() + "/", false);
  ASSERT_TRUE(listed) << Outcome(listed);
  EXPECT_EQ(listed->path, b.Path());
}

}  // namespace
}  // namespace halvo::files
