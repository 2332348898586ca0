#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "archive_fixture.h"
#include "files/extract.h"
#include "files/pack.h"
#include "fixture.h"

namespace halvo::files {
namespace {

using testing::ErrnoOf;
using testing::exists;
using testing::modeOf;
using testing::Outcome;
using testing::readFile;
using testing::TempDir;
using testing::TestEntry;
using testing::TestFormat;
using testing::writeFile;
using testing::writeTestArchive;
using ::testing::ElementsAre;

const Context bg = Context::Background();

std::vector<std::string> names(const std::vector<testing::Listed>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(d / "site/index.html", "<html>");
    writeFile(d / "site/css/a.css", "body{}");
    ASSERT_EQ(::symlink("index.html", (d / "site/home").c_str()), 0);
  }
  TempDir d;
};

TEST_F(ArchiveTest, TarGzEntriesInWalkOrderWithLinks) {
  ASSERT_TRUE(CreateArchive(bg, {d / "site"}, d / "site.tar.gz", ""));
  auto entries = testing::listArchive(d / "site.tar.gz", false);
  EXPECT_THAT(names(entries), ElementsAre("site/", "site/css/", "site/css/a.css", "site/home", "site/index.html"));
  EXPECT_EQ(entries[2].content, "body{}");
  EXPECT_EQ(entries[3].type, static_cast<unsigned>(AE_IFLNK));
  EXPECT_EQ(entries[3].link, "index.html");
}

TEST_F(ArchiveTest, ZipByNameOrFormatLeavesLinksOut) {
  ASSERT_TRUE(CreateArchive(bg, {d / "site"}, d / "backup.ZIP", ""));
  auto entries = testing::listArchive(d / "backup.ZIP", true);
  EXPECT_THAT(names(entries), ElementsAre("site/", "site/css/", "site/css/a.css", "site/index.html"));
  EXPECT_EQ(entries[3].content, "<html>");
  // Only the exact "zip" makes a zip: upper case gives tar.gz despite the name.
  ASSERT_TRUE(CreateArchive(bg, {d / "site/index.html"}, d / "x.zip", "ZIP"));
  EXPECT_THAT(names(testing::listArchive(d / "x.zip", false)), ElementsAre("index.html"));
}

TEST_F(ArchiveTest, RefusalsLeaveNothingBehind) {
  EXPECT_EQ(Outcome(CreateArchive(bg, {}, d / "t.tar.gz", "")), "refused: no source paths");
  writeFile(d / "exists.tar.gz", "mine");
  EXPECT_EQ(ErrnoOf(CreateArchive(bg, {d / "site"}, d / "exists.tar.gz", "")), EEXIST);
  EXPECT_EQ(readFile(d / "exists.tar.gz"), "mine");
  // A source that fails half-way removes the archive this request created.
  EXPECT_EQ(ErrnoOf(CreateArchive(bg, {d / "site", d / "missing"}, d / "half.tar.gz", "")), ENOENT);
  EXPECT_FALSE(exists(d / "half.tar.gz"));
}

TEST_F(ArchiveTest, ExtractRoundTripBesideTheArchive) {
  ASSERT_EQ(::mkdir((d / "out").c_str(), 0755), 0);
  ASSERT_TRUE(CreateArchive(bg, {d / "site"}, d / "out/site.tar.gz", ""));
  ASSERT_TRUE(CreateArchive(bg, {d / "site"}, d / "out/site.zip", ""));
  auto r = ExtractArchive(bg, d / "out/site.tar.gz", "");
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(readFile(d / "out/site/css/a.css"), "body{}");
  char target[32] = {};
  ASSERT_GT(::readlink((d / "out/site/home").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "index.html");
  r = ExtractArchive(bg, d / "out/site.zip", d / "z");
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(readFile(d / "z/site/index.html"), "<html>");
  EXPECT_EQ(Outcome(ExtractArchive(bg, d / "archive.rar", "")), "unsupported archive format: archive.rar");
}

TEST(ExtractTest, HostileEntries) {
  const std::string escapes_evil = R"(archive entry "../evil" escapes the destination)";
  const struct {
    const char* name;
    TestFormat format;
    std::vector<TestEntry> entries;
    std::string want;  // "ok" or the error text
  } cases[] = {
      {"dot-dot", TestFormat::Tar, {{"../evil", AE_IFREG, "x"}}, escapes_evil},
      {"zip slip", TestFormat::Zip, {{"../evil", AE_IFREG, "x"}}, escapes_evil},
      {"absolute", TestFormat::TarGz, {{"/etc/passwd", AE_IFREG, "x"}},
       R"(archive entry "/etc/passwd" escapes the destination)"},
      {"backslash", TestFormat::Tar, {{"\\x", AE_IFREG, "x"}},
       R"(archive entry "\\x" escapes the destination)"},
      {"climbing inside the name", TestFormat::Tar, {{"a/../../x", AE_IFREG, "x"}},
       R"(archive entry "a/../../x" escapes the destination)"},
      {"link leaving the destination", TestFormat::Tar, {{"sub/up", AE_IFLNK, "../../etc"}},
       R"(symlink "sub/up" escapes the destination)"},
      {"absolute link", TestFormat::Tar, {{"abs", AE_IFLNK, "/etc"}},
       R"(symlink "abs" escapes the destination)"},
      {"links that stay inside", TestFormat::Tar,
       {{"sub/file", AE_IFREG, "f"}, {"sub/back", AE_IFLNK, "../"}, {"to", AE_IFLNK, "sub/file"}}, "ok"},
      {"names that clean inside", TestFormat::Tar, {{"a/../b", AE_IFREG, "b"}, {"./c", AE_IFREG, "c"}}, "ok"},
  };
  for (const auto& c : cases) {
    TempDir d;
    writeTestArchive(d / "a.tar", c.format, c.entries);
    const std::string archive_path = d / (c.format == TestFormat::Zip ? "a.zip" : c.format == TestFormat::TarGz ? "a.tgz" : "a.tar");
    if (archive_path != d / "a.tar") {
      ASSERT_EQ(::rename((d / "a.tar").c_str(), archive_path.c_str()), 0);
    }
    EXPECT_EQ(Outcome(ExtractArchive(bg, archive_path, d / "dest")), c.want) << c.name;
    EXPECT_FALSE(exists(d / "evil")) << c.name;
  }
  TempDir d;
  writeTestArchive(d / "a.tar", TestFormat::Tar, {{"a/../b", AE_IFREG, "b"}, {"./c", AE_IFREG, "c"}});
  ASSERT_TRUE(ExtractArchive(bg, d / "a.tar", d / "dest"));
  EXPECT_EQ(readFile(d / "dest/b"), "b");
  EXPECT_EQ(readFile(d / "dest/c"), "c");
}

TEST(ExtractTest, NeverWritesThroughALink) {
  TempDir d, outside;
  // The archive's own link, then an entry below it.
  writeTestArchive(d / "a.tar", TestFormat::Tar, {{"sub/", AE_IFDIR, "", 0755}, {"d", AE_IFLNK, "sub"}, {"d/x", AE_IFREG, "x"}});
  EXPECT_FALSE(ExtractArchive(bg, d / "a.tar", d / "dest"));
  EXPECT_FALSE(exists(d / "dest/sub/x"));
  // A link that was there before, pointing outside: neither a file nor a
  // directory entry goes through it.
  ASSERT_EQ(::mkdir((d / "dest2").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (d / "dest2/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "file").c_str(), (d / "dest2/file").c_str()), 0);
  for (const auto& e : std::vector<TestEntry>{{"out/x", AE_IFREG, "x"}, {"out/dir/", AE_IFDIR, "", 0755}, {"file", AE_IFREG, "x"}}) {
    writeTestArchive(d / "b.tar", TestFormat::Tar, {e});
    EXPECT_FALSE(ExtractArchive(bg, d / "b.tar", d / "dest2")) << e.name;
  }
  EXPECT_FALSE(exists(outside / "x"));
  EXPECT_FALSE(exists(outside / "dir"));
  EXPECT_FALSE(exists(outside / "file"));
}

TEST(ExtractTest, ModesAndDefaults) {
  TempDir d;
  ::umask(022);
  writeTestArchive(d / "a.tar", TestFormat::Tar,
                   {{"zero", AE_IFREG, "z", 0}, {"exec", AE_IFREG, "e", 0750}, {"locked/", AE_IFDIR, "", 0},
                    {"fifo", AE_IFIFO, "", 0644}});
  ASSERT_TRUE(ExtractArchive(bg, d / "a.tar", d / "dest"));
  EXPECT_EQ(modeOf(d / "dest/zero"), 0644u);
  EXPECT_EQ(modeOf(d / "dest/exec"), 0750u);
  EXPECT_EQ(modeOf(d / "dest/locked"), 0u);
  EXPECT_FALSE(exists(d / "dest/fifo"));
}

TEST(ExtractTest, SizeBudget) {
  TempDir d;
  writeTestArchive(d / "a.tar", TestFormat::Tar, {{"one", AE_IFREG, "12345"}, {"two", AE_IFREG, "67890"}});
  // Exactly reaching the budget counts as exceeding it.
  EXPECT_EQ(Outcome(ExtractArchive(bg, d / "a.tar", d / "exact", 10)), "archive exceeds the extraction size limit");
  EXPECT_EQ(readFile(d / "exact/two"), "67890");  // keeps what was written
  EXPECT_TRUE(ExtractArchive(bg, d / "a.tar", d / "fits", 11));
  // Nothing left: the file is not even created.
  writeTestArchive(d / "b.tar", TestFormat::Tar, {{"one", AE_IFREG, "12345"}, {"two", AE_IFREG, ""}});
  EXPECT_FALSE(ExtractArchive(bg, d / "b.tar", d / "none", 5));
  EXPECT_FALSE(exists(d / "none/two"));
}

TEST(ExtractTest, EntryCountLimit) {
  TempDir d;
  // Pipes are counted and name-checked but not created: cheap entries.
  std::vector<TestEntry> entries(kMaxArchiveEntries, TestEntry{"p", AE_IFIFO, "", 0644});
  writeTestArchive(d / "ok.tgz", TestFormat::TarGz, entries);
  EXPECT_TRUE(ExtractArchive(bg, d / "ok.tgz", d / "ok"));
  entries.push_back(TestEntry{"p", AE_IFIFO, "", 0644});
  writeTestArchive(d / "over.tgz", TestFormat::TarGz, entries);
  EXPECT_EQ(Outcome(ExtractArchive(bg, d / "over.tgz", d / "over")), "archive has too many entries");

  // A zip is counted before anything is written.
  std::vector<TestEntry> zip(kMaxArchiveEntries + 1, TestEntry{"d/", AE_IFDIR, "", 0755});
  zip.front() = TestEntry{"first", AE_IFREG, "x"};
  writeTestArchive(d / "over.zip", TestFormat::Zip, zip);
  EXPECT_EQ(Outcome(ExtractArchive(bg, d / "over.zip", d / "zdest")), "archive has too many entries");
  EXPECT_FALSE(exists(d / "zdest/first"));
}

TEST(ExtractTest, ConfinedDestination) {
  TempDir root;
  writeTestArchive(root / "a.tar", TestFormat::Tar, {{"f", AE_IFREG, "x"}});
  auto ctx = testing::confined({root.path()});
  EXPECT_EQ(Outcome(ExtractArchive(ctx, root / "a.tar", "")),
            "refused: this directory is the root of your access and cannot be changed");
  EXPECT_TRUE(ExtractArchive(ctx, root / "a.tar", root / "sub"));
  EXPECT_EQ(readFile(root / "sub/f"), "x");
}

}  // namespace
}  // namespace halvo::files
