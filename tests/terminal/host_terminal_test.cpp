// Real shells on real pseudo-terminals: input and output, window size,
// environment, start failures, and closing without leaving a zombie.
#include "terminal/host_terminal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/matchers.h"
#include "terminal/harness.h"
#include "terminal/pty.h"

namespace halvo::terminal {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::NumberAfter;
using testing::ProcessExists;

// Reads the terminal until its output contains text (true) or it ends.
bool ReadUntil(runtime::Terminal& term, std::string& out, const std::string& text) {
  char buf[4096];
  while (out.find(text) == std::string::npos) {
    auto n = term.Read(buf);
    if (!n) return false;
    out.append(buf, *n);
  }
  return true;
}

// Reads until the terminal ends; returns the end's error.
Error ReadToEnd(runtime::Terminal& term, std::string& out) {
  char buf[4096];
  for (;;) {
    auto n = term.Read(buf);
    if (!n) return n.error();
    out.append(buf, *n);
  }
}

class HostTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UsePlainShell(); }

  std::unique_ptr<runtime::Terminal> Open(std::uint16_t cols = 80, std::uint16_t rows = 24) {
    auto term = OpenHostTerminal(cols, rows);
    EXPECT_THAT(term, IsOk());
    return term ? std::move(*term) : nullptr;
  }

  // The shell's pid, asked of the shell itself.
  pid_t ShellPid(runtime::Terminal& term) {
    EXPECT_THAT(term.Write(Context::Background(), "echo \"p\"\"id=$$.\"\n"), IsOk());
    std::string out;
    EXPECT_TRUE(ReadUntil(term, out, ".\r\n")) << out;
    return NumberAfter(out, "pid=");
  }
};

TEST_F(HostTerminalTest, RunsCommandsAndReportsItsSize) {
  auto term = Open(80, 24);
  ASSERT_TRUE(term);
  std::string out;
  ASSERT_THAT(term->Write(Context::Background(), "echo sum=$((40+2)); stty size\n"), IsOk());
  ASSERT_TRUE(ReadUntil(*term, out, "24 80")) << out;
  EXPECT_THAT(out, HasSubstr("sum=42"));

  ASSERT_THAT(term->Resize(120, 40), IsOk());
  out.clear();
  ASSERT_THAT(term->Write(Context::Background(), "stty size\n"), IsOk());
  EXPECT_TRUE(ReadUntil(*term, out, "40 120")) << out;
}

TEST_F(HostTerminalTest, ShellLeadsASessionWithTheTerminal) {
  auto term = Open();
  ASSERT_TRUE(term);
  // Field 6 of /proc/PID/stat is the session: the shell's own pid. Opening
  // /dev/tty works only with a controlling terminal.
  ASSERT_THAT(
      term->Write(Context::Background(),
                  "echo \"s\"\"id=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\"; echo ok >/dev/tty && echo \"tty\"\"-ok\"\n"),
      IsOk());
  std::string out;
  ASSERT_TRUE(ReadUntil(*term, out, "tty-ok")) << out;
  const std::string line = out.substr(out.find("sid="));
  EXPECT_GT(NumberAfter(line, "sid="), 0) << out;
  EXPECT_EQ(NumberAfter(line, "sid="), NumberAfter(line, "pid=")) << out;
}

TEST_F(HostTerminalTest, EnvironmentForcesTermAndShellAndDefaultsHome) {
  setenv("TERM", "dumb", 1);
  setenv("SHELL", "/bin/false", 1);
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  unsetenv("HOME");
  auto term = Open();
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
  ASSERT_TRUE(term);
  ASSERT_THAT(term->Write(Context::Background(), "echo \"[$TERM|$SHELL|$HOME]\"; echo \"env\"\"-done\"\n"), IsOk());
  std::string out;
  ASSERT_TRUE(ReadUntil(*term, out, "env-done\r\n")) << out;
  EXPECT_THAT(out, HasSubstr("[xterm-256color|/bin/sh|/root]"));
}

TEST_F(HostTerminalTest, ExitFailsTheOutputWithIoErrorAndCloseReaps) {
  auto term = Open();
  ASSERT_TRUE(term);
  const pid_t pid = ShellPid(*term);
  ASSERT_GT(pid, 0);
  ASSERT_THAT(term->Write(Context::Background(), "exit\n"), IsOk());
  std::string out;
  // The shell's exit reads as the terminal's input/output error.
  const Error end = ReadToEnd(*term, out);
  EXPECT_TRUE(IsErrno(end, EIO)) << end.Message();
  EXPECT_THAT(term->Close(), IsOk());
  EXPECT_FALSE(ProcessExists(pid)) << "the shell is left as a zombie";
  EXPECT_THAT(term->Close(), IsOk());
}

TEST_F(HostTerminalTest, CloseKillsABusyShellAndEndsABlockedRead) {
  auto term = Open();
  ASSERT_TRUE(term);
  const pid_t pid = ShellPid(*term);
  ASSERT_GT(pid, 0);
  // The shell ignores the hang-up and is busy; a reader waits for output.
  ASSERT_THAT(term->Write(Context::Background(), "trap '' HUP; sleep 1000\n"), IsOk());
  std::thread reader([&] {
    std::string out;
    (void)ReadToEnd(*term, out);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(term->Close(), IsOk());
  reader.join();
  EXPECT_FALSE(ProcessExists(pid)) << "the shell survived Close or is left as a zombie";
  EXPECT_THAT(term->Write(Context::Background(), "x"), IsError(HasSubstr("closed")));
  EXPECT_THAT(term->Resize(10, 10), IsError(HasSubstr("closed")));
  // The sleep ran as a job in a process group of its own and ignores the
  // hang-up, as the shell told it: like any job a user detaches, it outlives
  // the terminal by design. The test ends what is left of the shell's session.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const pid_t p = std::atoi(entry.path().filename().c_str());
    if (p > 0 && getsid(p) == pid) kill(p, SIGKILL);
  }
}

TEST_F(HostTerminalTest, StartFailures) {
  // A shell that looks usable but cannot be executed.
  const auto bogus = std::filesystem::temp_directory_path() / ("halvo-bogus-shell-" + std::to_string(getpid()));
  std::ofstream(bogus) << "\x7f"
                          "ELF not really";
  chmod(bogus.c_str(), 0755);
  setenv("HALVO_AGENT_SHELL", bogus.c_str(), 1);
  EXPECT_THAT(OpenHostTerminal(80, 24),
              IsError(HasSubstr("agent: start pty: exec " + bogus.string() + ": Exec format error")));
  std::filesystem::remove(bogus);

  EXPECT_THAT(StartOnPty("/nonexistent/shell", {"/nonexistent/shell"}, {}, 80, 24),
              IsError("exec /nonexistent/shell: No such file or directory"));
}

}  // namespace
}  // namespace halvo::terminal
