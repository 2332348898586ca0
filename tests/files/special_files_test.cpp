// Named pipes in the places a file operation opens: none may wait in open()
// for a peer that never comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>

#include "archive_fixture.h"
#include "files/download.h"
#include "files/extract.h"
#include "files/operations.h"
#include "fixture.h"

namespace halvo::files {
namespace {

using testing::Outcome;
using testing::TempDir;
using testing::WriteTestFile;

const Context kBg = Context::Background();

// Runs op on a task of its own. Should it still be waiting after a few
// seconds (on the FIFO, as a regression would), the FIFO's other end is
// opened and closed again, which releases an open() waiting for either
// peer, so that the test fails instead of hanging.
std::string WithoutWaitingOn(const std::string& fifo, const std::function<std::string()>& op) {
  auto done = std::async(std::launch::async, op);
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "waited on the FIFO " << fifo;
    std::signal(SIGPIPE, SIG_IGN);  // a released writer must fail, not kill the tests
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(fd);
  }
  return done.get();
}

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
      {"copy from", d / "fifo", [&] { return Outcome(CopyPath(kBg, d / "fifo", d / "copy")); },
       "copy " + d / "fifo" + ": not a regular file, directory or symbolic link"},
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

}  // namespace
}  // namespace halvo::files
