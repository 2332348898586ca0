#include "files/operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "files/entry.h"
#include "files/fs_error.h"
#include "fixture.h"

namespace halvo::files {
namespace {

using testing::confined;
using testing::exists;
using testing::modeOf;
using testing::ErrnoOf;
using testing::Outcome;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using ::testing::ElementsAre;

const Context bg = Context::Background();

TEST(ModeStringTest, LettersAndPermissions) {
  const struct {
    mode_t mode;
    const char* want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"}, {S_IFDIR | 0755, "drwxr-xr-x"},  {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"}, {S_IFREG | 04755, "urwxr-xr-x"}, {S_IFDIR | 01777, "dtrwxrwxrwx"},
      {S_IFIFO | 0600, "prw-------"}, {S_IFSOCK | 0755, "Srwxr-xr-x"},  {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFREG | 02000, "g---------"},
  };
  for (const auto& c : cases) EXPECT_EQ(modeString(c.mode), c.want) << std::oct << c.mode;
}

TEST(ListTest, SortedByBytesHiddenOnRequestLinksAsLinks) {
  TempDir d;
  writeFile(d / "a", "");
  writeFile(d / "B", "");
  writeFile(d / ".env", "");
  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("dir", (d / "ln").c_str()), 0);
  auto r = ListDirectory(bg, d.path(), false);
  ASSERT_TRUE(r) << Outcome(r);
  std::vector<std::string> names;
  for (const auto& e : r->entries) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("B", "a", "dir", "ln"));
  EXPECT_EQ(r->entries[3].path, d / "ln");
  EXPECT_TRUE(r->entries[3].is_symlink);
  EXPECT_FALSE(r->entries[3].is_dir);
  EXPECT_TRUE(r->entries[2].is_dir);
  auto hidden = ListDirectory(bg, d.path(), true);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->entries.front().name, ".env");

  ASSERT_EQ(::mkdir((d / "empty").c_str(), 0755), 0);
  auto empty = ListDirectory(bg, d / "empty", false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(ErrnoOf(ListDirectory(bg, d / "a", false)), ENOTDIR);
}

TEST(StatTest, RootAndLinks) {
  auto root = StatPath(bg, "/");
  ASSERT_TRUE(root) << Outcome(root);
  EXPECT_EQ(root->name, "/");
  EXPECT_EQ(root->path, "/");
  EXPECT_TRUE(root->is_dir);
  TempDir d;
  ASSERT_EQ(::symlink("target-text", (d / "ln").c_str()), 0);
  auto ln = StatPath(bg, d / "ln");
  ASSERT_TRUE(ln) << Outcome(ln);
  EXPECT_TRUE(ln->is_symlink);
  EXPECT_EQ(ln->size, 11);
  EXPECT_EQ(ErrnoOf(StatPath(bg, d / "missing")), ENOENT);
}

TEST(ReadTest, LimitsAndTruncation) {
  TempDir d;
  writeFile(d / "five", "12345");
  const struct {
    std::int64_t max;
    std::string content;
    bool truncated;
  } cases[] = {{2, "12", true}, {0, "12345", false}, {-1, "12345", false}, {30000000, "12345", false}};
  for (const auto& c : cases) {
    auto r = ReadFile(bg, d / "five", c.max);
    ASSERT_TRUE(r) << Outcome(r);
    EXPECT_EQ(r->data, c.content) << c.max;
    EXPECT_EQ(r->size, 5);
    EXPECT_EQ(r->truncated, c.truncated) << c.max;
  }
  // Above the 24 MiB ceiling the 10 MiB default applies, not the ceiling.
  writeFile(d / "big", std::string(11 * 1024 * 1024, 'x'));
  auto big = ReadFile(bg, d / "big", 30000000);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->data.size(), 10u * 1024 * 1024);
  EXPECT_TRUE(big->truncated);
  // Kernel pseudo-files report size 0.
  auto proc = ReadFile(bg, "/proc/self/status", 0);
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->size, 0);
  EXPECT_FALSE(proc->truncated);
  auto dir = ReadFile(bg, d.path(), 0);
  EXPECT_EQ(Outcome(dir), "refused: path is a directory");
}

TEST(WriteTest, ModesAppendAndSizeLimit) {
  TempDir d;
  ::umask(022);
  ASSERT_TRUE(WriteFile(bg, d / "default", "x", {0, false}));
  EXPECT_EQ(modeOf(d / "default"), 0644u);
  ASSERT_TRUE(WriteFile(bg, d / "exec", "x", {0100755, false}));
  EXPECT_EQ(modeOf(d / "exec"), 0755u);
  ASSERT_TRUE(WriteFile(bg, d / "appended", "ab", {0, true}));
  ASSERT_TRUE(WriteFile(bg, d / "appended", "cd", {0600, true}));
  EXPECT_EQ(readFile(d / "appended"), "abcd");
  EXPECT_EQ(modeOf(d / "appended"), 0644u);  // an existing file keeps its mode
  ASSERT_TRUE(WriteFile(bg, d / "appended", "z", {0, false}));
  EXPECT_EQ(readFile(d / "appended"), "z");

  std::string limit(kMaxWriteBytes, 'a');
  EXPECT_TRUE(WriteFile(bg, d / "limit", limit, {0, false}));
  limit.push_back('a');
  EXPECT_EQ(Outcome(WriteFile(bg, d / "over", limit, {0, false})), "refused: content too large");
  EXPECT_FALSE(exists(d / "over"));
}

TEST(MkdirRenameCreateTest, ExistingThingsInTheWay) {
  TempDir d;
  EXPECT_TRUE(MakeDirectory(bg, d / "a/b/c"));
  EXPECT_TRUE(MakeDirectory(bg, d / "a/b/c"));  // exists already
  writeFile(d / "file", "old");
  EXPECT_EQ(ErrnoOf(MakeDirectory(bg, d / "file")), ENOTDIR);

  ASSERT_EQ(::mkdir((d / "emptydir").c_str(), 0755), 0);
  auto onto_dir = RenamePath(bg, d / "file", d / "emptydir");
  EXPECT_EQ(ErrnoOf(onto_dir), EEXIST) << Outcome(onto_dir);
  writeFile(d / "other", "new");
  ASSERT_TRUE(RenamePath(bg, d / "other", d / "file"));
  EXPECT_EQ(readFile(d / "file"), "new");
  EXPECT_EQ(ErrnoOf(RenamePath(bg, d / "missing", d / "x")), ENOENT);

  EXPECT_EQ(ErrnoOf(CreateFile(bg, d / "file")), EEXIST);
  EXPECT_EQ(readFile(d / "file"), "new");
  ASSERT_TRUE(CreateFile(bg, d / "fresh"));
  EXPECT_EQ(modeOf(d / "fresh"), 0644u);
}

TEST(CopyTest, TreesLinksAndRefusals) {
  TempDir d;
  writeFile(d / "a/f.txt", "hello", 0600);
  writeFile(d / "a/sub/g.txt", "world");
  ASSERT_EQ(::symlink("../f.txt", (d / "a/sub/rel").c_str()), 0);
  ASSERT_TRUE(CopyPath(bg, d / "a", d / "ab"));
  EXPECT_EQ(readFile(d / "ab/f.txt"), "hello");
  EXPECT_EQ(modeOf(d / "ab/f.txt"), 0600u);
  EXPECT_EQ(readFile(d / "ab/sub/g.txt"), "world");
  char target[64] = {};
  ASSERT_GT(::readlink((d / "ab/sub/rel").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "../f.txt");

  EXPECT_EQ(Outcome(CopyPath(bg, d / "a", d / "a/b")), "refused: cannot copy a directory into itself");
  EXPECT_EQ(Outcome(CopyPath(bg, d / "a", d / "a/")), "refused: source and destination are identical");
  // A single file into a missing directory is not found; a tree makes its parents.
  EXPECT_EQ(ErrnoOf(CopyPath(bg, d / "a/f.txt", d / "nope/f.txt")), ENOENT);
  EXPECT_TRUE(CopyPath(bg, d / "a", d / "deep/er/a"));
  EXPECT_EQ(readFile(d / "deep/er/a/sub/g.txt"), "world");
}

TEST(ChmodTest, ModeTextAndRecursionSkipsLinks) {
  const struct {
    const char* text;
    int want;  // -1: refused
  } cases[] = {{"644", 0644}, {"0644", 0644}, {"0o755", 0755}, {"4755", 04755}, {"7777", 07777}, {"0o", -1},
               {"0O644", -1}, {"8", -1},     {"+644", -1},    {"10000", -1},   {"", -1},       {"00000644", -1}};
  for (const auto& c : cases) {
    auto m = parseMode(c.text);
    EXPECT_EQ(m ? static_cast<int>(*m) : -1, c.want) << c.text;
  }

  TempDir d, outside;
  writeFile(outside / "secret", "s", 0600);
  writeFile(d / "t/f", "x", 0600);
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (d / "t/ln").c_str()), 0);
  ASSERT_TRUE(ChangeMode(bg, d / "t", "0o755", true));
  EXPECT_EQ(modeOf(d / "t"), 0755u);
  EXPECT_EQ(modeOf(d / "t/f"), 0755u);
  EXPECT_EQ(modeOf(outside / "secret"), 0600u);
  ASSERT_TRUE(ChangeMode(bg, d / "t/f", "4755", false));
  EXPECT_EQ(modeOf(d / "t/f"), 04755u);
  EXPECT_EQ(Outcome(ChangeMode(bg, d / "t/f", "9", false)), "refused: mode must be octal, e.g. 644 or 0755");
}

TEST(DeleteTest, RootMissingNonEmptyAndLinks) {
  EXPECT_EQ(Outcome(DeletePath(bg, "/", true)), "refused: refusing to delete filesystem root");
  TempDir d, outside;
  writeFile(outside / "keep", "k");
  writeFile(d / "t/x", "x");
  ASSERT_EQ(::symlink(outside.path().c_str(), (d / "t/ln").c_str()), 0);
  auto not_empty = DeletePath(bg, d / "t", false);
  ASSERT_FALSE(not_empty);
  EXPECT_TRUE(Is(not_empty.error(), ErrNotEmpty));
  EXPECT_EQ(not_empty.error().Errno(), 0);  // not to be taken for "already exists"
  EXPECT_EQ(not_empty.error().Message(), "remove " + d / "t" + ": Directory not empty");
  EXPECT_EQ(ErrnoOf(DeletePath(bg, d / "missing", false)), ENOENT);
  EXPECT_TRUE(DeletePath(bg, d / "missing", true));
  ASSERT_TRUE(DeletePath(bg, d / "t", true));
  EXPECT_FALSE(exists(d / "t"));
  EXPECT_EQ(readFile(outside / "keep"), "k");

  // Unconfined, a link is deleted as named.
  ASSERT_EQ(::symlink((outside / "keep").c_str(), (d / "ln2").c_str()), 0);
  ASSERT_TRUE(DeletePath(bg, d / "ln2", false));
  EXPECT_TRUE(exists(outside / "keep"));
}

// Hostile layouts under confinement: links inside the root that lead out.
TEST(ConfinedOperationsTest, LinksLeadingOutAreRefused) {
  TempDir root, outside;
  writeFile(outside / "secret", "s");
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (root / "ln").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (root / "dirln").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "created-by-agent").c_str(), (root / "dangling").c_str()), 0);
  auto ctx = confined({root.path()});

  EXPECT_EQ(Outcome(ReadFile(ctx, root / "ln", 0)), "refused: path is outside the directories this access covers");
  EXPECT_FALSE(WriteFile(ctx, root / "ln", "x", {0, false}));
  EXPECT_FALSE(WriteFile(ctx, root / "dirln/new", "x", {0, false}));
  EXPECT_FALSE(CopyPath(ctx, root / "dirln", root / "copy"));
  EXPECT_EQ(readFile(outside / "secret"), "s");

  writeFile(root / "real/f", "inside");
  // The check leaves a dangling link as a plain name; acting on it must not
  // follow it and create the target outside.
  for (int i = 0; i < 5; ++i) {
    Result<void> r;
    switch (i) {
      case 0: r = WriteFile(ctx, root / "dangling", "x", {0, false}); break;
      case 1: r = CreateFile(ctx, root / "dangling"); break;
      case 2: r = MakeDirectory(ctx, root / "dangling/sub"); break;
      case 3: r = WriteFile(ctx, root / "dangling/f", "x", {0, false}); break;
      case 4: r = CopyPath(ctx, root / "real/f", root / "dangling"); break;
    }
    EXPECT_FALSE(r) << i;
    EXPECT_FALSE(exists(outside / "created-by-agent")) << i;
  }

  // Links that stay inside are followed by the check.
  ASSERT_EQ(::symlink("real", (root / "inner").c_str()), 0);
  auto in = ReadFile(ctx, root / "inner/f", 0);
  ASSERT_TRUE(in) << Outcome(in);
  EXPECT_EQ(in->data, "inside");
  ASSERT_TRUE(WriteFile(ctx, root / "inner/g", "g", {0, false}));
  EXPECT_EQ(readFile(root / "real/g"), "g");
  // Under confinement a link named in a request stands for its target.
  ASSERT_TRUE(DeletePath(ctx, root / "inner", true));
  EXPECT_FALSE(exists(root / "real"));
  EXPECT_TRUE(exists(root / "inner"));
}

TEST(ConfinedOperationsTest, TwoRootsAndProtection) {
  TempDir a, b;
  auto ctx = confined(std::vector<GrantedRoot>{{a.path(), {}}, {b.path(), {"spec.json"}}});
  EXPECT_TRUE(WriteFile(ctx, a / "x", "1", {0, false}));
  EXPECT_TRUE(CopyPath(ctx, a / "x", b / "y"));
  EXPECT_EQ(Outcome(CopyPath(ctx, a / "x", b / "spec.json")),
            "refused: this file belongs to Halvo and cannot be changed here");
  EXPECT_EQ(Outcome(DeletePath(ctx, b.path(), true)),
            "refused: this directory is the root of your access and cannot be changed");
  EXPECT_EQ(Outcome(ReadFile(ctx, "/etc/hostname", 0)),
            "refused: path is outside the directories this access covers");
  auto listed = ListDirectory(ctx, b.path() + "/", false);
  ASSERT_TRUE(listed) << Outcome(listed);
  EXPECT_EQ(listed->path, b.path());
}

}  // namespace
}  // namespace halvo::files
