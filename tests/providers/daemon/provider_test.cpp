// The daemon provider with real processes: supervision, restart policies,
// stops, removal, updates, loading at start, metrics and consoles.
#include "providers/daemon/provider.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/eof.h"
#include "platform/fd_store.h"
#include "providers/daemon/cgroup.h"
#include "providers/daemon/output_copier.h"
#include "providers/daemon/runtime.h"
#include "providers/daemon/spec_file.h"
#include "runtime/errors.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/process_state.h"
#include "support/read_file.h"

namespace halvo::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using RuntimePtr = std::shared_ptr<runtime::Runtime>;
using testsupport::Eventually;
using testsupport::Running;

// Has no deadline, so a call given this context returns only when its work is done. Tests bound
// their waits with Eventually or with a context of their own.
const Context kBg = Context::Background();

// Gives each test a provider on a data directory of its own, named after the process and the test.
// Dropping the provider and calling Start again on the same directory plays an agent restart; a
// store set beforehand is handed to the new provider.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ =
        std::filesystem::temp_directory_path() /
        fmt::format("halvo-daemon-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    // The agent's log lies inside the data directory, so it can be opened only after the directory
    // has been cleared and created.
    log_file_ = std::make_unique<std::ofstream>(data_ / "agent.log");
    log_ = *logger::New("info", "json", log_file_.get());
    Start();
  }
  void TearDown() override {
    // Dropping the provider alone leaves its daemons running, which the restart test relies on, so
    // they are stopped first. The pointer is null if the last Start failed.
    if (provider_) provider_->StopAll();
    provider_.reset();
    std::filesystem::remove_all(data_);
  }
  void Start() {
    // The provider loads whatever daemons the directory already holds and receives the store as it
    // is now, so store_ must be set before this call.
    auto p = NewProvider(data_, log_, store_);
    ASSERT_THAT(p, IsOk());
    provider_ = *p;
  }
  std::string AgentLog() {
    std::ifstream in(data_ / "agent.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path Dir(const std::string& name) { return data_ / "daemons" / name; }
  // Hands the store's descriptors to a new store the way an agent's
  // replaced image gets them (inherited, announced in the environment), and
  // drops the old one with the old image.
  void NextImageStore() {
    auto env = store_->PrepareExec();
    std::vector<std::pair<std::string, Fd>> inherited;
    if (!env.empty()) {
      // Each element has the form NAME=value, and ParseListenFds wants the bare values, in the
      // order PrepareExec returns them.
      auto value = [&](std::size_t i) { return env[i].substr(env[i].find('=') + 1); };
      for (auto& f : service::ParseListenFds(::getpid(), value(0).c_str(), value(1).c_str(), value(2).c_str(),
                                             value(3).c_str())) {
        // The old store still owns the original descriptors. The new one gets duplicates, numbered
        // from 3 up and closed on exec, so that the pipes stay open when the old store goes.
        inherited.emplace_back(f.name, Fd(::fcntl(f.fd, F_DUPFD_CLOEXEC, 3)));
      }
    }
    // No exec follows here, so the preparation is undone before the old store is dropped.
    store_->UnprepareExec();
    store_ = std::make_shared<FdStore>(nullptr, std::move(inherited));
  }

  // Creates a daemon running `script` under sh, with extra config members.
  RuntimePtr Create(const std::string& name, const std::string& script, const std::string& extra = "") {
    // Encoding the command as JSON escapes the quotes and backslashes of the script, so scripts
    // can be written as plain shell.
    auto cmd = json::Encode(std::vector<std::string>{"/bin/sh", "-c", script});
    // Doubled braces are literal ones. An extra of "autoStart":true gives
    // {"cmd":["/bin/sh","-c",...],"autoStart":true}; an empty one adds no comma, which would make
    // the JSON invalid.
    return CreateWith(name, fmt::format(R"({{"cmd":{}{}{}}})", *cmd, extra.empty() ? "" : ",", extra));
  }
  // Takes the config text as it is, for daemons that do not run under sh. A failed creation is
  // recorded as a test failure and returns null.
  RuntimePtr CreateWith(const std::string& name, const std::string& config) {
    runtime::Spec spec;
    spec.name = name;
    spec.type = kType;
    spec.config.text = config;
    auto rt = provider_->Create(kBg, spec);
    EXPECT_THAT(rt, IsOk());
    return rt ? *rt : nullptr;
  }
  static runtime::Status Status(const RuntimePtr& rt) { return *rt->Status(kBg); }
  // Polls, so a state that lasts only a moment can be missed. Wait for states that hold, such as
  // running for a long sleep or failed after the last restart.
  static bool WaitState(const RuntimePtr& rt, const runtime::State& s, Duration timeout = 10s) {
    return Eventually([&] { return Status(rt).state == s; }, timeout);
  }
  static std::vector<std::string> LogLines(const RuntimePtr& rt, const runtime::LogSource* only = nullptr) {
    runtime::LogOptions opts;
    // The whole ring without follow, so the loop below stops at the end of the backlog and does
    // not wait for new lines.
    opts.tail = -1;
    auto s = runtime::As<runtime::LogStreamer>(rt)->Logs(kBg, opts);
    std::vector<std::string> out;
    while (auto e = (*s)->Next(kBg)) {
      if (!only || e->source == *only) out.push_back(e->line.data);
    }
    return out;
  }
  // Compares whole entries, not parts of them, and looks through everything held, so a line logged
  // before the call counts too.
  static bool WaitLine(const RuntimePtr& rt, const std::string& line, Duration timeout = 10s) {
    return Eventually([&] { return ::testing::Matches(Contains(line))(LogLines(rt)); }, timeout);
  }
  static pid_t Pid(const RuntimePtr& rt) {
    auto doc = runtime::As<runtime::Inspector>(rt)->Inspect(kBg);
    auto v = boost::json::parse(doc->text);
    const auto* p = v.as_object().if_contains("pid");
    // A document without a pid yields 0, which Alive reports as not alive.
    return p ? static_cast<pid_t>(p->as_int64()) : 0;
  }

  std::filesystem::path data_;
  // Keeps the daemons' pipes across a restart of the provider when set.
  std::shared_ptr<FdStore> store_;
  // Declared before the logger that writes to it, so the stream outlives the logger when the
  // fixture is destroyed.
  std::unique_ptr<std::ofstream> log_file_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<Provider> provider_;
};

TEST_F(DaemonTest, AutostartCapturesBothStreamsIntoTheRingAndTheFile) {
  auto rt = Create("echo", "echo out; echo err >&2; sleep 30", R"("autoStart":true)");
  ASSERT_TRUE(WaitLine(rt, "err"));
  ASSERT_TRUE(WaitLine(rt, "out"));
  EXPECT_EQ(Status(rt).state, runtime::kStateRunning);
  EXPECT_EQ(Status(rt).health, runtime::kHealthHealthy);
  EXPECT_THAT(LogLines(rt, &runtime::kLogSourceStdout), ElementsAre("out"));
  EXPECT_THAT(LogLines(rt, &runtime::kLogSourceStderr), ElementsAre("err"));
  EXPECT_THAT(LogLines(rt, &runtime::kLogSourceSystem), ElementsAre(fmt::format("started pid {}", Pid(rt))));
  // The file is awaited separately because a line seen in the ring need not be in the file yet.
  // The leading blank in the search is the one after the timestamp.
  ASSERT_TRUE(Eventually(
      [&] {
        std::ifstream in(Dir("echo") / "daemon.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str().find(" out\n") != std::string::npos && s.str().find(" err\n") != std::string::npos;
      },
      5s));
  // The daemon runs in its own directory and process group.
  const pid_t p = Pid(rt);
  // The pid equals the group id when the daemon leads its own group, which is what lets a stop
  // reach its children by signalling the group.
  EXPECT_EQ(::getpgid(p), p);
  EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/cwd", p)), Dir("echo"));
}

TEST_F(DaemonTest, RestartPolicies) {
  struct Case {
    const char* name;
    const char* script;
    const char* extra;
    runtime::State end;
    std::int64_t exit_code;
    std::vector<std::string> system;  // expected supervisor lines, without "started pid"
  };
  // A clean exit ends as stopped under on-failure, but as failed under always once the restarts
  // are used up, even with exit code 0. Death by a signal is reported as -1. Two allowed restarts
  // mean three runs, with delays of 1 s and then 2 s.
  const Case cases[] = {
      {"always-limit",
       "exit 0",
       R"("restartPolicy":"always","maxRestarts":2)",
       runtime::kStateFailed,
       0,
       {"exited with code 0", "restarting in 1s (attempt 1)", "exited with code 0", "restarting in 2s (attempt 2)",
        "exited with code 0", "giving up after 2 restarts"}},
      {"on-failure-clean",
       "exit 0",
       R"("restartPolicy":"on-failure")",
       runtime::kStateStopped,
       0,
       {"exited with code 0"}},
      {"never-signal", "kill -9 $$", R"("restartPolicy":"never")", runtime::kStateFailed, -1, {"exited with code -1"}},
      {"never-failure", "exit 3", R"("restartPolicy":"never")", runtime::kStateFailed, 3, {"exited with code 3"}},
  };
  std::vector<RuntimePtr> rts;
  for (const auto& c : cases) rts.push_back(Create(c.name, c.script, c.extra));
  // All daemons are started before any is awaited, so their restart delays overlap instead of
  // adding up.
  for (const auto& rt : rts) ASSERT_THAT(rt->Start(kBg), IsOk());
  for (std::size_t i = 0; i < rts.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(WaitState(rts[i], c.end)) << c.name << " is " << Status(rts[i]).state.str();
    auto st = Status(rts[i]);
    EXPECT_EQ(st.exit_code, c.exit_code) << c.name;
    std::vector<std::string> system;
    for (auto& l : LogLines(rts[i], &runtime::kLogSourceSystem)) {
      // Pids differ from run to run, so these lines are left out of the comparison.
      if (!l.starts_with("started pid ")) system.push_back(l);
    }
    EXPECT_EQ(system, c.system) << c.name;
  }
  EXPECT_EQ(Status(rts[0]).restart_count, 2);
}

TEST_F(DaemonTest, FailedStartsAreRetriedWithADoublingDelay) {
  auto rt = CreateWith("missing", R"({"cmd":["/nonexistent/program"],"maxRestarts":2})");
  // Start succeeds although the program does not exist: the failure belongs to the supervised run
  // and shows up in the log and the state.
  ASSERT_THAT(rt->Start(kBg), IsOk());
  ASSERT_TRUE(WaitState(rt, runtime::kStateFailed, 10s));
  auto lines = LogLines(rt, &runtime::kLogSourceSystem);
  // Three failed starts, two restart notices and the final line make six. A failed start has no
  // "exited" line, since no process ever ran.
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], HasSubstr("start failed: start /nonexistent/program"));
  EXPECT_EQ(lines[1], "restarting in 1s (attempt 1)");
  EXPECT_EQ(lines[3], "restarting in 2s (attempt 2)");
  EXPECT_EQ(lines[5], "giving up after 2 restarts");
  EXPECT_EQ(Status(rt).exit_code, -1);
}

TEST_F(DaemonTest, StopCommandEndsTheDaemonWithoutASignal) {
  // The shell's read returns once a whole line arrives, so the stop command must be sent with a
  // line feed. The trap prints a line on TERM, which would give away a signal sent as well.
  auto rt = Create("quitter", "trap 'echo got TERM' TERM; read line; echo \"bye $line\"; exit 0",
                   R"("stopCommand":"quit","autoStart":true)");
  ASSERT_TRUE(WaitState(rt, runtime::kStateRunning));
  ASSERT_THAT(rt->Stop(kBg, {}), IsOk());
  EXPECT_EQ(Status(rt).state, runtime::kStateStopped);
  EXPECT_EQ(Status(rt).exit_code, 0);
  auto lines = LogLines(rt);
  EXPECT_THAT(lines, Contains("sent stop command: quit"));
  EXPECT_THAT(lines, Contains("bye quit"));
  EXPECT_THAT(lines, ::testing::Not(Contains("got TERM")));
  EXPECT_THAT(lines, ::testing::Not(Contains("stop command did not finish in time, signalling")));
}

TEST_F(DaemonTest, DaemonIgnoringItsStopCommandAndSignalIsKilledAfterTheTimeouts) {
  auto rt = Create("stubborn", "trap '' TERM; while :; do sleep 0.1; done",
                   R"("stopCommand":"quit","stopTimeoutSeconds":1,"autoStart":true)");
  ASSERT_TRUE(WaitState(rt, runtime::kStateRunning));
  const pid_t p = Pid(rt);
  const auto began = Clock::now();
  ASSERT_THAT(rt->Stop(kBg, {}), IsOk());
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(Status(rt).state, runtime::kStateStopped);
  EXPECT_EQ(Status(rt).exit_code, -1);
  auto lines = LogLines(rt, &runtime::kLogSourceSystem);
  EXPECT_THAT(lines, Contains("stop command did not finish in time, signalling"));
  EXPECT_THAT(lines, Contains("stop timeout exceeded, killing"));
  EXPECT_FALSE(Running(p));
}

TEST_F(DaemonTest, StopLeavesNoProcessOfTheGroupBehind) {
  // The shell leaves a background child in its group and exits on TERM.
  auto rt = Create("family", "sleep 300 & echo child $!; trap 'exit 0' TERM; while :; do sleep 0.1; done",
                   R"("autoStart":true)");
  ASSERT_TRUE(Eventually(
      [&] {
        for (auto& l : LogLines(rt))
          if (l.starts_with("child ")) return true;
        return false;
      },
      10s));
  pid_t child = 0;
  for (auto& l : LogLines(rt))
    if (l.starts_with("child ")) child = std::stoi(l.substr(6));
  ASSERT_TRUE(Running(child));
  ASSERT_THAT(rt->Stop(kBg, {}), IsOk());
  EXPECT_TRUE(Eventually([&] { return !Running(child); }, 3s)) << "the group's other member survived the stop";
}

TEST_F(DaemonTest, StopDuringTheWaitBetweenRestartsReturnsPromptly) {
  auto rt = Create("flappy", "exit 1", R"("restartDelaySeconds":30)");
  ASSERT_THAT(rt->Start(kBg), IsOk());
  // This line means that the supervisor has begun its 30 s wait, so the stop below lands in it and
  // not in a run.
  ASSERT_TRUE(WaitLine(rt, "restarting in 30s (attempt 1)"));
  const auto began = Clock::now();
  ASSERT_THAT(rt->Stop(kBg, {}), IsOk());
  EXPECT_LT(Clock::now() - began, 1500ms);
  EXPECT_EQ(Status(rt).state, runtime::kStateStopped);
  // The restart was due: cutting its wait short does not make it uncounted.
  EXPECT_EQ(Status(rt).restart_count, 1);
  // Leaves time for a run wrongly started after the stop to log something. The three lines are the
  // start, the exit and the restart notice.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(LogLines(rt, &runtime::kLogSourceSystem).size(), 3u) << "a run started after the stop";
}

TEST_F(DaemonTest, StopCommandStepTakesOneTimeoutEvenWhenTheDaemonIsSlowToReadIt) {
  // Ignores TERM and reads nothing for 1.8 s, so the stop command waits for
  // room in a full input pipe, then drains its input without ever ending.
  auto rt = Create("deaf", "trap '' TERM; sleep 1.8; exec cat >/dev/null",
                   R"("stopCommand":"quit","stopTimeoutSeconds":2,"autoStart":true)");
  ASSERT_TRUE(WaitState(rt, runtime::kStateRunning));
  {
    auto [fill, cancel] = WithTimeout(kBg, 200ms);
    auto console = runtime::As<runtime::ConsoleProvider>(rt)->Console(fill);
    ASSERT_THAT(console, IsOk());
    // 1 MiB is more than a pipe holds by default, so the write fills the pipe and then fails when
    // its 200 ms are over. The pipe stays full until the daemon starts to read.
    EXPECT_THAT((*console)->Write(std::string(1 << 20, 'x')), IsError(::testing::_));
  }
  const auto began = Clock::now();
  ASSERT_THAT(rt->Stop(kBg, {}), IsOk());
  const auto took = Clock::now() - began;
  // Two timeouts, the stop command's (writing included) and the signal's.
  EXPECT_GE(took, 4s);
  // The daemon reads about 1.6 s into the stop. With the writing counted in, the steps end after 2
  // s and 4 s; a timeout starting only after the write would give about 1.6 + 2 + 2 = 5.6 s and
  // break this bound.
  EXPECT_LT(took, 4800ms);
  EXPECT_THAT(LogLines(rt, &runtime::kLogSourceSystem), Contains("sent stop command: quit"));
}

TEST_F(DaemonTest, RunRecordIsOnDiskBeforeTheDaemonIsSeenRunning) {
  auto rt = Create("recorded", "sleep 30");
  // The order of writing the record and turning to running is a matter of timing, so it is checked
  // over several runs.
  for (int i = 0; i < 5; ++i) {
    ASSERT_THAT(rt->Start(kBg), IsOk());
    // Polls without sleeping, to look at the disk as soon as the state changes. The check inside
    // ends the loop if the daemon fails instead of starting.
    while (Status(rt).state != runtime::kStateRunning) {
      ASSERT_TRUE(Status(rt).state.IsActive()) << Status(rt).state.str();
    }
    // An agent killed now must leave its successor the record to adopt.
    EXPECT_TRUE(std::filesystem::exists(Dir("recorded") / "run.json")) << "run " << i;
    ASSERT_THAT(runtime::As<runtime::Killer>(rt)->Kill(kBg, "SIGKILL"), IsOk());
    // Checked without waiting: when Kill returns, the run is over and its record already cleared.
    EXPECT_FALSE(std::filesystem::exists(Dir("recorded") / "run.json"));
  }
}

TEST_F(DaemonTest, RunEndsWithItsProcessWhenAnEscapedDescendantKeepsTheOutputOpen) {
  // The sleep leaves the group and the session but keeps stdout and stderr.
  auto rt =
      Create("escaper", R"(setsid sleep 1006 & echo $! >> "$PWD/escaped"; echo run; exit 1)", R"("maxRestarts":1)");
  ASSERT_THAT(rt->Start(kBg), IsOk());
  // The result is kept and asserted only after the cleanup, because the sleeps are outside the
  // daemon's group and would survive a failed test.
  const bool ended = WaitState(rt, runtime::kStateFailed, 15s);
  std::istringstream pids(testsupport::ReadFile(Dir("escaper") / "escaped"));
  for (pid_t pid = 0; pids >> pid;) ::kill(pid, SIGKILL);
  ASSERT_TRUE(ended) << Status(rt).state.str();
  EXPECT_EQ(Status(rt).exit_code, 1);
  EXPECT_EQ(Status(rt).restart_count, 1);
  auto lines = LogLines(rt, &runtime::kLogSourceSystem);
  // The first run and its single restart each end with exit code 1.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "exited with code 1"), 2) << ::testing::PrintToString(lines);
}

// The pids a daemon's script wrote, one per line, into file in its
// directory.
std::vector<pid_t> PidsIn(const std::filesystem::path& file) {
  std::istringstream in(testsupport::ReadFile(file));
  std::vector<pid_t> out;
  for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

// Whether pid runs and has not exited (a zombie waiting for its parent has).
TEST_F(DaemonTest, RunLastsWhileWhatItStartedRunsAndAKillReachesIt) {
  // The main process leaves a writer behind in its group and fails.
  auto rt = Create("lingering", R"((while :; do echo tick; sleep 0.1; done) & echo $! >> "$PWD/members"; exit 3)",
                   R"("restartPolicy":"on-failure","maxRestarts":2,"autoStart":true)");
  ASSERT_TRUE(Eventually([&] { return PidsIn(Dir("lingering") / "members").size() == 1; }, 10s));
  const pid_t member = PidsIn(Dir("lingering") / "members")[0];
  // The main process has ended: the daemon has no process id, but its run
  // goes on, and so does the member's output, well past any grace a
  // closing of its pipes would give.
  ASSERT_TRUE(Eventually([&] { return Pid(rt) == 0; }, 10s));
  const auto ticks = [&] {
    auto lines = LogLines(rt, &runtime::kLogSourceStdout);
    return std::count(lines.begin(), lines.end(), "tick");
  };
  const auto before = ticks();
  ASSERT_TRUE(Eventually([&] { return ticks() >= before + 30; }, 20s));
  EXPECT_TRUE(Running(member)) << "the member died while its run was alive";
  EXPECT_EQ(Status(rt).state, runtime::kStateRunning);
  EXPECT_THAT(runtime::As<runtime::MetricsProvider>(rt)->Metrics(kBg), IsOk());
  EXPECT_THAT(LogLines(rt, &runtime::kLogSourceSystem), ::testing::Not(Contains("exited with code 3")));
  EXPECT_EQ(PidsIn(Dir("lingering") / "members").size(), 1u) << "the daemon was started again";

  // A forced removal ends what is left of the run before it answers.
  ASSERT_THAT(provider_->Remove(kBg, runtime::ID("lingering"), {.force = true}), IsOk());
  EXPECT_TRUE(Eventually([&] { return !Running(member); }, 2s)) << "the member survived the removal";
  EXPECT_THAT(LogLines(rt, &runtime::kLogSourceSystem), Contains("exited with code 3"));
  EXPECT_EQ(Status(rt).state, runtime::kStateStopped);
}

TEST_F(DaemonTest, GracefulStopGivesEveryProcessOfTheRunTheTimeout) {
  // The main process ends at once on TERM; the member needs a while.
  auto rt = Create("slowmember",
                   R"(trap 'exit 0' TERM; sh -c 'trap "sleep 1.5; echo member done; exit 0" TERM;
                      echo $$ >> "$PWD/members"; while :; do sleep 0.1; done' & while :; do sleep 0.1; done)",
                   R"("stopTimeoutSeconds":6,"autoStart":true)");
  // Both have set their traps once the member has written its pid.
  ASSERT_TRUE(Eventually([&] { return PidsIn(Dir("slowmember") / "members").size() == 1; }, 10s));
  ASSERT_TRUE(WaitState(rt, runtime::kStateRunning));
  const auto began = Clock::now();
  ASSERT_THAT(rt->Stop(kBg, {}), IsOk());
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 6s) << "the member was waited for beyond its need";
  auto lines = LogLines(rt);
  EXPECT_THAT(lines, Contains("member done"));
  EXPECT_THAT(lines, ::testing::Not(Contains("stop timeout exceeded, killing")));
  EXPECT_FALSE(Running(PidsIn(Dir("slowmember") / "members")[0]));
}

TEST_F(DaemonTest, DaemonCannotJoinTheAgentsGroupAndIsStoppedInTime) {
  // Tries to leave the group made for it for the agent's own, where a
  // signal to its group could not reach it, and ignores the stop signal.
  // From a session of its own the kernel refuses the move.
  const std::string joiner = R"(use POSIX; my $r = POSIX::setpgid(0, getpgrp(getppid())) ? "joined" : "refused: $!";)"
                             R"( $SIG{TERM} = "IGNORE"; $| = 1; print "$r\n"; sleep 300;)";
  struct Case {
    const char* name;
    bool graceful;
  };
  for (const Case c : {Case{"stop", true}, Case{"kill", false}}) {
    auto cmd = json::Encode(std::vector<std::string>{"perl", "-e", joiner});
    auto rt = CreateWith(std::string("joiner-") + c.name,
                         fmt::format(R"({{"cmd":{},"stopTimeoutSeconds":1,"autoStart":true}})", *cmd));
    ASSERT_TRUE(WaitLine(rt, "refused: Operation not permitted"))
        << c.name << ": " << ::testing::PrintToString(LogLines(rt));
    const pid_t p = Pid(rt);
    ASSERT_EQ(::getpgid(p), p) << c.name;
    const auto began = Clock::now();
    if (c.graceful) {
      ASSERT_THAT(rt->Stop(kBg, {}), IsOk());
    } else {
      ASSERT_THAT(runtime::As<runtime::Killer>(rt)->Kill(kBg, "SIGKILL"), IsOk());
    }
    const auto took = Clock::now() - began;
    // The timeout (graceful only) and the kill's grace at most.
    EXPECT_LT(took, 1s + kKillGrace) << c.name;
    EXPECT_EQ(Status(rt).state, runtime::kStateStopped) << c.name;
    if (Running(p)) ::kill(p, SIGKILL);
    EXPECT_FALSE(Running(p)) << c.name << ": the daemon survived";
  }
}

TEST_F(DaemonTest, ProcessThatLeftTheSessionIsHeldByTheCgroupOrOutlivesTheRun) {
  std::string why;
  if (CgroupTree::ForThisHost(&why)) {
    // The cgroup follows it: the run lasts while it does, and a stop ends it.
    auto rt = Create("leaver", R"(setsid sleep 300 & echo $! >> "$PWD/escaped"; exit 0)",
                     R"("restartPolicy":"never","autoStart":true)");
    ASSERT_TRUE(Eventually([&] { return PidsIn(Dir("leaver") / "escaped").size() == 1; }, 10s));
    const pid_t escaped = PidsIn(Dir("leaver") / "escaped")[0];
    ASSERT_TRUE(Eventually([&] { return Pid(rt) == 0; }, 10s));
    EXPECT_EQ(Status(rt).state, runtime::kStateRunning);
    ASSERT_THAT(rt->Stop(kBg, {}), IsOk());
    EXPECT_TRUE(Eventually([&] { return !Running(escaped); }, 2s));
    return;
  }
  // Without cgroups nothing follows a process into a session of its own:
  // the run ends without it, and it is not killed by its output pipes.
  auto rt = Create("leaver",
                   R"(setsid sh -c 'while :; do echo still here; sleep 0.1; done' & echo $! >> "$PWD/escaped";
                      echo leaving; exit 0)",
                   R"("restartPolicy":"never","autoStart":true)");
  const bool stopped = WaitState(rt, runtime::kStateStopped, 10s);
  const auto escaped = PidsIn(Dir("leaver") / "escaped");
  const auto after_exit = [&] {
    auto lines = LogLines(rt);
    auto exited = std::find(lines.begin(), lines.end(), "exited with code 0");
    return exited == lines.end() ? 0 : std::count(exited, lines.end(), "still here");
  };
  const bool writing = Eventually([&] { return after_exit() >= 30; }, 20s);
  const bool alive = !escaped.empty() && Running(escaped[0]);
  for (pid_t pid : escaped) ::kill(pid, SIGKILL);
  ASSERT_TRUE(stopped) << Status(rt).state.str();
  EXPECT_TRUE(writing) << "its output stopped reaching the log";
  EXPECT_TRUE(alive) << "the process that left the session was killed";
}

TEST_F(DaemonTest, StartWhileRunningFailsAndRestartResetsTheCount) {
  auto rt = Create("busy", "sleep 30", R"("autoStart":true)");
  ASSERT_TRUE(WaitState(rt, runtime::kStateRunning));
  auto again = rt->Start(kBg);
  EXPECT_THAT(again, ErrorIs(runtime::kErrInvalidTransition));
  EXPECT_THAT(again, IsError(HasSubstr("daemon busy is already running")));
  const pid_t first = Pid(rt);
  ASSERT_THAT(rt->Restart(kBg, {}), IsOk());
  ASSERT_TRUE(WaitState(rt, runtime::kStateRunning));
  EXPECT_NE(Pid(rt), first);
  EXPECT_EQ(Status(rt).restart_count, 0);
  // Stopping a stopped daemon is a no-op.
  ASSERT_THAT(runtime::As<runtime::Killer>(rt)->Kill(kBg, "SIGHUP"), IsOk());
  // An explicit Kill counts as a requested end: the daemon is stopped, not failed, and no restart
  // follows, though a signal ended it.
  EXPECT_EQ(Status(rt).state, runtime::kStateStopped);
  EXPECT_THAT(rt->Stop(kBg, {}), IsOk());
}

TEST_F(DaemonTest, RemoveNeedsForceWhileRunningAndKeepsLogsUnlessPurged) {
  auto a = Create("keep", "echo hi; sleep 30", R"("autoStart":true)");
  auto b = Create("purge", "sleep 30", R"("autoStart":true)");
  ASSERT_TRUE(WaitLine(a, "hi"));
  ASSERT_TRUE(WaitState(b, runtime::kStateRunning));
  const pid_t pa = Pid(a);

  auto refused = provider_->Remove(kBg, runtime::ID("keep"), {});
  EXPECT_THAT(refused, ErrorIs(runtime::kErrInvalidTransition));
  EXPECT_THAT(refused, IsError(HasSubstr("daemon keep is running (use force)")));
  EXPECT_TRUE(Running(pa));

  ASSERT_THAT(provider_->Remove(kBg, runtime::ID("keep"), {.force = true}), IsOk());
  EXPECT_FALSE(Running(pa));
  EXPECT_FALSE(std::filesystem::exists(Dir("keep") / "spec.json"));
  EXPECT_TRUE(std::filesystem::exists(Dir("keep") / "daemon.log"));
  EXPECT_THAT(provider_->Get(kBg, runtime::ID("keep")), ErrorIs(runtime::kErrNotFound));

  ASSERT_THAT(provider_->Remove(kBg, runtime::ID("purge"), {.force = true, .purge = true}), IsOk());
  EXPECT_FALSE(std::filesystem::exists(Dir("purge")));
  EXPECT_THAT(provider_->Remove(kBg, runtime::ID("purge"), {}), ErrorIs(runtime::kErrNotFound));
}

TEST_F(DaemonTest, CreateListAndLookupFollowTheRuntimeSpec) {
  runtime::Spec spec;
  spec.name = "web";
  // The name inside the config differs on purpose: the runtime spec's name wins and decides the
  // directory.
  spec.config.text = R"({"name":"other","cmd":["sleep","1"]})";
  ASSERT_THAT(provider_->Create(kBg, spec), IsOk());
  EXPECT_TRUE(std::filesystem::exists(Dir("web") / "spec.json"));
  EXPECT_FALSE(std::filesystem::exists(Dir("other")));
  auto dup = provider_->Create(kBg, spec);
  EXPECT_THAT(dup, ErrorIs(runtime::kErrAlreadyExists));
  EXPECT_THAT(dup, IsError("runtime: already exists: daemon web"));
  spec.name = "api";
  ASSERT_THAT(provider_->Create(kBg, spec), IsOk());

  auto list = provider_->List(kBg);
  ASSERT_EQ(list->size(), 2u);
  // The list is ordered by id, not by creation: "api" was created after "web" but comes first.
  EXPECT_EQ((*list)[0].id.str(), "api");
  EXPECT_EQ((*list)[1].id.str(), "web");
  EXPECT_EQ((*list)[1].labels.at("workingDir"), Dir("web").string());
  EXPECT_TRUE((*list)[1].created_at.IsZero());
  EXPECT_EQ((*list)[1].status.state, runtime::kStateCreated);

  struct Bad {
    const char* config;
    const char* error;
  };
  // Three stages of refusal: text that is no JSON, JSON of the wrong type, and a well-formed
  // config that fails validation.
  for (const Bad& bad : {Bad{"", "runtime: invalid spec: daemon config: "},
                         Bad{R"({"cmd":"sleep"})", "runtime: invalid spec: daemon config: "},
                         Bad{R"({"cmd":[]})", "runtime: invalid spec: cmd is required"}}) {
    spec.name = "bad";
    spec.config.text = bad.config;
    auto r = provider_->Create(kBg, spec);
    EXPECT_THAT(r, ErrorIs(runtime::kErrInvalidSpec)) << bad.config;
    EXPECT_THAT(r, IsError(HasSubstr(bad.error))) << bad.config;
  }
  // A refused spec leaves no directory that a later start would have to skip.
  EXPECT_FALSE(std::filesystem::exists(Dir("bad")));
}

TEST_F(DaemonTest, CreationPastTheLimitIsRefusedAndRemovalMakesRoom) {
  std::filesystem::create_directories(data_ / "limited");
  provider_ = std::make_shared<Provider>(data_ / "limited", log_, nullptr, /*max_daemons=*/2);
  auto a = Create("a", "sleep 30", R"("autoStart":true)");
  Create("b", "true");
  ASSERT_TRUE(WaitState(a, runtime::kStateRunning));
  // The one running daemon's loop and two copiers, the copiers started a
  // moment after the state turned.
  ASSERT_TRUE(Eventually([&] { return provider_->Threads() == 3; }, 10s)) << provider_->Threads();
  runtime::Spec spec;
  spec.name = "c";
  spec.config.text = R"({"cmd":["true"]})";
  auto refused = provider_->Create(kBg, spec);
  EXPECT_THAT(refused, ErrorIs(runtime::kErrUnavailable));
  EXPECT_THAT(refused, IsError(HasSubstr("too many daemons (limit 2, running on 3 threads)")));
  EXPECT_FALSE(std::filesystem::exists(data_ / "limited" / "c"));
  ASSERT_THAT(provider_->Remove(kBg, runtime::ID("b"), {}), IsOk());
  EXPECT_THAT(provider_->Create(kBg, spec), IsOk());
}

TEST_F(DaemonTest, UpdateStoresTheSpecAndRestartsOnlyARunningDaemon) {
  auto idle = Create("idle", "sleep 30");
  auto busy = Create("busy", "exit 1", R"("autoStart":true,"restartPolicy":"always")");
  // Waits for a count above zero, so that the 0 after the update proves a reset.
  ASSERT_TRUE(Eventually([&] { return Status(busy).restart_count >= 1; }, 10s));

  runtime::Spec spec;
  spec.name = "ignored";
  spec.config.text = R"({"cmd":["sleep","31"],"autoStart":true})";
  ASSERT_THAT(runtime::As<runtime::Updater>(idle)->Update(kBg, spec), IsOk());
  // The new spec sets autoStart, yet an update does not start a daemon that was never running.
  EXPECT_EQ(Status(idle).state, runtime::kStateCreated);
  auto stored = ReadSpecFile(Dir("idle"));
  ASSERT_TRUE(stored);
  // The name in the updating spec is ignored, so an update cannot rename a daemon.
  EXPECT_EQ(stored->name, "idle");
  EXPECT_THAT(stored->cmd, ElementsAre("sleep", "31"));

  ASSERT_THAT(runtime::As<runtime::Updater>(busy)->Update(kBg, spec), IsOk());
  // The daemon was in a restart loop, perhaps between two runs, when the update came. That still
  // counts as active, so it is started again with the new command.
  ASSERT_TRUE(WaitState(busy, runtime::kStateRunning));
  EXPECT_EQ(Status(busy).restart_count, 0);
  std::ifstream cmdline(fmt::format("/proc/{}/cmdline", Pid(busy)));
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // The arguments in /proc end in NUL bytes, so the length is given: 5 + 1 + 2 + 1 = 9. The
  // literal is split because \0 followed directly by 31 would be read as the single octal escape
  // \031.
  EXPECT_EQ(args, std::string("sleep\0"
                              "31\0",
                              9));

  spec.config.text = R"({"cmd":["sleep","1"],"restartPolicy":"maybe"})";
  // The new spec is validated before the run is touched, so the daemon keeps running under the old
  // one.
  EXPECT_THAT(runtime::As<runtime::Updater>(busy)->Update(kBg, spec), ErrorIs(runtime::kErrInvalidSpec));
  EXPECT_EQ(Status(busy).state, runtime::kStateRunning);
}

TEST_F(DaemonTest, StoredDaemonsComeBackAndTheAutostartOnesStart) {
  Create("auto", "sleep 30", R"("autoStart":true)");
  Create("manual", "sleep 30");
  Create("zz-policy", "sleep 30");
  // Stopping the daemons leaves their spec files in place, and the next Start works from those.
  provider_->StopAll();
  provider_.reset();
  // A corrupt spec, a directory without one, a spec that claims another
  // name, and a stored spec that would not validate.
  std::filesystem::create_directories(Dir("broken"));
  std::ofstream(Dir("broken") / "spec.json") << "{\"name\":";
  std::filesystem::create_directories(Dir("empty"));
  std::filesystem::create_directories(Dir("renamed"));
  std::ofstream(Dir("renamed") / "spec.json") << R"({"name":"alias","cmd":["sleep","30"]})";
  std::ofstream(Dir("zz-policy") / "spec.json") << R"({"name":"zz-policy","cmd":["sleep","30"],"restartPolicy":"odd"})";
  // FIFOs in place of a spec and of a run record: read without waiting for
  // a writer that never comes, and refused.
  std::filesystem::create_directories(Dir("fifo"));
  ASSERT_EQ(::mkfifo((Dir("fifo") / "spec.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((Dir("manual") / "run.json").c_str(), 0600), 0);

  Start();
  auto list = provider_->List(kBg);
  std::vector<std::string> names;
  for (auto& d : *list) names.push_back(d.id.str());
  // A directory without a readable spec is skipped, but the odd restart policy does not keep its
  // daemon from being listed. The renamed one appears under the name in its spec.
  EXPECT_THAT(names, ElementsAre("alias", "auto", "manual", "zz-policy"));
  auto a = *provider_->Get(kBg, runtime::ID("auto"));
  EXPECT_TRUE(WaitState(a, runtime::kStateRunning));
  // The unreadable run record is only logged; the daemon is still loaded, as one that is not
  // running.
  EXPECT_EQ(Status(*provider_->Get(kBg, runtime::ID("manual"))).state, runtime::kStateCreated);
  auto alias = *provider_->Get(kBg, runtime::ID("alias"));
  // The alias keeps the directory it was found in; its files are not looked for under its own
  // name.
  EXPECT_EQ(runtime::As<runtime::FileRooter>(alias)->FileRoots(kBg)->at(0).path, Dir("renamed").string());
  const std::string log = AgentLog();
  EXPECT_THAT(log, HasSubstr(R"("msg":"skipping daemon with bad spec","dir":"broken")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"skipping daemon without spec","dir":"empty")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"skipping daemon without spec","dir":"fifo")"));
  EXPECT_THAT(log, HasSubstr("spec.json: not a regular file"));
  EXPECT_THAT(log, HasSubstr("run.json: not a regular file"));
}

// Without the store the daemon's next line after the agent's exit would hit
// a pipe nobody holds and SIGPIPE would end it; with it the daemon writes
// on into the pipe, and the next agent reads every line from there.
TEST_F(DaemonTest, StoredPipesCarryEveryLineAcrossAnAgentRestart) {
  // The provider from SetUp was made without a store, so it is replaced by one that gets the store
  // before the daemon is created.
  provider_.reset();
  store_ = std::make_shared<FdStore>(nullptr, std::vector<std::pair<std::string, Fd>>{});
  Start();
  auto rt = Create("count", "i=0; while :; do i=$((i+1)); echo $i; sleep 0.01; done", R"("autoStart":true)");
  ASSERT_TRUE(WaitLine(rt, "20"));
  const pid_t pid = Pid(rt);
  EXPECT_THAT(store_->Unclaimed(""), ::testing::IsEmpty());
  EXPECT_EQ(store_->Size(), 3u);  // stdout, stderr, stdin
  // Dropped without StopAll, so the daemon runs on while nobody reads its output.
  provider_.reset();
  std::this_thread::sleep_for(300ms);  // lines pile up in the pipe meanwhile
  NextImageStore();
  // A daemon removed while no agent ran left pipes nobody takes.
  auto orphan = OpenPipe();
  ASSERT_TRUE(orphan);
  ASSERT_TRUE(store_->Put("daemon.gone.stdout", orphan->read.Get()));
  // A second handover makes the orphaned pipe an inherited one, just like the daemon's own three,
  // before the provider starts and sorts out which are still needed.
  NextImageStore();
  Start();
  EXPECT_EQ(store_->Size(), 3u) << "the removed daemon's pipe is dropped";

  rt = *provider_->Get(kBg, runtime::ID("count"));
  // The same pid shows that the running process was taken back and not started anew.
  EXPECT_EQ(Pid(rt), pid);
  ASSERT_TRUE(WaitLine(rt, "60"));
  EXPECT_THAT(LogLines(rt), Contains(HasSubstr("its output goes on from where it stopped")));
  // Every number from the file, in order and without a gap.
  std::vector<long> numbers;
  std::istringstream file(testsupport::ReadFile(Dir("count") / "daemon.log"));
  // The number is what follows the last blank, after the timestamp. Every line of the file must be
  // one of the daemon's numbers, so the supervisor's own messages would make this fail.
  for (std::string line; std::getline(file, line);) numbers.push_back(std::stol(line.substr(line.rfind(' ') + 1)));
  ASSERT_GE(numbers.size(), 60u);
  // Counting began at 1, so index i must hold i + 1. A lost line and a repeated one would both
  // break the match from there on.
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<long>(i + 1)) << "line " << i;

  // The run's end takes its pipes out of the store.
  ASSERT_THAT(runtime::As<runtime::Killer>(rt)->Kill(kBg, "SIGKILL"), IsOk());
  EXPECT_TRUE(Eventually([&] { return store_->Size() == 0; }));
}

TEST_F(DaemonTest, MetricsAndFileRoots) {
  auto rt = Create("measured", "sleep 30 & sleep 30 & wait");
  auto metrics = runtime::As<runtime::MetricsProvider>(rt);
  auto idle = metrics->Metrics(kBg);
  ASSERT_THAT(idle, IsOk());
  EXPECT_EQ(idle->pids, 0u);
  EXPECT_LT(Time::Now().Sub(idle->collected_at), 5s);

  ASSERT_THAT(rt->Start(kBg), IsOk());
  ASSERT_TRUE(Eventually([&] { return metrics->Metrics(kBg)->pids == 3; }, 5s));
  EXPECT_GT(metrics->Metrics(kBg)->memory.usage_bytes, 0u);

  auto roots = runtime::As<runtime::FileRooter>(rt)->FileRoots(kBg);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].path, Dir("measured").string());
  EXPECT_THAT((*roots)[0].protect, ElementsAre("spec.json", "daemon.log", "run.json", "daemon.log.1"));

  auto other = Create("elsewhere", "sleep 1", fmt::format(R"("workingDir":"{}")", data_.string()));
  auto elsewhere = runtime::As<runtime::FileRooter>(other)->FileRoots(kBg);
  EXPECT_EQ((*elsewhere)[0].path, data_.string());
  EXPECT_TRUE((*elsewhere)[0].protect.empty());

  auto doc = runtime::As<runtime::Inspector>(rt)->Inspect(kBg);
  ASSERT_THAT(doc, IsOk());
  EXPECT_THAT(doc->text, ::testing::StartsWith(R"({"spec":{"name":"measured","cmd":["/bin/sh")"));
  EXPECT_THAT(doc->text, HasSubstr(fmt::format(R"("pid":{},"workingDir":"{}","status":{{"state":"running")", Pid(rt),
                                               Dir("measured").string())));
}

TEST_F(DaemonTest, ConsoleReadsLinesAndWritesToStandardInput) {
  auto rt = Create("repl", "while read l; do echo \"you said $l\"; done", R"("autoStart":true)");
  ASSERT_TRUE(WaitState(rt, runtime::kStateRunning));
  auto console = runtime::As<runtime::ConsoleProvider>(rt)->Console(kBg);
  ASSERT_THAT(console, IsOk());
  ASSERT_THAT((*console)->Write("hello\n"), IsOk());
  std::string got;
  // Shorter than a line on purpose: Read must hand out a line in parts and keep the rest for the
  // next call.
  char small[4];
  while (got.find("you said hello\n") == std::string::npos) {
    auto n = (*console)->Read(small);
    ASSERT_THAT(n, IsOk());
    EXPECT_LE(*n, 4u);
    got.append(small, *n);
  }
  // The supervisor's own "started pid" line may be logged just after the
  // state turned running, and so reach this console first.
  EXPECT_THAT(got, ::testing::MatchesRegex("(started pid [0-9]+\n)?you said hello\n"));

  std::thread closer([&] {
    // Gives the main thread time to block in Read, so that Close has to wake a waiting reader and
    // not merely be noticed by a later one.
    std::this_thread::sleep_for(100ms);
    (void)(*console)->Close();
  });
  // Nothing more is printed after the one answer, so this read waits until the console is closed
  // and then reports the end.
  EXPECT_THAT((*console)->Read(small), ErrorIs(kErrEof));
  closer.join();

  ASSERT_THAT(rt->Stop(kBg, {}), IsOk());
  auto stopped = runtime::As<runtime::ConsoleProvider>(rt)->Console(kBg);
  EXPECT_THAT(stopped, ErrorIs(runtime::kErrInvalidTransition));
  EXPECT_THAT(stopped, IsError("runtime: invalid state transition: daemon is not running"));
}

TEST_F(DaemonTest, OverlongLineIsDeliveredInPiecesAndTheDaemonKeepsWriting) {
  // The bare echo ends the line of 600000 characters, and the later "after" proves that the daemon
  // was not blocked by it.
  auto rt = Create("wide", "head -c 600000 /dev/zero | tr '\\0' x; echo; echo after; sleep 30", R"("autoStart":true)");
  ASSERT_TRUE(WaitLine(rt, "after"));
  auto out = LogLines(rt, &runtime::kLogSourceStdout);
  // Two pieces of the long line and "after". The first piece is cut at the limit and the second
  // holds the remainder, so together they give back all 600000 characters.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].size(), kMaxOutputLine);
  EXPECT_EQ(out[0].size() + out[1].size(), 600000u);
}

}  // namespace
}  // namespace halvo::daemon
