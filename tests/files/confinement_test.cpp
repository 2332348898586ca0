#include "files/confinement.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "files/fs_error.h"
#include "files/path.h"
#include "files/place.h"
#include "fixture.h"

namespace halvo::files {
namespace {

using testing::TempDir;

// Cleaning works on text alone. In "a/../../x" the first ".." cancels "a" and the second has
// nothing left to cancel, so it stays: "../x". After a leading "/" such a ".." is dropped instead,
// as nothing lies above the root.
TEST(PathTest, CleanJoinAndWithin) {
  const struct {
    std::string in, want;
  } clean[] = {
      {"/srv//app/", "/srv/app"},
      {"/srv/./app/../other", "/srv/other"},
      {"/..", "/"},
      {"", "."},
      {"a/../../x", "../x"},
      {"./c", "c"},
      {"a/../b", "b"},
      {"/", "/"},
  };
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;

  // "/srv/app2" begins with the text "/srv/app", so a bare prefix comparison would let it in: the
  // match has to end at a "/" or at the end of the path. The root "/" already ends in its
  // separator and must still contain everything absolute.
  EXPECT_TRUE(Within("/srv/app/x", "/srv/app"));
  EXPECT_TRUE(Within("/srv/app", "/srv/app"));
  EXPECT_FALSE(Within("/srv/app2", "/srv/app"));
  EXPECT_TRUE(Within("/anything", "/"));
}

TEST(ResolvePathTest, ResolvesTheExistingPrefixAndKeepsTheRest) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((d / "real").c_str(), (d / "link").c_str()), 0);
  // The target counts from the link's own directory, d/real, so "../real" leads back to d/real.
  // Following "up" twice therefore ends where it began.
  ASSERT_EQ(::symlink("../real", (d / "real/up").c_str()), 0);  // relative target
  ASSERT_EQ(::symlink("/nonexistent/x", (d / "dangling").c_str()), 0);

  const struct {
    std::string in, want;
  } cases[] = {
      {d / "link/new/f.txt", d / "real/new/f.txt"},
      {d / "real/up/up", d / "real"},
      {d / "link/", d / "real"},
      // A link to a missing target stays a plain name.
      {d / "dangling/x", d / "dangling/x"},
      {"/nonexistent-root-dir/a/b", "/nonexistent-root-dir/a/b"},
  };
  for (const auto& c : cases) {
    auto r = ResolvePath(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Something other than a missing element is a failure.
  testing::WriteTestFile(d / "file", "x");
  // "file" exists but is no directory, so the lookup gives ENOTDIR, not ENOENT. Only a missing
  // element may be kept as plain text.
  auto r = ResolvePath(d / "file/below");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsErrno(r.error(), ENOTDIR));
}

struct CheckCase {
  const char* name;
  std::vector<GrantedRoot> roots;
  std::string path;
  bool write;
  std::string want_error;  // empty: passes
};

TEST(ConfinementTest, ReadAndWriteChecks) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d / "srv/app").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d / "srv/app2").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d / "disk").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((d / "disk").c_str(), (d / "data").c_str()), 0);
  // The text app/out/f lies under app, yet the link leads to the sibling app2. Just the resolved
  // path shows that it is outside.
  ASSERT_EQ(::symlink((d / "srv/app2").c_str(), (d / "srv/app/out").c_str()), 0);
  testing::WriteTestFile(d / "plainfile", "x");
  const auto root = [](std::string path, std::vector<std::string> protect = {}) {
    return GrantedRoot{std::move(path), std::move(protect)};
  };
  const std::string app = d / "srv/app";
  const std::string outside(kMsgOutside), at_root(kMsgRoot), prot(kMsgProtected);

  // Protection entries are relative to their root. An entry covers itself and what lies below it
  // ("data/" covers data/cache/x.bin), but not its parent or a longer name. The strings with a NUL
  // are built with explicit lengths, or they would end at the NUL.
  const CheckCase cases[] = {
      {"trailing slash on root is cleaned", {root(app + "/")}, app + "/x", true, ""},
      {"sibling with common prefix is outside", {root(app)}, d / "srv/app2/x", false, outside},
      {"dot-dot leaving the root", {root(app)}, app + "/../app2", false, outside},
      {"link inside pointing outside, read", {root(app)}, app + "/out/f", false, outside},
      {"link inside pointing outside, write", {root(app)}, app + "/out/f", true, outside},
      {"missing elements pass the write check", {root(app)}, app + "/new/dir/f.txt", true, ""},
      {"root itself may be read", {root(app)}, app, false, ""},
      {"root itself may not be changed", {root(app)}, app + "/", true, at_root},
      {"root given through a link", {root(d / "data")}, d / "data/x", true, ""},
      {"relative, missing and file roots are dropped",
       {root("rel/dir"), root(d / "missing"), root(d / "plainfile")},
       "/",
       false,
       outside},
      {"protected file", {root(app, {"spec.json"})}, app + "/spec.json", true, prot},
      {"protection is not recursive by name", {root(app, {"spec.json"})}, app + "/sub/spec.json", true, ""},
      {"protection matches whole names", {root(app, {"spec.json"})}, app + "/spec.json.bak", true, ""},
      {"protected reads are fine", {root(app, {"spec.json"})}, app + "/spec.json", false, ""},
      {"protected directory", {root(app, {"data/"})}, app + "/data/cache/x.bin", true, prot},
      {"protected directory itself", {root(app, {"data"})}, app + "/data", true, prot},
      {"parent of a protected entry", {root(app, {"data/x"})}, app + "/data", true, ""},
      {"entries are not cleaned", {root(app, {"./spec.json"})}, app + "/spec.json", true, ""},
      {"only the first containing root counts",
       {root(d / "srv"), root(app, {"spec.json"})},
       app + "/spec.json",
       true,
       ""},
      {"root / with a protected entry", {root("/", {"etc/shadow"})}, "/etc/shadow", true, prot},
      {"root / allows its other files", {root("/", {"etc/shadow"})}, "/etc/passwd", true, ""},
      {"root / itself", {root("/", {"etc/shadow"})}, "/", true, at_root},
      {"relative path", {root(app)}, "srv/app/x", false, std::string(kMsgNotAbsolute)},
      // The system calls would stop at the NUL: the root would read as /etc.
      {"root holding a NUL is dropped", {root(std::string("/etc\0", 5) + app)}, "/etc/hostname", false, outside},
      {"root holding a NUL is dropped, others stay",
       {root(std::string("/etc\0", 5) + app), root(app)},
       app + "/x",
       true,
       ""},
      {"path holding a NUL", {root(app)}, app + std::string("/evil\0.txt", 10), true, std::string(kMsgNotAbsolute)},
  };
  for (const auto& c : cases) {
    auto ctx = testing::Confined(c.roots);
    auto r = c.write ? CleanAbsWrite(ctx, c.path) : CleanAbs(ctx, c.path);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().Message());
    } else {
      // Stops the test here, because the checks below read r.error(), which a passed result does
      // not have.
      ASSERT_FALSE(r) << c.name << ": passed as " << r->path;
      EXPECT_TRUE(Is(r.error(), kErrRefused)) << c.name;
      EXPECT_EQ(r.error().Message(), c.want_error) << c.name;
    }
  }
  auto via_link = CleanAbsWrite(testing::Confined({root(d / "data")}), d / "data/x");
  ASSERT_TRUE(via_link);
  // Both fields come back resolved: d/data is a link to d/disk, so data/x is reported as disk/x
  // under the root d/disk.
  EXPECT_EQ(via_link->path, d / "disk/x");
  EXPECT_EQ(via_link->root, d / "disk");
}

TEST(ConfinementTest, WithoutRootsPathsAreOnlyCleaned) {
  TempDir d;
  ASSERT_EQ(::symlink("/etc", (d / "link").c_str()), 0);
  auto r = CleanAbsWrite(Context::Background(), d.Path() + "//link/./");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, d / "link");  // not resolved: used as named
  EXPECT_FALSE(r->confined);
  // The last string needs its length, 14: built from the bare literal it would end at the NUL and
  // be the acceptable path "/tmp/evil".
  for (const std::string& bad :
       {std::string(""), std::string("relative/x"), std::string("./x"), std::string("/tmp/evil\0.txt", 14)}) {
    auto e = CleanAbs(Context::Background(), bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(Is(e.error(), kErrRefused)) << bad;
    EXPECT_EQ(e.error().Message(), kMsgNotAbsolute);
  }
}

}  // namespace
}  // namespace halvo::files

namespace halvo::files {
namespace {

// A directory whose path is longer than PATH_MAX cannot be confirmed within
// its root; the failure names the path asked for, not a descriptor.
TEST(ConfirmWithinTest, APathBeyondPathMaxIsNamed) {
  testing::TempDir d;
  int dir = ::open(d.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const std::string elem(250, 'd');
  std::string path = d.Path();
  while (path.size() <= PATH_MAX) {
    ASSERT_EQ(::mkdirat(dir, elem.c_str(), 0755), 0);
    const int next = ::openat(dir, elem.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(next, 0);
    dir = next;
    path += "/" + elem;
  }
  auto r = ConfirmWithin(dir, d.Path(), path);
  ::close(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + path + ": File name too long");
}

}  // namespace
}  // namespace halvo::files
