#include "providers/compose/project_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/matchers.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace halvo::compose {
namespace {

namespace fs = std::filesystem;

// The compose file is written over, as an operator's editor would: a link
// into a repository updates the repository's file, and a file keeps its
// owner and mode.
TEST(ComposeFileWrite, LinksAreFollowedAndOwnersKept) {
  testsupport::TempDir dir;
  const fs::path repo = dir.Path() / "repo";
  fs::create_directory(repo);
  std::ofstream(repo / "compose.yaml") << "services: {}\n";
  const fs::path project = dir.Path() / "web";
  fs::create_directory(project);
  fs::create_symlink(repo / "compose.yaml", project / "compose.yaml");
  ASSERT_THAT(WriteFileAtomic((project / "compose.yaml").string(), "services: {a: {}}\n"), IsOk());
  EXPECT_TRUE(fs::is_symlink(project / "compose.yaml"));
  EXPECT_EQ(testsupport::ReadFile((repo / "compose.yaml").string()), "services: {a: {}}\n");

  ASSERT_EQ(::geteuid(), 0u) << "run as root: the test gives the compose file another owner";
  const fs::path owned = project / "other.yaml";
  std::ofstream(owned) << "old";
  ASSERT_EQ(::chown(owned.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(owned.c_str(), 0640), 0);
  ASSERT_THAT(WriteFileAtomic(owned.string(), "new"), IsOk());
  struct stat st {};
  ASSERT_EQ(::stat(owned.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(testsupport::ReadFile(owned.string()), "new");

  // A new file gets 0644.
  ASSERT_THAT(WriteFileAtomic((project / "new.yaml").string(), "x"), IsOk());
  ASSERT_EQ(::stat((project / "new.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace halvo::compose
