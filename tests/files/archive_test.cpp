#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>

#include "archive_fixture.h"
#include "files/extract.h"
#include "files/pack.h"
#include "fixture.h"

namespace halvo::files {
namespace {

using ::testing::ElementsAre;
using testing::ErrnoOf;
using testing::Exists;
using testing::ModeOf;
using testing::Outcome;
using testing::ReadTestFile;
using testing::TempDir;
using testing::TestEntry;
using testing::TestFormat;
using testing::WriteTestArchive;
using testing::WriteTestFile;

const Context kBg = Context::Background();

// Keeps the archive's order and does not sort, so the comparisons with ElementsAre also pin the
// order of the entries.
std::vector<std::string> Names(const std::vector<testing::Listed>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Gives each test a fresh tree with a nested directory, two files and a relative link, so one pack
// covers the three kinds of entry.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTestFile(d_ / "site/index.html", "<html>");
    WriteTestFile(d_ / "site/css/a.css", "body{}");
    ASSERT_EQ(::symlink("index.html", (d_ / "site/home").c_str()), 0);
  }
  TempDir d_;
};

TEST_F(ArchiveTest, TarGzEntriesInWalkOrderWithLinks) {
  // The empty last argument leaves the format to the file name.
  ASSERT_TRUE(CreateArchive(kBg, {d_ / "site"}, d_ / "site.tar.gz", ""));
  auto entries = testing::ListArchive(d_ / "site.tar.gz", false);
  // Names start with the last part of the source path, directories end in a slash, and siblings
  // come sorted by name: css, home, index.html.
  EXPECT_THAT(Names(entries), ElementsAre("site/", "site/css/", "site/css/a.css", "site/home", "site/index.html"));
  EXPECT_EQ(entries[2].content, "body{}");
  EXPECT_EQ(entries[3].type, static_cast<unsigned>(AE_IFLNK));
  EXPECT_EQ(entries[3].link, "index.html");
}

TEST_F(ArchiveTest, ZipByNameOrFormatLeavesLinksOut) {
  // The suffix is matched without regard to case, whereas the format argument, tested below, is
  // not.
  ASSERT_TRUE(CreateArchive(kBg, {d_ / "site"}, d_ / "backup.ZIP", ""));
  auto entries = testing::ListArchive(d_ / "backup.ZIP", true);
  EXPECT_THAT(Names(entries), ElementsAre("site/", "site/css/", "site/css/a.css", "site/index.html"));
  // Index 3 is index.html here, not home as in the tar.gz test, because the link has no entry.
  EXPECT_EQ(entries[3].content, "<html>");
  // Only the exact "zip" makes a zip: upper case gives tar.gz despite the name.
  ASSERT_TRUE(CreateArchive(kBg, {d_ / "site/index.html"}, d_ / "x.zip", "ZIP"));
  // Reading the file with the tar reader shows what it really holds. A source that is a plain file
  // gives one entry with just its base name.
  EXPECT_THAT(Names(testing::ListArchive(d_ / "x.zip", false)), ElementsAre("index.html"));
}

TEST_F(ArchiveTest, SocketFitsAZipButNotATar) {
  const std::string sock = d_ / "site/sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length must be strictly less than the array, so that a zero byte from the cleared
  // structure is left to end the path.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  sock.copy(addr.sun_path, sock.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Binding creates the socket's name in the tree, and the name stays after the descriptor is
  // closed, so the packer meets it as a directory entry.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  auto zip = CreateArchive(kBg, {d_ / "site"}, d_ / "site.zip", "");
  ASSERT_TRUE(zip) << Outcome(zip);
  auto entries = testing::ListArchive(d_ / "site.zip", true);
  EXPECT_THAT(Names(entries), ElementsAre("site/", "site/css/", "site/css/a.css", "site/index.html", "site/sock"));
  // A socket has no content to read, so its zip entry is empty.
  EXPECT_EQ(entries[4].content, "");
  // The same tree fails as tar.gz, and the partly written archive must be gone afterwards.
  EXPECT_FALSE(CreateArchive(kBg, {d_ / "site"}, d_ / "site.tar.gz", ""));
  EXPECT_FALSE(Exists(d_ / "site.tar.gz"));
}

TEST_F(ArchiveTest, RefusalsLeaveNothingBehind) {
  EXPECT_EQ(Outcome(CreateArchive(kBg, {}, d_ / "t.tar.gz", "")), "refused: no source paths");
  WriteTestFile(d_ / "exists.tar.gz", "mine");
  // The target must not exist yet. The next check shows that the earlier content survives the
  // refusal, so the clean-up after a failure must not touch a file that this request did not
  // create.
  EXPECT_EQ(ErrnoOf(CreateArchive(kBg, {d_ / "site"}, d_ / "exists.tar.gz", "")), EEXIST);
  EXPECT_EQ(ReadTestFile(d_ / "exists.tar.gz"), "mine");
  // A source that fails half-way removes the archive this request created.
  EXPECT_EQ(ErrnoOf(CreateArchive(kBg, {d_ / "site", d_ / "missing"}, d_ / "half.tar.gz", "")), ENOENT);
  EXPECT_FALSE(Exists(d_ / "half.tar.gz"));
}

TEST_F(ArchiveTest, ExtractRoundTripBesideTheArchive) {
  // The archives go into a directory of their own, so that extracting beside them makes out/site
  // and does not land on the original site tree.
  ASSERT_EQ(::mkdir((d_ / "out").c_str(), 0755), 0);
  ASSERT_TRUE(CreateArchive(kBg, {d_ / "site"}, d_ / "out/site.tar.gz", ""));
  ASSERT_TRUE(CreateArchive(kBg, {d_ / "site"}, d_ / "out/site.zip", ""));
  // An empty destination means the directory that holds the archive.
  auto r = ExtractArchive(kBg, d_ / "out/site.tar.gz", "");
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(ReadTestFile(d_ / "out/site/css/a.css"), "body{}");
  // readlink adds no terminating zero. The cleared buffer, longer than the 10 characters of the
  // target, supplies it for the string comparison.
  char target[32] = {};
  ASSERT_GT(::readlink((d_ / "out/site/home").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "index.html");
  // The directory z does not exist before this call, so extraction has to create it.
  r = ExtractArchive(kBg, d_ / "out/site.zip", d_ / "z");
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(ReadTestFile(d_ / "z/site/index.html"), "<html>");
  // No such file exists, yet the error is about the format: the name is judged before the file is
  // opened.
  EXPECT_EQ(Outcome(ExtractArchive(kBg, d_ / "archive.rar", "")), "unsupported archive format: archive.rar");
}

TEST(ExtractTest, HostileEntries) {
  const std::string escapes_evil = R"(archive entry "../evil" escapes the destination)";
  // Link targets are resolved from the directory that holds the link. In the accepted case with
  // links to links, usr/bin/y climbs two levels to the destination, then goes through lib64 and
  // lib to usr/lib/y. There usr/up passes the real directory usr/lib and climbs twice, which ends
  // at the destination itself and not above it.
  const struct {
    const char* name;
    TestFormat format;
    std::vector<TestEntry> entries;
    // Names in the error are quoted with escapes: the backslash case has one backslash in its name
    // and two in the expected text.
    std::string want;  // "ok" or the error text
  } cases[] = {
      {"dot-dot", TestFormat::kTar, {{"../evil", AE_IFREG, "x"}}, escapes_evil},
      {"zip slip", TestFormat::kZip, {{"../evil", AE_IFREG, "x"}}, escapes_evil},
      {"absolute",
       TestFormat::kTarGz,
       {{"/etc/passwd", AE_IFREG, "x"}},
       R"(archive entry "/etc/passwd" escapes the destination)"},
      {"backslash", TestFormat::kTar, {{"\\x", AE_IFREG, "x"}}, R"(archive entry "\\x" escapes the destination)"},
      {"climbing inside the name",
       TestFormat::kTar,
       {{"a/../../x", AE_IFREG, "x"}},
       R"(archive entry "a/../../x" escapes the destination)"},
      {"link leaving the destination",
       TestFormat::kTar,
       {{"sub/up", AE_IFLNK, "../../etc"}},
       R"(symlink "sub/up" escapes the destination)"},
      {"absolute link", TestFormat::kTar, {{"abs", AE_IFLNK, "/etc"}}, R"(symlink "abs" escapes the destination)"},
      {"links that stay inside",
       TestFormat::kTar,
       {{"sub/file", AE_IFREG, "f"}, {"sub/back", AE_IFLNK, "../"}, {"to", AE_IFLNK, "sub/file"}},
       "ok"},
      {"names that clean inside", TestFormat::kTar, {{"a/../b", AE_IFREG, "b"}, {"./c", AE_IFREG, "c"}}, "ok"},
      // Read as text, e names d; through the earlier link d/up it names the
      // destination's parent.
      {"chain through an earlier link",
       TestFormat::kTar,
       {{"d/", AE_IFDIR, "", 0755}, {"d/up", AE_IFLNK, ".."}, {"e", AE_IFLNK, "d/up/.."}},
       R"(symlink "e" escapes the destination)"},
      // The destination lies three levels below "/": this one reads as
      // x/etc and would name /etc.
      {"deeper chain to /etc",
       TestFormat::kTar,
       {{"x/y/z/", AE_IFDIR, "", 0755}, {"x/y/z/up", AE_IFLNK, "../../.."}, {"e", AE_IFLNK, "x/y/z/up/../../../etc"}},
       R"(symlink "e" escapes the destination)"},
      // The link is made before the name it climbs through: a later entry
      // could turn d/up into a link.
      {"chain whose middle comes later",
       TestFormat::kTar,
       {{"e", AE_IFLNK, "d/up/.."}, {"d/", AE_IFDIR, "", 0755}, {"d/up", AE_IFLNK, ".."}},
       R"(symlink "e" escapes the destination)"},
      {"climbing out of a link, which a later entry may replace",
       TestFormat::kTar,
       {{"s/t/", AE_IFDIR, "", 0755}, {"x", AE_IFLNK, "s/t"}, {"e", AE_IFLNK, "x/.."}},
       R"(symlink "e" escapes the destination)"},
      {"links to links and through real directories",
       TestFormat::kTar,
       {{"usr/lib/y", AE_IFREG, "y"},
        {"lib", AE_IFLNK, "usr/lib"},
        {"lib64", AE_IFLNK, "lib"},
        {"usr/bin/y", AE_IFLNK, "../../lib64/y"},
        {"usr/up", AE_IFLNK, "lib/../.."}},
       "ok"},
      // Hard links are never made, wherever they point.
      {"hard links", TestFormat::kTar, {{"h", testing::kTestHardlink, "../evil"}}, "ok"},
  };
  for (const auto& c : cases) {
    TempDir d;
    // Written under one name and then renamed to suit its format, because ExtractArchive chooses
    // the reader by the suffix.
    WriteTestArchive(d / "a.tar", c.format, c.entries);
    const std::string archive_path = d / (c.format == TestFormat::kZip     ? "a.zip"
                                          : c.format == TestFormat::kTarGz ? "a.tgz"
                                                                           : "a.tar");
    if (archive_path != d / "a.tar") {
      ASSERT_EQ(::rename((d / "a.tar").c_str(), archive_path.c_str()), 0);
    }
    EXPECT_EQ(Outcome(ExtractArchive(kBg, archive_path, d / "dest")), c.want) << c.name;
    // From dest, "../evil" names this path beside it, so a file here would mean that an entry got
    // out.
    EXPECT_FALSE(Exists(d / "evil")) << c.name;
    // In the cases that have an entry e, it is the link to be refused, so it must not exist even
    // where the entries before it were extracted.
    EXPECT_FALSE(Exists(d / "dest/e")) << c.name;
    // The hard link case ends in "ok", so this check is what shows that the entry was skipped and
    // not made.
    EXPECT_FALSE(Exists(d / "dest/h")) << c.name;
  }
  // The loop compares just the outcome. This repeats the case of names that clean inside to see
  // where the files land: "a/../b" becomes b and "./c" becomes c.
  TempDir d;
  WriteTestArchive(d / "a.tar", TestFormat::kTar, {{"a/../b", AE_IFREG, "b"}, {"./c", AE_IFREG, "c"}});
  ASSERT_TRUE(ExtractArchive(kBg, d / "a.tar", d / "dest"));
  EXPECT_EQ(ReadTestFile(d / "dest/b"), "b");
  EXPECT_EQ(ReadTestFile(d / "dest/c"), "c");
}

TEST(ExtractTest, NeverWritesThroughALink) {
  // A second temporary directory stands for the world beyond the destination. Its being empty at
  // the end is the proof.
  TempDir d, outside;
  // The archive's own link, then an entry below it.
  WriteTestArchive(d / "a.tar", TestFormat::kTar,
                   {{"sub/", AE_IFDIR, "", 0755}, {"d", AE_IFLNK, "sub"}, {"d/x", AE_IFREG, "x"}});
  // The link d leads to sub, which is inside the destination, and the entry d/x is refused all the
  // same. Where a link points does not matter when an entry would be written through it.
  EXPECT_FALSE(ExtractArchive(kBg, d / "a.tar", d / "dest"));
  EXPECT_FALSE(Exists(d / "dest/sub/x"));
  // A link that was there before, pointing outside: neither a file nor a
  // directory entry goes through it.
  ASSERT_EQ(::mkdir((d / "dest2").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), (d / "dest2/out").c_str()), 0);
  // The file this link points to does not exist. A plain creating open would follow the link and
  // create it outside, which the check on outside/file would catch.
  ASSERT_EQ(::symlink((outside / "file").c_str(), (d / "dest2/file").c_str()), 0);
  // Nor does a new link lead out through it.
  for (const auto& e : std::vector<TestEntry>{{"out/x", AE_IFREG, "x"},
                                              {"out/dir/", AE_IFDIR, "", 0755},
                                              {"file", AE_IFREG, "x"},
                                              {"via", AE_IFLNK, "out"},
                                              {"below", AE_IFLNK, "out/x"}}) {
    // One entry to an archive, so that each is refused on its own account and an early refusal
    // cannot hide a later entry that gets through.
    WriteTestArchive(d / "b.tar", TestFormat::kTar, {e});
    EXPECT_FALSE(ExtractArchive(kBg, d / "b.tar", d / "dest2")) << e.name;
  }
  EXPECT_FALSE(Exists(outside / "x"));
  EXPECT_FALSE(Exists(outside / "dir"));
  EXPECT_FALSE(Exists(outside / "file"));
  // The target of via is "out", which looks harmless as text. It must be refused because out is
  // already a link that leaves the destination.
  EXPECT_FALSE(Exists(d / "dest2/via"));
  EXPECT_FALSE(Exists(d / "dest2/below"));
}

// What is in a link's place goes, an empty directory included; but not a
// directory an earlier link climbs through with "..", whose meaning would
// change. A link refused leaves no directories made for it.
TEST(ExtractTest, LinksReplaceWhatIsInTheirPlace) {
  TempDir d;
  WriteTestArchive(d / "a.tar", TestFormat::kTar,
                   {{"d/", AE_IFDIR, "", 0755}, {"f", AE_IFREG, "x"}, {"d", AE_IFLNK, "f"}, {"f", AE_IFLNK, "d"}});
  ASSERT_EQ(Outcome(ExtractArchive(kBg, d / "a.tar", d / "one")), "ok");
  char target[16] = {};
  ASSERT_GT(::readlink((d / "one/d").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "f");

  WriteTestArchive(d / "b.tar", TestFormat::kTar,
                   {{"d/", AE_IFDIR, "", 0755}, {"up", AE_IFLNK, "d/.."}, {"d", AE_IFLNK, "."}});
  EXPECT_THAT(Outcome(ExtractArchive(kBg, d / "b.tar", d / "two")), ::testing::HasSubstr("File exists"));
  struct stat st {};
  ASSERT_EQ(::lstat((d / "two/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  WriteTestArchive(d / "c.tar", TestFormat::kTar, {{"a/b/l", AE_IFLNK, "../../../etc"}});
  EXPECT_EQ(Outcome(ExtractArchive(kBg, d / "c.tar", d / "three")), R"(symlink "a/b/l" escapes the destination)");
  EXPECT_FALSE(Exists(d / "three/a"));
  // The archive's name is checked before the destination is made.
  WriteTestFile(d / "x.rar", "x");
  EXPECT_EQ(Outcome(ExtractArchive(kBg, d / "x.rar", d / "four")), "unsupported archive format: x.rar");
  EXPECT_FALSE(Exists(d / "four"));
}

TEST(ExtractTest, ModesAndDefaults) {
  TempDir d;
  ::umask(022);
  // The umask is fixed first because it can clear bits from the mode of a new file. The value 022
  // takes nothing from 0750 or 0644, so the expected modes do not depend on the caller's setting.
  WriteTestArchive(d / "a.tar", TestFormat::kTar,
                   {{"zero", AE_IFREG, "z", 0},
                    {"exec", AE_IFREG, "e", 0750},
                    {"locked/", AE_IFDIR, "", 0},
                    {"fifo", AE_IFIFO, "", 0644}});
  ASSERT_TRUE(ExtractArchive(kBg, d / "a.tar", d / "dest"));
  // A file stored with mode 0 gets 0644 instead, while a directory stored with mode 0 keeps it, as
  // the check on locked shows.
  EXPECT_EQ(ModeOf(d / "dest/zero"), 0644u);
  EXPECT_EQ(ModeOf(d / "dest/exec"), 0750u);
  EXPECT_EQ(ModeOf(d / "dest/locked"), 0u);
  // The pipe is left out without making the extraction fail.
  EXPECT_FALSE(Exists(d / "dest/fifo"));
}

TEST(ExtractTest, SizeBudget) {
  TempDir d;
  // The two files hold 5 bytes each, 10 in all, so a limit of 10 is reached and fails while a
  // limit of 11 succeeds.
  WriteTestArchive(d / "a.tar", TestFormat::kTar, {{"one", AE_IFREG, "12345"}, {"two", AE_IFREG, "67890"}});
  // Exactly reaching the budget counts as exceeding it.
  EXPECT_EQ(Outcome(ExtractArchive(kBg, d / "a.tar", d / "exact", 10)), "archive exceeds the extraction size limit");
  EXPECT_EQ(ReadTestFile(d / "exact/two"), "67890");  // keeps what was written
  EXPECT_TRUE(ExtractArchive(kBg, d / "a.tar", d / "fits", 11));
  // Nothing left: the file is not even created.
  WriteTestArchive(d / "b.tar", TestFormat::kTar, {{"one", AE_IFREG, "12345"}, {"two", AE_IFREG, ""}});
  // The 5 bytes of "one" use up the limit of 5. The file "two" is empty and would add nothing, yet
  // extraction must stop before it.
  EXPECT_FALSE(ExtractArchive(kBg, d / "b.tar", d / "none", 5));
  EXPECT_FALSE(Exists(d / "none/two"));
}

TEST(ExtractTest, EntryCountLimit) {
  TempDir d;
  // Pipes are counted and name-checked but not created: cheap entries.
  std::vector<TestEntry> entries(kMaxArchiveEntries, TestEntry{"p", AE_IFIFO, "", 0644});
  // Exactly kMaxArchiveEntries entries must pass, and the one added below tips the count over. All
  // share one name, so repeated names count separately.
  WriteTestArchive(d / "ok.tgz", TestFormat::kTarGz, entries);
  EXPECT_TRUE(ExtractArchive(kBg, d / "ok.tgz", d / "ok"));
  entries.push_back(TestEntry{"p", AE_IFIFO, "", 0644});
  WriteTestArchive(d / "over.tgz", TestFormat::kTarGz, entries);
  EXPECT_EQ(Outcome(ExtractArchive(kBg, d / "over.tgz", d / "over")), "archive has too many entries");

  // A zip is counted before anything is written.
  std::vector<TestEntry> zip(kMaxArchiveEntries + 1, TestEntry{"d/", AE_IFDIR, "", 0755});
  // The file comes first, so extraction that counted as it went would have written it long before
  // reaching the limit. Its absence shows that the count was taken beforehand.
  zip.front() = TestEntry{"first", AE_IFREG, "x"};
  WriteTestArchive(d / "over.zip", TestFormat::kZip, zip);
  EXPECT_EQ(Outcome(ExtractArchive(kBg, d / "over.zip", d / "zdest")), "archive has too many entries");
  EXPECT_FALSE(Exists(d / "zdest/first"));
}

TEST(ExtractTest, ConfinedDestination) {
  TempDir root;
  WriteTestArchive(root / "a.tar", TestFormat::kTar, {{"f", AE_IFREG, "x"}});
  // The context limits access to the temporary root. The empty destination resolves to that root,
  // as the archive lies directly in it, and is refused, while a new directory below it is
  // accepted.
  auto ctx = testing::Confined({root.Path()});
  EXPECT_EQ(Outcome(ExtractArchive(ctx, root / "a.tar", "")),
            "refused: this directory is the root of your access and cannot be changed");
  EXPECT_TRUE(ExtractArchive(ctx, root / "a.tar", root / "sub"));
  EXPECT_EQ(ReadTestFile(root / "sub/f"), "x");
}

}  // namespace
}  // namespace halvo::files

namespace halvo::files {
namespace {

// The output of a shell command run with a UTF-8 locale, as an operator's
// terminal has; fails the test loudly when the command is missing.
std::string Tool(const std::string& cmd, const std::string& out_file) {
  const int rc = std::system(("LC_ALL=C.UTF-8 " + cmd + " > " + out_file + " 2>&1").c_str());
  const std::string out = ReadTestFile(out_file);
  EXPECT_EQ(rc, 0) << cmd << ": " << out
                   << "\n(needs python3, unzip, tar and bsdtar: apt-get install python3 unzip tar libarchive-tools)";
  return out;
}

// Non-ASCII names go both ways between the agent and the tools people use:
// a zip written by Python's zipfile (names flagged UTF-8) or bsdtar, a tar
// written by GNU tar, and the agent's own zip and tar.gz read back by them.
TEST(ArchiveNamesTest, NonAsciiNamesRoundTripWithCommonTools) {
  TempDir d;
  const std::string out = d / "tool.out";
  const std::string cafe = "caf\xc3\xa9.txt", dir = "\xc3\xbcml\xc3\xa4ut";
  Tool("python3 -c \"import zipfile; z = zipfile.ZipFile('" + d / "py.zip" +
           "', 'w'); z.writestr('caf\\u00e9.txt', 'x'); z.writestr('\\u00fcml\\u00e4ut/n.txt', 'y'); z.close()\"",
       out);
  ASSERT_EQ(Outcome(ExtractArchive(kBg, d / "py.zip", d / "from-py")), "ok");
  EXPECT_EQ(ReadTestFile(d / "from-py/" + cafe), "x");
  EXPECT_EQ(ReadTestFile(d / "from-py/" + dir + "/n.txt"), "y");

  WriteTestFile(d / "src/" + dir + "/" + cafe, "z");
  Tool("tar -C " + d / "src" + " -cf " + d / "gnu.tar " + dir, out);
  Tool("bsdtar -C " + d / "src" + " --format zip -cf " + d / "bsd.zip " + dir, out);
  for (const char* archive : {"gnu.tar", "bsd.zip"}) {
    ASSERT_EQ(Outcome(ExtractArchive(kBg, d / archive, d / (std::string("from-") + archive))), "ok") << archive;
    EXPECT_EQ(ReadTestFile(d / (std::string("from-") + archive) + "/" + dir + "/" + cafe), "z") << archive;
  }

  ASSERT_EQ(Outcome(CreateArchive(kBg, {d / "src/" + dir}, d / "agent.zip", "")), "ok");
  ASSERT_EQ(Outcome(CreateArchive(kBg, {d / "src/" + dir}, d / "agent.tar.gz", "")), "ok");
  const std::string file = dir + "/" + cafe;
  // Python reads the name itself, not mojibake, because the entry says UTF-8.
  EXPECT_EQ(Tool("python3 -c \"import zipfile; [print(i.filename, i.flag_bits & 0x800) for i in zipfile.ZipFile('" +
                     d / "agent.zip" + "').infolist() if not i.is_dir()]\"",
                 out),
            file + " 2048\n");
  EXPECT_THAT(Tool("unzip -Z1 " + d / "agent.zip", out), ::testing::HasSubstr(file + "\n"));
  Tool("unzip -q -d " + d / "unzipped " + d / "agent.zip", out);
  EXPECT_EQ(ReadTestFile(d / "unzipped/" + file), "z");
  EXPECT_THAT(Tool("tar -tzf " + d / "agent.tar.gz", out), ::testing::HasSubstr(file + "\n"));
  EXPECT_THAT(Tool("bsdtar -tzf " + d / "agent.tar.gz", out), ::testing::HasSubstr(file + "\n"));
  EXPECT_THAT(Tool("bsdtar -tf " + d / "agent.zip", out), ::testing::HasSubstr(file + "\n"));

  // A name that is not UTF-8 still packs, and comes back byte for byte
  // from the tar form.
  WriteTestFile(d / "odd/\xff.bin", "o");
  ASSERT_EQ(Outcome(CreateArchive(kBg, {d / "odd"}, d / "odd.tar.gz", "")), "ok");
  ASSERT_EQ(Outcome(CreateArchive(kBg, {d / "odd"}, d / "odd.zip", "")), "ok");
  ASSERT_EQ(Outcome(ExtractArchive(kBg, d / "odd.tar.gz", d / "from-odd")), "ok");
  EXPECT_EQ(ReadTestFile(d / "from-odd/odd/\xff.bin"), "o");
}

}  // namespace
}  // namespace halvo::files
