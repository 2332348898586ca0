// Choosing the host shell: the configured shell, the login shell from the
// passwd file, SHELL, the well-known candidates, and the last resort.
#include "terminal/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvo::terminal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives each test a tree of files with different modes, a subdirectory and a link, built before
// the test and removed after it.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart.
    dir_ = fs::temp_directory_path() / ("halvo-shell-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "dir");
    File("exec", 0755);
    File("other-exec", 0701);  // only the others' bit: still usable
    File("plain", 0644);
    fs::create_symlink(dir_ / "exec", dir_ / "link");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The stream is a temporary, closed at the end of its statement, so the content is written
  // before the mode changes. chmod sets the mode exactly, whatever the umask.
  void File(const std::string& name, mode_t mode) {
    std::ofstream(Path(name)) << "#!/bin/sh\n";
    chmod(Path(name).c_str(), mode);
  }
  // Every call overwrites the same file, so a test must finish looking up one text before it
  // writes the next.
  std::string Passwd(const std::string& text) {
    std::ofstream(Path("passwd")) << text;
    return Path("passwd");
  }

  fs::path dir_;
};

TEST_F(ShellTest, UsableShells) {
  EXPECT_TRUE(UsableShell(Path("exec")));
  EXPECT_TRUE(UsableShell(Path("other-exec")));
  EXPECT_TRUE(UsableShell(Path("link")));  // a link to an executable counts
  EXPECT_FALSE(UsableShell(Path("plain")));
  EXPECT_FALSE(UsableShell(Path("dir")));
  EXPECT_FALSE(UsableShell(Path("missing")));
  // These are refused for what they are: /bin/false is normally an executable file, so checking
  // the mode alone would let it through.
  for (const char* refused : {"", "/usr/sbin/nologin", "/sbin/nologin", "/bin/false"}) {
    EXPECT_FALSE(UsableShell(refused)) << refused;
  }
}

TEST_F(ShellTest, ResolveTriesEachSourceInOrder) {
  // Both paths lead to the same file but differ as text, so the path that comes back shows which
  // source was chosen.
  const std::string exec = Path("exec"), link = Path("link");
  // The spaces around the shell are there for the trimming case, which expects the bare path of
  // the link.
  const std::string with_link = Passwd("root:x:0:0:root:/root:  " + link + "  \n");
  struct Case {
    const char* name;
    std::string configured;
    std::string passwd_path;
    std::string env_shell;
    std::vector<std::string> candidates;
    std::string want;
  };
  // Each case after the first makes the earlier sources empty or unusable, so the choice falls to
  // the next one. The last case leaves nothing usable and expects /bin/sh.
  const std::vector<Case> cases = {
      {"configured wins", exec, with_link, "", {}, exec},
      {"configured nologin skipped", "/usr/sbin/nologin", with_link, "", {}, link},
      {"configured directory skipped", Path("dir"), with_link, "", {}, link},
      {"configured without execute bit skipped", Path("plain"), with_link, "", {}, link},
      {"login shell, white space trimmed", "", with_link, exec, {}, link},
      {"passwd missing: SHELL", "", Path("nope"), exec, {}, exec},
      {"SHELL unusable: first usable candidate",
       "",
       Path("nope"),
       Path("plain"),
       {Path("missing"), Path("other-exec"), exec},
       Path("other-exec")},
      {"nothing usable: /bin/sh untested", "", Path("nope"), "", {Path("missing")}, "/bin/sh"},
  };
  for (const auto& c : cases) {
    // User 0 matches the root line in with_link, the only entry there.
    ShellSources s{.configured = c.configured,
                   .uid = 0,
                   .passwd_path = c.passwd_path,
                   .env_shell = c.env_shell,
                   .candidates = c.candidates};
    EXPECT_EQ(ResolveShell(s), c.want) << c.name;
  }
}

TEST_F(ShellTest, PasswdLookup) {
  const std::string exec = Path("exec");
  struct Case {
    const char* name;
    std::string text;
    uid_t uid;
    std::string want;
  };
  // An entry has seven fields, with the user id third and the shell last.
  // "me:x:1000:1000:/bin/zsh" has only five and gives nothing, and "01000" does not match 1000
  // because the texts differ. The overlong case puts a valid entry behind a line of 71680
  // characters and expects it not to be found.
  const std::vector<Case> cases = {
      {"matching user", "daemon:x:1:1::/:/usr/sbin/nologin\nme:x:1000:1000::/home/me:/bin/zsh\n", 1000, "/bin/zsh"},
      {"comment line never taken", "#me:x:1000:1000::/home/me:/bin/zsh\n", 1000, ""},
      {"empty lines skipped", "\n\nme:x:7:7::/:/bin/ksh\n", 7, "/bin/ksh"},
      {"too few fields", "me:x:1000:1000:/bin/zsh\n", 1000, ""},
      {"uid is compared as a number's text", "me:x:01000:1000::/:/bin/zsh\n", 1000, ""},
      {"group id does not count", "me:x:5:1000::/:/bin/zsh\n", 1000, ""},
      {"overlong line ends the reading", std::string(70 * 1024, 'x') + "\nme:x:1:1::/:/bin/zsh\n", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PasswdShell(c.uid, Passwd(c.text)), c.want) << c.name;
  // A missing file gives the same empty answer as a user without an entry, which lets the resolver
  // go on to SHELL.
  EXPECT_EQ(PasswdShell(0, Path("missing")), "");
}

TEST(ShellArgs, LoginFlagForKnownShells) {
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh", "/bin/sh", "/bin/ash", "/bin/ksh", "/bin/dash", "bash"}) {
    EXPECT_THAT(ShellArgs(shell), ElementsAre("-l")) << shell;
  }
  // The whole last part of the path has to match: "/bin/bash5" is not bash, and a directory called
  // bash does not make tcsh one.
  for (const char* shell : {"/usr/local/bin/fish", "/bin/bash5", "/opt/bash/tcsh", ""}) {
    EXPECT_THAT(ShellArgs(shell), IsEmpty()) << shell;
  }
}

TEST(ShellEnv, ForcedAndDefaultedVariables) {
  // Variables already present keep their position: TERM and SHELL get new values there, while a
  // HOME that is set stays as it is.
  EXPECT_THAT(ShellEnv({"TERM=dumb", "PATH=/bin", "HOME=/home/me", "SHELL=/bin/false"}, "/bin/zsh"),
              ElementsAre("TERM=xterm-256color", "PATH=/bin", "HOME=/home/me", "SHELL=/bin/zsh"));
  // Missing variables are appended after the given ones, in the order TERM, SHELL, HOME; the
  // matcher checks the order too.
  EXPECT_THAT(ShellEnv({"PATH=/bin"}, "/bin/sh"),
              ElementsAre("PATH=/bin", "TERM=xterm-256color", "SHELL=/bin/sh", "HOME=/root"));
  // An empty HOME counts as unset, but its default goes where the empty entry stood, not at the
  // end.
  EXPECT_THAT(ShellEnv({"HOME="}, "/bin/sh"), ElementsAre("HOME=/root", "TERM=xterm-256color", "SHELL=/bin/sh"));
  // A name given twice is passed once, with its last value.
  EXPECT_THAT(ShellEnv({"A=1", "HOME=/h", "A=2"}, "/bin/sh"),
              ElementsAre("A=2", "HOME=/h", "TERM=xterm-256color", "SHELL=/bin/sh"));
}

}  // namespace
}  // namespace halvo::terminal
