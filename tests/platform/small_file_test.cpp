#include "platform/small_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"
#include "support/temp_dir.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class SmallFileTest : public ::testing::Test {
 protected:
  testsupport::TempDir temp_;
  const fs::path& dir_ = temp_.Path();
};

TEST_F(SmallFileTest, ReadsUpToOneByteMoreThanItsBound) {
  const auto path = dir_ / "f";
  std::ofstream(path) << "0123456789";
  for (auto [max, want] : {std::pair<std::size_t, std::string>{20, "0123456789"}, {10, "0123456789"}, {4, "01234"}}) {
    auto text = ReadSmallFile(path, max);
    ASSERT_THAT(text, IsOk());
    EXPECT_EQ(*text, want) << max;
  }
  auto missing = ReadSmallFile(dir_ / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT)) << missing.error().Message();
}

// What stands in a file's place is refused at once: a FIFO nobody writes to
// would otherwise hold the reader in open() for good.
TEST_F(SmallFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THAT(ReadSmallFile(fifo, 10), IsError(HasSubstr("not a regular file")));
  EXPECT_THAT(ReadSmallFile(dir_, 10), IsError(HasSubstr("not a regular file")));
  EXPECT_THAT(ReadSmallFile("/dev/zero", 10), IsError(HasSubstr("not a regular file")));
}

TEST_F(SmallFileTest, MakeDirectoriesCreatesMissingParentsWithTheModeAndRefusesAFileInTheWay) {
  const auto deep = dir_ / "a" / "b" / "c";
  const mode_t old_mask = ::umask(022);
  ASSERT_THAT(MakeDirectories(deep, 0750), IsOk());
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_THAT(MakeDirectories(deep, 0750), IsOk());  // already there

  std::ofstream(dir_ / "file") << "x";
  for (const fs::path& in_the_way : {dir_ / "file", dir_ / "file" / "below"}) {
    auto r = MakeDirectories(in_the_way, 0750);
    ASSERT_FALSE(r) << in_the_way;
    EXPECT_TRUE(IsErrno(r.error(), ENOTDIR)) << r.error().Message();
  }
}

}  // namespace
}  // namespace halvo
