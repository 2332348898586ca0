#include "platform/atomic_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
  // A directory is neither replaced nor written.
  fs::create_directory(dir_ / "taken");
  auto over_dir = ReplaceFile(dir_ / "taken", "text", 0644);
  EXPECT_THAT(over_dir, IsError(StartsWith("open " + (dir_ / "taken").string() + ": ")));
  EXPECT_TRUE(IsErrno(over_dir.error(), EISDIR));
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  EXPECT_THAT(Names(), ::testing::ElementsAre("taken"));

  auto no_dir = ReplaceFile(dir_ / "missing" / "file", "text", 0644);
  EXPECT_THAT(no_dir, IsError(StartsWith("open " + (dir_ / "missing").string() + ": ")));
  EXPECT_TRUE(IsErrno(no_dir.error(), ENOENT));

  // A failure half-way through a replacement (a file-size limit standing in
  // for a full disk) leaves the old content whole.
  const fs::path file = dir_ / "f";
  std::ofstream(file) << "old";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = WriteWhole(file, std::string(8192, 'n'), 0644, false);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(!r && IsErrno(r.error(), EFBIG));
  EXPECT_EQ(Content(file), "old");
  EXPECT_THAT(Names(), ::testing::ElementsAre("f", "taken"));
}

// A child process that holds path open until it is ended: another process
// the file's readers live in.
class Holder {
 public:
  explicit Holder(const fs::path& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (::write(ready[1], fd >= 0 ? "y" : "n", 1) != 1) ::_exit(2);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ok_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

ino_t InodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string XattrOf(const fs::path& path, const char* name) {
  char buf[256];
  const ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
}

// The way each kind of file takes: replaced where a rename changes nothing
// but the content, else written in place, and in both cases the file keeps
// what it had besides the content.
TEST_F(AtomicFileTest, ReplacesOnlyWhereNothingButTheContentChanges) {
  ASSERT_EQ(::geteuid(), 0u) << "run as root: the cases set owners and file capabilities";
  const fs::path plain = dir_ / "plain";
  const fs::path other_owner = dir_ / "other-owner";
  const fs::path linked = dir_ / "linked";
  const fs::path held = dir_ / "held";
  const fs::path user_xattr = dir_ / "user-xattr";
  const fs::path capable = dir_ / "capable";
  for (const auto& p : {plain, other_owner, linked, held, user_xattr, capable}) std::ofstream(p) << "old";
  ASSERT_EQ(::chown(other_owner.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(other_owner.c_str(), 0640), 0);
  ASSERT_EQ(::link(linked.c_str(), (dir_ / "linked-too").c_str()), 0);
  if (::setxattr(user_xattr.c_str(), "user.origin", "repo", 4, 0) != 0) {
    GTEST_SKIP() << "this file system takes no user extended attributes (" << std::strerror(errno) << ")";
  }
  vfs_cap_data cap{};
  cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  cap.data[0].permitted = 1u << CAP_NET_RAW;
  ASSERT_EQ(::setxattr(capable.c_str(), "security.capability", &cap, XATTR_CAPS_SZ_2, 0), 0) << std::strerror(errno);
  const std::string cap_bytes = XattrOf(capable, "security.capability");
  Holder holder(held);
  ASSERT_TRUE(holder.Ok());

  struct Case {
    fs::path path;
    WriteWay way;
  };
  for (const Case& c :
       {Case{plain, WriteWay::kReplaced}, Case{other_owner, WriteWay::kReplaced}, Case{linked, WriteWay::kInPlace},
        Case{held, WriteWay::kInPlace}, Case{user_xattr, WriteWay::kReplaced}, Case{capable, WriteWay::kReplaced}}) {
    SCOPED_TRACE(c.path.filename().string());
    const ino_t before = InodeOf(c.path);
    auto r = WriteWhole(c.path, "new", 0600, false);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, c.way);
    EXPECT_EQ(InodeOf(c.path) == before, c.way == WriteWay::kInPlace);
    EXPECT_EQ(Content(c.path), "new");
  }
  struct stat st {};
  ASSERT_EQ(::stat(other_owner.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Content(dir_ / "linked-too"), "new");
  EXPECT_EQ(XattrOf(user_xattr, "user.origin"), "repo");
  EXPECT_EQ(XattrOf(capable, "security.capability"), cap_bytes);
  EXPECT_THAT(Names(),
              ::testing::ElementsAre("capable", "held", "linked", "linked-too", "other-owner", "plain", "user-xattr"));
}

// A POSIX ACL in the kernel's extended-attribute form: owner rw, user 1234
// r, group r, mask r, others none.
std::string AclWithUser1234() {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t version = 2;
  const Entry entries[] = {{0x01, 6, ~0u}, {0x02, 4, 1234}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
  std::string out(reinterpret_cast<const char*>(&version), sizeof version);
  out.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return out;
}

// An ACL the file had stays; one a new file would inherit from the
// directory's default, and the file did not have, is not added.
TEST_F(AtomicFileTest, AclsAreCarriedOverAndNotInvented) {
  const std::string acl = AclWithUser1234();
  const fs::path with = dir_ / "with-acl";
  const fs::path without = dir_ / "without-acl";
  std::ofstream(with) << "old";
  std::ofstream(without) << "old";
  if (::setxattr(with.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "this file system takes no ACLs (" << std::strerror(errno) << ")";
  }
  ASSERT_EQ(::setxattr(dir_.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0) << std::strerror(errno);
  for (const auto& p : {with, without}) {
    auto r = WriteWhole(p, "new", 0644, false);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, WriteWay::kReplaced);
    EXPECT_EQ(Content(p), "new");
  }
  EXPECT_EQ(XattrOf(with, "system.posix_acl_access"), acl);
  EXPECT_EQ(XattrOf(without, "system.posix_acl_access"), "<none>");
}

// Runs fn in a child process of its own, in a private mount namespace, and
// returns what it printed: mounts made there vanish with it.
std::string InMountNamespace(const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string said = "unshare failed";
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) said = fn();
    const bool told = ::write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(told ? 0 : 2);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return said;
}

TEST_F(AtomicFileTest, AMountPointIsWrittenInPlace) {
  ASSERT_EQ(::geteuid(), 0u) << "run as root: the test bind-mounts a file in a mount namespace of its own";
  // As /etc/hosts in a container: a file bind-mounted over another.
  const fs::path source = dir_ / "hosts.source";
  const fs::path target = dir_ / "hosts";
  std::ofstream(source) << "old";
  std::ofstream(target) << "under";
  const std::string said = InMountNamespace([&]() -> std::string {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return "mount failed";
    auto r = WriteWhole(target, "new", 0644, false);
    if (!r) return r.error().Message();
    return std::string(*r == WriteWay::kInPlace ? "in place " : "replaced ") + Content(target);
  });
  EXPECT_EQ(said, "in place new");
  EXPECT_EQ(Content(source), "new");  // the mounted file itself got it
  EXPECT_EQ(Content(target), "under");
  EXPECT_THAT(Names(), ::testing::ElementsAre("hosts", "hosts.source"));
}

TEST_F(AtomicFileTest, AKernelFileIsWrittenInPlace) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  const fs::path adj = fs::path("/proc") / std::to_string(child) / "oom_score_adj";
  auto r = WriteWhole(adj, "517\n", 0644, false);
  const std::string now = Content(adj);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, WriteWay::kInPlace);
  EXPECT_EQ(now, "517\n");
}

TEST_F(AtomicFileTest, ALinkIsFollowedToTheFileItNames) {
  fs::create_directory(dir_ / "repo");
  std::ofstream(dir_ / "repo" / "compose.yaml") << "old";
  fs::create_symlink("repo/compose.yaml", dir_ / "compose.yaml");
  auto r = WriteWhole(dir_ / "compose.yaml", "new", 0644, false);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, WriteWay::kReplaced);
  EXPECT_TRUE(fs::is_symlink(dir_ / "compose.yaml"));
  EXPECT_EQ(Content(dir_ / "repo" / "compose.yaml"), "new");
  EXPECT_THAT(Names(), ::testing::ElementsAre("compose.yaml", "repo"));

  // A link to a missing file creates that file, as open() would.
  fs::create_symlink("repo/new.yaml", dir_ / "dangling");
  ASSERT_THAT(WriteWhole(dir_ / "dangling", "made", 0644, false), IsOk());
  EXPECT_EQ(Content(dir_ / "repo" / "new.yaml"), "made");
}

TEST_F(AtomicFileTest, SyncDirectory) {
  EXPECT_THAT(SyncDirectory(dir_), IsOk());
  auto missing = SyncDirectory(dir_ / "missing");
  EXPECT_THAT(missing, IsError(HasSubstr("open " + (dir_ / "missing").string() + ": ")));
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));
}

}  // namespace
}  // namespace halvo
