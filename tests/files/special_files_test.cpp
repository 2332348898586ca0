// Named pipes in the places a file operation opens: none may wait in open()
// for a peer that never comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <span>

#include "archive_fixture.h"
#include "files/download.h"
#include "files/extract.h"
#include "files/operations.h"
#include "fixture.h"

namespace halvo::files {
namespace {

using testing::Outcome;
using testing::TempDir;
using testing::WithoutWaitingOn;
using testing::WriteTestFile;

const Context kBg = Context::Background();

TEST(SpecialFilesTest, NothingWaitsOnAFifo) {
  TempDir d;
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((d / "a.tar.gz").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((d / "dest").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((d / "dest/p").c_str(), 0644), 0);
  testing::WriteTestArchive(d / "p.tar", testing::TestFormat::kTar, {{"p", AE_IFREG, "x"}});
  WriteTestFile(d / "file", "x");
  const std::string not_regular = "refused: " + d / "fifo" + ": not a regular file";

  const struct {
    const char* name;
    std::string fifo;
    std::function<std::string()> op;
    std::string want;  // the outcome; empty: any failure
  } cases[] = {
      {"read", d / "fifo", [&] { return Outcome(ReadFile(kBg, d / "fifo", 0)); }, not_regular},
      {"download", d / "fifo",
       [&] {
         auto dl = Download::Prepare(kBg, {d / "fifo"}, false);
         if (!dl) return Outcome(dl);
         return Outcome(dl->Open(kBg));
       },
       not_regular},
      {"copy from", d / "fifo", [&] { return Outcome(CopyPath(kBg, d / "fifo", d / "copy")); }, not_regular},
      // Written in place, as a FIFO is not replaced: without a reader it fails.
      {"write", d / "fifo",
       [&] {
         return Outcome(WriteFile(kBg, d / "fifo", "x", {0, false}));
       },
       ""},
      {"copy onto", d / "fifo", [&] { return Outcome(CopyPath(kBg, d / "file", d / "fifo")); }, ""},
      {"extract an archive that is a FIFO", d / "a.tar.gz",
       [&] { return Outcome(ExtractArchive(kBg, d / "a.tar.gz", d / "out")); },
       "refused: " + d / "a.tar.gz" + ": not a regular file"},
      {"extract onto a FIFO", d / "dest/p", [&] { return Outcome(ExtractArchive(kBg, d / "p.tar", d / "dest")); }, ""},
  };
  for (const auto& c : cases) {
    const std::string got = WithoutWaitingOn(c.fifo, c.op);
    if (c.want.empty()) {
      EXPECT_NE(got, "ok") << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // A FIFO inside a packed download goes in as an entry, never opened.
  auto packed = WithoutWaitingOn(d / "fifo", [&] {
    auto dl = Download::Prepare(kBg, {d / "fifo"}, true);
    if (!dl) return Outcome(dl);
    auto content = dl->Open(kBg);
    if (!content) return Outcome(content);
    std::string buf(4096, '\0');
    while ((*content)->Read(std::span<char>(buf.data(), buf.size()))) {
    }
    return Outcome((*content)->Finish());
  });
  EXPECT_EQ(packed, "ok");
}

// Devices: reading gives the size stat reports, 0, so even an endless one
// answers empty at once; a download sends a block device, which ends with
// the device, but not a character device, which may never end.
TEST(SpecialFilesTest, DevicesReadEmptyAndOnlyBlockDevicesDownload) {
  for (const char* dev : {"/dev/null", "/dev/zero"}) {
    auto r = ReadFile(kBg, dev, 0);
    ASSERT_TRUE(r) << dev << ": " << Outcome(r);
    EXPECT_EQ(r->data, "") << dev;
    EXPECT_EQ(r->size, 0) << dev;
    EXPECT_FALSE(r->truncated) << dev;
    EXPECT_EQ(Outcome(Download::Prepare(kBg, {dev}, false)), std::string("refused: ") + dev + ": not a regular file");
  }

  ASSERT_EQ(::geteuid(), 0u) << "run as root: the test attaches a loop device";
  TempDir d;
  const std::string image = d / "disk.img";
  std::string content(64 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  testing::WriteTestFile(image, content);
  const std::string out = d / "losetup.out";
  ASSERT_EQ(std::system(("losetup -f --show " + image + " > " + out).c_str()), 0)
      << "losetup (util-linux) must be installed and loop devices available";
  std::string loop = testing::ReadTestFile(out);
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  auto dl = Download::Prepare(kBg, {loop}, false);
  std::string got;
  if (dl) {
    EXPECT_EQ(dl->size(), static_cast<std::int64_t>(content.size()));
    auto body = dl->Open(kBg);
    if (body) {
      std::string buf(8192, '\0');
      for (;;) {
        auto n = (*body)->Read(std::span<char>(buf.data(), buf.size()));
        if (!n) break;
        got.append(buf.data(), *n);
      }
    }
  }
  EXPECT_EQ(std::system(("losetup -d " + loop).c_str()), 0) << "the loop device " << loop << " stays attached";
  ASSERT_TRUE(dl) << Outcome(dl);
  EXPECT_TRUE(got == content) << got.size();
}

}  // namespace
}  // namespace halvo::files
