#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/matchers.h"
#include "support/process_state.h"

namespace halvo::process {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Like the agent, the tests take a vanished reader as a write error, not a signal.
const bool kSigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

Options Sh(std::string script) {
  Options o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// Everything a stream delivers until its end.
std::string ReadAll(FdStream& s, const Context& ctx = Context::Background()) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = s.Read(ctx, buf);
    if (!n) {
      EXPECT_THAT(n, ErrorIs(kErrEof));
      return out;
    }
    out.append(buf, *n);
  }
}

std::string ReadLine(FdStream& s) {
  std::string line;
  char c;
  while (s.Read(Context::Background(), {&c, 1}) && c != '\n') line += c;
  return line;
}

// The state letter and parent of a process from /proc, or nothing when the
// pid does not exist (any more).
struct ProcStat {
  char state;
  pid_t ppid;
};
std::optional<ProcStat> ReadProcStat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(f, text)) return std::nullopt;
  // "pid (comm) S ppid ...": comm may hold spaces and parentheses.
  std::istringstream rest(text.substr(text.rfind(')') + 1));
  ProcStat st{};
  rest >> st.state >> st.ppid;
  return st;
}

// Children of the test process that have ended but were never reaped.
std::vector<pid_t> ZombieChildren() {
  std::vector<pid_t> zombies;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    auto st = ReadProcStat(pid);
    if (st && st->ppid == getpid() && st->state == 'Z') zombies.push_back(pid);
  }
  closedir(proc);
  return zombies;
}

// Gone, or ended and waiting for a parent other than us to reap it.
bool Dead(pid_t pid) { return !testsupport::Running(pid); }

bool BecomesDead(pid_t pid) {
  return testsupport::Eventually([&] { return Dead(pid); }, 5s);
}

TEST(ExitStatus, TellsAnExitCodeFromASignal) {
  struct Case {
    const char* script;
    int code;
    int signal;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      // An exit status above 128 is still an exit, not a signal.
      {"exit 137", 137, 0, "exit status 137"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"ulimit -c 0; kill -SEGV $$", -1, SIGSEGV, "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Process::Start(Sh(c.script));
    ASSERT_THAT(p, IsOk());
    auto st = p->Wait(Context::Background());
    ASSERT_THAT(st, IsOk());
    EXPECT_EQ(st->Code(), c.code);
    EXPECT_EQ(st->Signal(), c.signal);
    EXPECT_EQ(st->Success(), c.code == 0);
    EXPECT_EQ(st->String(), c.text);
  }
  EXPECT_EQ(ExitStatus::Signaled(SIGABRT, true).String(), "signal: aborted (core dumped)");
  EXPECT_EQ(ExitStatus::Signaled(SIGRTMIN + 2).String(), "signal: real-time signal 2");
}

TEST(Process, StartFailuresNameWhatIsMissing) {
  struct Case {
    const char* program;
    const char* dir;
    const char* message;
    int err;
  };
  const Case cases[] = {
      {"halvo-no-such-program", "", "start halvo-no-such-program: executable file not found in $PATH", ENOENT},
      {"/nonexistent/program", "", "start /nonexistent/program: No such file or directory", ENOENT},
      {"/etc/passwd", "", "start /etc/passwd: Permission denied", EACCES},
      {"/bin/true", "/nonexistent-dir", "start /bin/true: chdir /nonexistent-dir: No such file or directory", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Options o;
    o.program = c.program;
    o.dir = c.dir;
    auto p = Process::Start(o);
    EXPECT_THAT(p, IsError(c.message));
    if (!p) {
      EXPECT_TRUE(IsErrno(p.error(), c.err));
    }
  }
  EXPECT_THAT(ZombieChildren(), IsEmpty());
}

TEST(Process, RunsInItsDirectoryWithItsEnvironmentAndDescriptors) {
  auto err_pipe = OpenPipe();
  ASSERT_THAT(err_pipe, IsOk());
  // stdin is /dev/null (cat ends at once), stdout a new pipe, stderr a given
  // descriptor; PATH is found by the agent even though the child has none.
  Options o;
  o.program = "sh";
  o.args = {"-c", "cat; pwd; echo \"$GREETING\"; env | grep -c PATH; echo oops >&2; exit 4"};
  o.env = std::vector<std::string>{"GREETING=hello there"};
  o.dir = "/usr";
  o.out = Stdio::Pipe();
  o.err = Stdio::FromFd(err_pipe->write.Get());
  auto p = Process::Start(o);
  ASSERT_THAT(p, IsOk());
  err_pipe->write.Reset();
  EXPECT_EQ(p->TakeStdin(), nullptr);
  EXPECT_EQ(p->TakeStderr(), nullptr);
  auto out = p->TakeStdout();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(ReadAll(*out), "/usr\nhello there\n0\n");
  auto err = FdStream::Open(std::move(err_pipe->read));
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(ReadAll(**err), "oops\n");
  auto st = p->Wait(Context::Background());
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->String(), "exit status 4");
}

// A descriptor some library opened without close-on-exec (as the
// networking library does its sockets) stays the agent's: a daemon holding
// the agent's connection would keep it open after the agent died.
TEST(Process, ChildGetsNoDescriptorButItsOwnThree) {
  Fd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  Options o;
  o.program = "sh";
  o.args = {"-c", fmt::format("test -e /proc/self/fd/{}", leaky.Get())};
  auto p = Process::Start(o);
  ASSERT_THAT(p, IsOk());
  auto st = p->Wait(Context::Background());
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->String(), "exit status 1");
}

TEST(Process, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // The test process ignores SIGPIPE (like the agent) and this thread blocks
  // SIGINT and SIGTERM; none of that may reach the child.
  ASSERT_TRUE(kSigpipeIgnored);
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {};
  struct sigaction old_hup {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &old_hup);

  Options o;
  o.program = "cat";
  o.args = {"/proc/self/status"};
  o.out = Stdio::Pipe();
  auto p = Process::Start(o);
  sigaction(SIGHUP, &old_hup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_THAT(p, IsOk());

  const std::string status = ReadAll(*p->TakeStdout());
  EXPECT_THAT(status, HasSubstr("SigBlk:\t0000000000000000\n"));
  const auto ign = status.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  const unsigned long long ignored = std::stoull(status.substr(ign + 8, 16), nullptr, 16);
  // glibc's posix_spawn keeps its own two internal signals (32 and 33,
  // below SIGRTMIN) ignored and offers no way to change that; every other
  // signal must have its default action.
  const unsigned long long glibc_internal = (1ULL << 31) | (1ULL << 32);
  EXPECT_EQ(ignored & ~glibc_internal, 0u) << status.substr(ign, 24);
  EXPECT_THAT(p->Wait(Context::Background()), IsOk());
}

TEST(Process, PipesCarryMoreThanTheirBuffer) {
  // 1 MiB out while the agent reads; 256 KiB through cat, written while it
  // reads, and cat ends once its input is closed.
  auto big = Process::Start([] {
    auto o = Sh("head -c 1048576 /dev/zero");
    o.out = Stdio::Pipe();
    return o;
  }());
  ASSERT_THAT(big, IsOk());
  EXPECT_EQ(ReadAll(*big->TakeStdout()).size(), 1048576u);
  EXPECT_THAT(big->Wait(Context::Background()), IsOk());

  Options o;
  o.program = "cat";
  o.in = Stdio::Pipe();
  o.out = Stdio::Pipe();
  auto cat = Process::Start(o);
  ASSERT_THAT(cat, IsOk());
  std::string input(256 * 1024, 'a');
  for (std::size_t i = 0; i < input.size(); i += 100) input[i] = '\n';
  auto writing = std::async(std::launch::async, [in = cat->TakeStdin(), &input] {
    auto written = in->WriteAll(Context::Background(), input);
    in->CloseWrite();
    return written;
  });
  EXPECT_TRUE(ReadAll(*cat->TakeStdout()) == input);
  EXPECT_THAT(writing.get(), IsOk());
  auto st = cat->Wait(Context::Background());
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(st->Success()) << st->String();
}

// A shell in a group of its own that starts `sleep 300` in that group,
// reports its pid, then runs rest. The grandchild is 0 when it went wrong.
struct ShellWithGrandchild {
  Result<Process> shell;
  pid_t grandchild = 0;
};

ShellWithGrandchild StartShellWithGrandchild(const std::string& rest) {
  auto o = Sh("sleep 300 & echo $!" + rest);
  o.group = Group::kNew;
  o.out = Stdio::Pipe();
  ShellWithGrandchild started{Process::Start(o)};
  if (!started.shell) return started;
  auto out = started.shell->TakeStdout();
  started.grandchild = std::atoi(ReadLine(*out).c_str());
  return started;
}

TEST(Process, CancellationKillsTheWholeGroup) {
  auto [p, grandchild] = StartShellWithGrandchild("; wait");
  ASSERT_THAT(p, IsOk());
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(Dead(grandchild));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  const auto start = Clock::now();
  auto st = p->WaitOrKill(ctx);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_TRUE(BecomesDead(grandchild)) << "grandchild " << grandchild << " survived";
  EXPECT_THAT(p->Signal(SIGTERM), ErrorIs(kErrFinished));
}

TEST(Process, WhatTheLeaderLeftInItsGroupIsKilledBeforeTheReapNeverAfter) {
  auto [p, grandchild] = StartShellWithGrandchild("");
  ASSERT_THAT(p, IsOk());
  ASSERT_GT(grandchild, 0);

  ASSERT_THAT(p->WaitExited(Context::Background()), IsOk());
  EXPECT_TRUE(ReadProcStat(p->Pid())) << "the ended leader must stay unreaped";
  EXPECT_FALSE(Dead(grandchild));
  ASSERT_THAT(p->SignalGroup(SIGKILL), IsOk());
  EXPECT_TRUE(BecomesDead(grandchild));
  auto st = p->Wait(Context::Background());
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->Code(), 0);
  // Reaped: the group id is free for anyone, so it is never signalled again.
  EXPECT_THAT(p->SignalGroup(SIGKILL), ErrorIs(kErrFinished));
}

TEST(Process, DroppingAChildThatLeftItsGroupKillsItInsteadOfWaitingForever) {
  // Joins the test's own group, where a kill of its group misses it.
  Options opts;
  opts.program = "perl";
  opts.args = {"-e", R"(use POSIX; POSIX::setpgid(0, getpgrp(getppid())) or die; $|=1; print "in\n"; sleep 300)"};
  opts.group = Group::kNew;
  opts.out = Stdio::Pipe();
  auto started = Process::Start(opts);
  ASSERT_THAT(started, IsOk());
  auto p = std::make_unique<Process>(std::move(*started));
  const pid_t pid = p->Pid();
  auto out = p->TakeStdout();
  ASSERT_EQ(ReadLine(*out), "in");
  ASSERT_EQ(::getpgid(pid), ::getpgrp());
  // The drop reaps the child: it would wait forever if the kill missed.
  auto dropped = std::async(std::launch::async, [&] { p.reset(); });
  const bool returned = dropped.wait_for(10s) == std::future_status::ready;
  if (!returned) ::kill(pid, SIGKILL);  // the child alone: its group is the test's
  dropped.wait();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(Dead(pid));
}

TEST(Process, AChildIgnoringSigtermIsLeftRunningByWaitThenKilled) {
  auto o = Sh("trap '' TERM; echo ready; while :; do sleep 1; done");
  o.group = Group::kNewSession;
  o.out = Stdio::Pipe();
  auto p = Process::Start(o);
  ASSERT_THAT(p, IsOk());
  auto out = p->TakeStdout();
  ASSERT_EQ(ReadLine(*out), "ready");

  ASSERT_THAT(p->SignalGroup(SIGTERM), IsOk());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  EXPECT_THAT(p->Wait(ctx), ErrorIs(kErrDeadlineExceeded));
  EXPECT_FALSE(Dead(p->Pid()));

  auto [ended, end] = WithCancel(Context::Background());
  end();
  auto st = p->WaitOrKill(ended);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->Signal(), SIGKILL);
}

TEST(Process, NoChildIsLeftAZombie) {
  std::vector<pid_t> pids;
  {
    // Dropped while running, in each group mode: killed and reaped.
    for (Group g : {Group::kSame, Group::kNew, Group::kNewSession}) {
      auto o = Sh("sleep 300");
      o.group = g;
      auto p = Process::Start(o);
      ASSERT_THAT(p, IsOk());
      pids.push_back(p->Pid());
    }
    // Ended on its own and never waited for: reaped on destruction.
    auto quick = Process::Start(Sh("exit 0"));
    ASSERT_THAT(quick, IsOk());
    pids.push_back(quick->Pid());
    std::this_thread::sleep_for(50ms);
  }
  for (pid_t pid : pids) {
    auto st = ReadProcStat(pid);
    EXPECT_TRUE(!st || st->ppid != getpid()) << "pid " << pid << " is still our child";
  }
  EXPECT_THAT(ZombieChildren(), IsEmpty());
}

TEST(Process, ReleasedChildOutlivesItsProcessObject) {
  pid_t pid = -1;
  {
    auto o = Sh("sleep 300");
    o.group = Group::kNewSession;
    auto p = Process::Start(o);
    ASSERT_THAT(p, IsOk());
    pid = p->Release();
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Dead(pid));
  // Released children are whoever takes them over's to reap: here, the
  // test's, which ends the whole session (the shell may have a sleep child).
  kill(-pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(Process, AdoptedChildIsWaitedForAndSignalledLikeAnyOther) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(7);  // only async-signal-safe calls in a forked child
  auto p = Process::Adopt(pid, Group::kSame);
  ASSERT_THAT(p, IsOk());
  auto st = p->Wait(Context::Background());
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->String(), "exit status 7");
  EXPECT_THAT(p->Signal(SIGKILL), ErrorIs(kErrFinished));
  // A child in the agent's group is never signalled through its group.
  EXPECT_THAT(p->SignalGroup(SIGKILL), IsError(HasSubstr("shares the agent's process group")));
}

}  // namespace
}  // namespace halvo::process
