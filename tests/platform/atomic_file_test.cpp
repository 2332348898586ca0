/*
 * Exercises ReplaceFile and SyncDirectory on a real file system, judging them by what stat, a
 * read-back and a directory listing show afterwards. SetUp makes a fresh scratch directory for the
 * running test and TearDown deletes it, so an exact comparison against Names() proves that no
 * stray file stayed behind. Failures are checked through both the message, which names the step
 * and the path, and the errno the error carries.
 */
#include "platform/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/matchers.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "atomic-file-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, so it needs a mutable buffer, and
    // dir_ may only be taken from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Content(const fs::path& path) const {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Every name in the directory: a leftover temporary file shows up here.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesContentAndModeWhateverTheUmask) {
  const fs::path path = dir_ / "spec.json";
  // Under this umask a plain create with 0640 would end up as 0600, so the mode check below tells
  // whether the requested mode is really applied. The umask belongs to the whole process, hence
  // the restore at the end.
  const mode_t old_umask = ::umask(0077);
  struct Case {
    std::string data;
    mode_t mode;
  };
  // The first case creates the file; the other two replace it, once with nothing and once with
  // 100000 bytes.
  for (const Case& c : {Case{"first", 0640}, Case{"", 0755}, Case{std::string(100000, 'x'), 0644}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_THAT(ReplaceFile(path, c.data, c.mode), IsOk());
    EXPECT_EQ(Content(path), c.data);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that stat reports along with the permissions.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_THAT(Names(), ::testing::ElementsAre("spec.json"));
  }
  ::umask(old_umask);
}

TEST_F(AtomicFileTest, FailureLeavesTheOldStateAndNoTemporary) {
  // A directory cannot be replaced by a file: the rename, the last step,
  // fails, after everything else has been done.
  fs::create_directory(dir_ / "taken");
  auto over_dir = ReplaceFile(dir_ / "taken", "text", 0644);
  EXPECT_THAT(over_dir, IsError(StartsWith("rename " + (dir_ / "taken").string() + ": ")));
  EXPECT_TRUE(IsErrno(over_dir.error(), EISDIR));
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  EXPECT_THAT(Names(), ::testing::ElementsAre("taken"));

  // With no parent directory the first step already fails. The temporary's name starts with
  // ".file." beside the target; only that prefix is compared.
  auto no_dir = ReplaceFile(dir_ / "missing" / "file", "text", 0644);
  EXPECT_THAT(no_dir, IsError(StartsWith("create " + (dir_ / "missing" / ".file.").string())));
  EXPECT_TRUE(IsErrno(no_dir.error(), ENOENT));
}

TEST_F(AtomicFileTest, SyncDirectory) {
  EXPECT_THAT(SyncDirectory(dir_), IsOk());
  auto missing = SyncDirectory(dir_ / "missing");
  EXPECT_THAT(missing, IsError(HasSubstr("open " + (dir_ / "missing").string() + ": ")));
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));
}

}  // namespace
}  // namespace halvo
