// The table of named terminal sessions on real shells.
#include "terminal/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/fd_store.h"
#include "support/fake_service_manager.h"
#include "support/matchers.h"
#include "terminal/harness.h"
#include "terminal/host_terminal.h"

namespace halvo::terminal {
namespace {

using namespace std::chrono_literals;

// A viewer that collects output; a closed gate makes every Send wait until
// it opens, as a send to a congested connection does.
class GatedViewer : public Viewer {
 public:
  explicit GatedViewer(bool open) : open_(open) {}

  Result<void> Send(std::string_view output) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
    out_ += output;
    cv_.notify_all();
    return Ok();
  }
  void End(const std::optional<Error>&) override {}

  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitSending() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
  }
  bool WaitOutput(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return out_.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;        // guarded by mu_
  int waiting_ = 0;  // guarded by mu_
  std::string out_;  // guarded by mu_
};

// All sessions' output is read by one thread: a viewer that does not take
// its output holds up its own session only.
TEST(TerminalSessions, ASlowViewerHoldsUpOnlyItsOwnSession) {
  testing::UsePlainShell();
  Sessions sessions(nullptr);
  auto slow_term = OpenHostTerminal(80, 24);
  auto fast_term = OpenHostTerminal(80, 24);
  ASSERT_THAT(slow_term, IsOk());
  ASSERT_THAT(fast_term, IsOk());
  auto slow = sessions.Add("slow", std::move(*slow_term));
  auto fast = sessions.Add("fast", std::move(*fast_term));
  ASSERT_THAT(slow, IsOk());
  ASSERT_THAT(fast, IsOk());
  auto stuck = std::make_shared<GatedViewer>(false);
  auto seen = std::make_shared<GatedViewer>(true);
  ASSERT_TRUE((*slow)->Attach(stuck));
  ASSERT_TRUE((*fast)->Attach(seen));

  ASSERT_THAT((*slow)->Write(Context::Background(), "echo \"sl\"\"ow\"\n"), IsOk());
  ASSERT_TRUE(stuck->WaitSending()) << "no output reached the slow viewer";
  ASSERT_THAT((*fast)->Write(Context::Background(), "echo \"fa\"\"st\"\n"), IsOk());
  EXPECT_TRUE(seen->WaitOutput("fast")) << "a slow viewer held up another session's output";

  stuck->Open();
  EXPECT_TRUE(stuck->WaitOutput("slow")) << "the slow viewer's output was lost";
}

TEST(TerminalSessions, AnEndedSessionNeverRemovesANewerOne) {
  testing::UsePlainShell();
  Sessions sessions(nullptr);
  auto t1 = OpenHostTerminal(80, 24);
  auto t2 = OpenHostTerminal(80, 24);
  ASSERT_THAT(t1, IsOk());
  ASSERT_THAT(t2, IsOk());
  auto s1 = sessions.Add("X", std::move(*t1));
  ASSERT_THAT(s1, IsOk());
  auto s2 = sessions.Add("X", std::move(*t2));
  ASSERT_THAT(s2, IsOk());
  // The replaced session was closed, not left running unreachable.
  EXPECT_EQ((*s1)->Attach(nullptr), std::nullopt);
  sessions.Remove(*s1);
  EXPECT_EQ(sessions.Get("X"), *s2);
  EXPECT_EQ(sessions.Get(""), nullptr);
  sessions.Remove(*s2);
  EXPECT_EQ(sessions.Get("X"), nullptr);
}

TEST(TerminalSessions, PastTheLimitANewNameIsRefusedAndAKnownOneStillReplaced) {
  testing::UsePlainShell();
  Sessions sessions(nullptr, nullptr, /*max_sessions=*/2);
  auto open = [] {
    auto t = OpenHostTerminal(80, 24);
    EXPECT_THAT(t, IsOk());
    return std::move(*t);
  };
  ASSERT_THAT(sessions.Add("a", open()), IsOk());
  auto b = sessions.Add("b", open());
  ASSERT_THAT(b, IsOk());
  EXPECT_THAT(sessions.Add("c", open()), IsError("agent: terminal session: too many sessions (limit 2)"));
  EXPECT_EQ(sessions.Get("c"), nullptr);
  ASSERT_THAT(sessions.Add("b", open()), IsOk());
  // An ended session makes room.
  sessions.Get("a")->Close();
  ASSERT_EQ(sessions.Get("a"), nullptr);
  EXPECT_THAT(sessions.Add("c", open()), IsOk());
  EXPECT_EQ(sessions.Size(), 2u);
}

// An agent that exits (or dies) under a service manager leaves the session's
// shell running on a terminal the manager keeps; the next agent lists it
// under the same identifier, replays what it showed, and types into it.
TEST(TerminalSessions, AStoredSessionOutlivesTheAgentAndReplaysItsOutput) {
  testing::UsePlainShell();
  testsupport::FakeServiceManager manager;
  ASSERT_TRUE(manager.Bound());
  auto notifier = [&] {
    auto n = service::Notifier::Open(manager.Name());
    EXPECT_THAT(n, IsOk());
    return std::move(*n);
  };
  // Not every identifier can be a descriptor name as it is.
  const std::string id = "ops: α/1";
  pid_t shell = -1;
  {
    auto store = std::make_shared<FdStore>(notifier(), std::vector<std::pair<std::string, Fd>>{});
    Sessions sessions(nullptr, store);
    auto term = OpenHostTerminal(80, 24);
    ASSERT_THAT(term, IsOk());
    auto session = sessions.Add(id, std::move(*term));
    ASSERT_THAT(session, IsOk());
    auto viewer = std::make_shared<GatedViewer>(true);
    ASSERT_TRUE((*session)->Attach(viewer));
    ASSERT_THAT((*session)->Write(Context::Background(), "echo before-$((6*7)) pid=$$\n"), IsOk());
    ASSERT_TRUE(viewer->WaitOutput("before-42 pid="));
    EXPECT_EQ(manager.Stored(), 2u);  // the terminal and its kept output
    // The agent goes; Sessions is destroyed as on its way out.
  }
  EXPECT_EQ(manager.Stored(), 2u);

  auto store = std::make_shared<FdStore>(notifier(), manager.Handover());
  Sessions sessions(nullptr, store);
  sessions.Restore();
  auto session = sessions.Get(id);
  ASSERT_NE(session, nullptr);
  auto viewer = std::make_shared<GatedViewer>(true);
  auto replay = session->Attach(viewer);
  ASSERT_TRUE(replay);
  EXPECT_THAT(*replay, ::testing::HasSubstr("before-42"));
  shell = testing::NumberAfter(*replay, "before-42 pid=");
  EXPECT_GT(shell, 1);
  ASSERT_THAT(session->Write(Context::Background(), "echo after-$((7*7))\n"), IsOk());
  EXPECT_TRUE(viewer->WaitOutput("after-49"));

  // Closing it ends the shell and takes it out of the store.
  session->Close();
  EXPECT_EQ(manager.Stored(), 0u);
  EXPECT_TRUE(testing::Eventually([&] { return !testing::ProcessExists(shell); }));
}

TEST(TerminalSessions, StoreNamesRoundTrip) {
  for (const std::string id : {"plain-id_1", "ops: α/1", "a.b", "%41"}) {
    const std::string name = StoreName(id, "pty");
    EXPECT_TRUE(service::ValidFdName(name)) << name;
    EXPECT_EQ(IdFromStoreName(name, "pty"), id) << name;
    EXPECT_EQ(IdFromStoreName(name, "scroll"), std::nullopt) << name;
  }
  EXPECT_EQ(StoreName(std::string(200, ':'), "pty"), "") << "too long for the store";
  EXPECT_EQ(IdFromStoreName("daemon.web.stdout", "pty"), std::nullopt);
  EXPECT_EQ(IdFromStoreName("terminal.%4.pty", "pty"), std::nullopt);
}

}  // namespace
}  // namespace halvo::terminal
