// The systemd provider against a real systemd. This program runs inside a
// container whose PID 1 is systemd (scripts/systemd-image; the ctest entry
// "systemd_live" starts it): it installs a few units of its own and drives
// them through the provider.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "providers/systemd/provider.h"
#include "runtime/errors.h"
#include "support/eventually.h"
#include "support/matchers.h"

namespace halvo::systemd {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Writes two unit files, one that logs without end and one that fails, and works on them through
// the runtimes that the provider returns. The files are written once for the suite; SetUp then has
// systemd reload its configuration before each test, since it would not otherwise notice new or
// changed files. State, journal, properties and process counts are read back to confirm what an
// operation did. The tests share the ticking unit, so those that start it also stop it, and the
// journalctl counts hold only while nothing else in the container runs that program.
void WriteUnit(const std::string& name, const std::string& text) {
  std::ofstream("/etc/systemd/system/" + name, std::ios::trunc) << text;
}

// Processes whose command name is `comm`.
int CountProcesses(const std::string& comm) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  while (auto* e = d ? ::readdir(d) : nullptr) {
    // Processes are the entries of /proc with numeric names; the rest is skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/comm");
    std::string c;
    // A process can end between the directory read and this one; the read then fails and it is not
    // counted. The kernel cuts command names to 15 characters, so a longer `comm` would never
    // match.
    if (std::getline(in, c) && c == comm) ++n;
  }
  if (d) ::closedir(d);
  return n;
}

class LiveSystemd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The minus sign lets the unit start even if the directory does not exist. The line logged
    // every 0.2 seconds feeds the follow test, and WantedBy gives "enable" a target to link the
    // unit to.
    WriteUnit("halvo-ok.service",
              "[Unit]\nDescription=halvo test ticker\n"
              "[Service]\nWorkingDirectory=-/srv/halvo\n"
              "ExecStart=/bin/sh -c 'echo started; while :; do echo tick; sleep 0.2; done'\n"
              "ExecReload=/bin/sh -c 'echo reloaded'\n"
              "[Install]\nWantedBy=multi-user.target\n");
    // For a oneshot unit, start waits until the command has finished, so exit status 3 makes the
    // start itself fail.
    WriteUnit("halvo-fail.service",
              "[Unit]\nDescription=halvo test failure\n"
              "[Service]\nType=oneshot\nExecStart=/bin/sh -c 'echo going down >&2; exit 3'\n");
  }

  void SetUp() override {
    // daemon-reload has no unit of its own; any runtime offers it.
    auto journald = provider_->Get(ctx_, runtime::ID("systemd-journald.service"));
    ASSERT_THAT(journald, IsOk());
    ASSERT_THAT(runtime::As<runtime::ActionInvoker>(*journald)->InvokeAction(ctx_, "daemon-reload"), IsOk());
  }

  // A failed lookup is recorded here and comes back as nullptr, which callers must check before
  // use.
  std::shared_ptr<runtime::Runtime> Get(const std::string& name) {
    auto rt = provider_->Get(ctx_, runtime::ID(name));
    EXPECT_THAT(rt, IsOk());
    return rt ? *rt : nullptr;
  }

  // An error's message is returned in place of a state, so a failed comparison prints the reason.
  std::string State(const std::shared_ptr<runtime::Runtime>& rt) {
    auto st = rt->Status(ctx_);
    return st ? st->state.str() : st.error().Message();
  }

  // Waits until the unit's journal (no follow) holds a line containing `text`.
  bool JournalHas(const std::shared_ptr<runtime::Runtime>& rt, const std::string& text) {
    // Output reaches the journal with some delay, so the query is repeated: 50 rounds with 100 ms
    // between them, about five seconds plus the queries. With a tick every 0.2 seconds, the last
    // 50 lines reach back some ten seconds.
    for (int i = 0; i < 50; ++i) {
      auto s = runtime::As<runtime::LogStreamer>(rt)->Logs(
          ctx_, {.follow = false, .tail = 50, .since = {}, .timestamps = false});
      if (!s) return false;
      // Without follow the stream ends after the stored lines; Next then returns an error, which
      // ends this loop and leads to the next round.
      for (auto e = (*s)->Next(ctx_); e; e = (*s)->Next(ctx_)) {
        if (e->line.data.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::shared_ptr<Provider> provider_ = NewProvider();
  // One minute for a whole test, as gtest builds a new fixture for each.
  Context ctx_ = WithTimeout(Context::Background(), std::chrono::seconds(60)).first;
};

TEST_F(LiveSystemd, AvailableWithItsVersion) {
  auto a = provider_->Availability(ctx_);
  EXPECT_TRUE(a.available) << a.message;
  EXPECT_THAT(a.version, ::testing::MatchesRegex("[0-9]+"));
}

TEST_F(LiveSystemd, ListAndGet) {
  // systemd lists the units it holds loaded: a running one.
  auto rt = Get("halvo-ok.service");
  ASSERT_NE(rt, nullptr);
  ASSERT_THAT(rt->Start(ctx_), IsOk());
  auto list = provider_->List(ctx_);
  (void)rt->Stop(ctx_, {});
  // The unit was stopped just before this, so a failed check below does not leave it running for
  // later tests.
  ASSERT_THAT(list, IsOk());
  // The list also holds the container's own services, so the unit is looked up by name and not by
  // position.
  auto it = std::find_if(list->begin(), list->end(), [](const auto& d) { return d.name == "halvo-ok.service"; });
  ASSERT_NE(it, list->end());
  EXPECT_EQ(it->labels.at("description"), "halvo test ticker");
  EXPECT_EQ(it->labels.at("load"), "loaded");
  EXPECT_EQ(it->status.state, runtime::kStateRunning);
  EXPECT_EQ(it->status.message, "active (running)");
  EXPECT_THAT(provider_->Get(ctx_, runtime::ID("halvo-missing.service")),
              AllOf(ErrorIs(runtime::kErrNotFound), IsError(HasSubstr("unit halvo-missing.service"))));
}

TEST_F(LiveSystemd, Lifecycle) {
  auto rt = Get("halvo-ok.service");
  ASSERT_NE(rt, nullptr);
  ASSERT_THAT(rt->Start(ctx_), IsOk());
  EXPECT_EQ(State(rt), "running");
  EXPECT_EQ(rt->Status(ctx_)->message, "active (running)");
  ASSERT_THAT(runtime::As<runtime::Reloader>(rt)->Reload(ctx_), IsOk());
  EXPECT_TRUE(JournalHas(rt, "reloaded"));

  auto m = runtime::As<runtime::MetricsProvider>(rt)->Metrics(ctx_);
  ASSERT_THAT(m, IsOk());
  EXPECT_GE(m->pids, 1u);

  ASSERT_THAT(runtime::As<runtime::Killer>(rt)->Kill(ctx_, ""), IsOk());
  (void)testsupport::Eventually([&] { return State(rt) == "failed"; });
  EXPECT_EQ(State(rt), "failed");

  ASSERT_THAT(rt->Restart(ctx_, {}), IsOk());
  EXPECT_EQ(State(rt), "running");
  ASSERT_THAT(rt->Stop(ctx_, {}), IsOk());
  EXPECT_EQ(State(rt), "stopped");
}

TEST_F(LiveSystemd, EnableDisableAndProperties) {
  auto rt = Get("halvo-ok.service");
  ASSERT_NE(rt, nullptr);
  auto actions = runtime::As<runtime::ActionInvoker>(rt);
  ASSERT_THAT(actions->InvokeAction(ctx_, "enable"), IsOk());
  // Asks systemd for the property instead of relying on the action's own success.
  EXPECT_EQ((*ShowUnit(ctx_, "halvo-ok.service", {"UnitFileState"}))["UnitFileState"], "enabled");
  ASSERT_THAT(actions->InvokeAction(ctx_, "disable"), IsOk());
  EXPECT_EQ((*ShowUnit(ctx_, "halvo-ok.service", {"UnitFileState"}))["UnitFileState"], "disabled");

  auto roots = runtime::As<runtime::FileRooter>(rt)->FileRoots(ctx_);
  ASSERT_THAT(roots, IsOk());
  ASSERT_EQ(roots->size(), 1u);
  // The unit file says "-/srv/halvo"; the minus sign is systemd syntax and not part of the path.
  EXPECT_EQ((*roots)[0].path, "/srv/halvo");

  auto doc = runtime::As<runtime::Inspector>(rt)->Inspect(ctx_);
  ASSERT_THAT(doc, IsOk());
  EXPECT_THAT(doc->text, HasSubstr(R"("Id":"halvo-ok.service")"));
}

TEST_F(LiveSystemd, UnitThatFailsToStart) {
  auto rt = Get("halvo-fail.service");
  ASSERT_NE(rt, nullptr);
  EXPECT_THAT(rt->Start(ctx_), IsError(HasSubstr("systemd: start halvo-fail.service: systemctl start "
                                                 "halvo-fail.service: Job for halvo-fail.service failed")));
  EXPECT_EQ(State(rt), "failed");
  // The text was written to standard error, which must reach the journal as well.
  EXPECT_TRUE(JournalHas(rt, "going down"));
}

TEST_F(LiveSystemd, FollowedJournalEndsWithItsStream) {
  auto rt = Get("halvo-ok.service");
  ASSERT_NE(rt, nullptr);
  ASSERT_THAT(rt->Start(ctx_), IsOk());
  auto stream =
      runtime::As<runtime::LogStreamer>(rt)->Logs(ctx_, {.follow = true, .tail = 1, .since = {}, .timestamps = false});
  ASSERT_THAT(stream, IsOk());
  // Lines keep coming while the unit logs.
  const Time opened = Time::Now();
  // The tail supplies at most one old line, so five ticks can only be reached with lines logged
  // while the stream is open.
  int ticks = 0;
  while (ticks < 5) {
    auto e = (*stream)->Next(ctx_);
    ASSERT_THAT(e, IsOk());
    if (e->line.data == "tick") ++ticks;
    EXPECT_EQ(e->source, runtime::kLogSourceStdout);
  }
  auto last = (*stream)->Next(ctx_);
  ASSERT_THAT(last, IsOk());
  // The entry may be stamped up to two seconds before the stream was opened, but no earlier: a
  // zero or badly parsed time would fail.
  EXPECT_GT(last->timestamp.Sub(opened).count(), -std::chrono::nanoseconds(2s).count());
  ASSERT_THAT(rt->Stop(ctx_, {}), IsOk());
  // The unit has stopped, yet the follower is still there, because nothing has closed the stream.
  EXPECT_EQ(CountProcesses("journalctl"), 1);

  // Nothing more is logged: journalctl blocks until the stream is closed
  // from elsewhere, which must end the reader and the process.
  std::thread closer([&] {
    std::this_thread::sleep_for(500ms);
    (void)(*stream)->Close();
  });
  // Lines logged before the stop may still be queued, so they are read off until the stream
  // reports its end.
  Result<runtime::LogEntry> e = (*stream)->Next(ctx_);
  while (e) e = (*stream)->Next(ctx_);
  closer.join();
  EXPECT_THAT(e, ErrorIs(kErrEof));
  // A zombie keeps its command name in /proc, so zero means that the process was reaped and not
  // just killed.
  EXPECT_EQ(CountProcesses("journalctl"), 0);

  // The caller's context ending does the same.
  auto [short_ctx, cancel] = WithCancel(ctx_);
  // The stream is tied to the short context while Next is given the longer one, so the end seen
  // below comes from the stream's own context.
  auto again = runtime::As<runtime::LogStreamer>(rt)->Logs(
      short_ctx, {.follow = true, .tail = 1, .since = {}, .timestamps = false});
  ASSERT_THAT(again, IsOk());
  cancel();
  Result<runtime::LogEntry> r = (*again)->Next(ctx_);
  while (r) r = (*again)->Next(ctx_);
  EXPECT_THAT(r, ErrorIs(kErrEof));
  (void)(*again)->Close();
  EXPECT_EQ(CountProcesses("journalctl"), 0);
}

}  // namespace
}  // namespace halvo::systemd
