// "terminal.open" with real shells: plain terminals that live as long as
// their stream, and named sessions that survive it, with their replay.
#include "methods/terminal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "methods/terminal_harness.h"
#include "platform/fd.h"
#include "runtime/errors.h"
#include "support/fake_runtime.h"
#include "support/matchers.h"
#include "support/read_file.h"
#include "terminal/harness.h"
#include "terminal/host_terminal.h"

namespace halvo::methods {
namespace {

using namespace std::chrono_literals;
using terminal::kScrollLimit;
using terminal::OpenHostTerminal;
using terminal::testing::Eventually;
using terminal::testing::NumberAfter;
using terminal::testing::ProcessExists;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::OpenStream;
using ::testing::Optional;
using ::testing::StartsWith;

// A runtime whose terminal is a host shell, as a container's would be.
class ShellRuntime : public fakes::FakeRuntime, public runtime::TerminalProvider {
 public:
  using FakeRuntime::FakeRuntime;
  Result<std::unique_ptr<runtime::Terminal>> Terminal(const Context&, const runtime::TerminalSpec& spec) override {
    return OpenHostTerminal(spec.cols, spec.rows);
  }
};

std::optional<std::string> Code(const std::optional<protocol::Error>& err) {
  if (!err) return std::nullopt;
  return err->code + ": " + err->message;
}

class TerminalStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    terminal::testing::UsePlainShell();
    auto provider = std::make_shared<fakes::FakeProvider>(runtime::Type("box"));
    provider->Add(std::make_shared<ShellRuntime>(runtime::ID("with-shell"), runtime::Type("box")));
    provider->Add(std::make_shared<fakes::FakeRuntime>(runtime::ID("bare"), runtime::Type("box")));
    ASSERT_TRUE(registry_->Register(provider));
    RegisterTerminalMethods(methods_, sessions_, registry_);
    handler_ = methods_.streams.at("terminal.open");
  }

  std::unique_ptr<OpenStream> Open(const std::string& params) { return std::make_unique<OpenStream>(handler_, params); }

  // The shell's pid, asked through the stream.
  static pid_t ShellPid(OpenStream& s) {
    s.Type("echo \"p\"\"id=$$.\"\n");
    return NumberAfter(s.WaitOutput(".\r\n"), "pid=");
  }

  std::shared_ptr<runtime::Registry> registry_ = runtime::NewRegistry();
  std::shared_ptr<terminal::Sessions> sessions_ = std::make_shared<terminal::Sessions>(nullptr);
  rpc::RpcRegistry methods_;
  rpc::StreamHandlerFunc handler_;
};

TEST_F(TerminalStreamTest, PlainTerminalTakesKeysAndResizes) {
  auto s = Open(R"({"target":"host","cols":80,"rows":24})");
  s->Type("stty size\n");
  EXPECT_THAT(s->WaitOutput("24 80"), HasSubstr("24 80"));
  // Control frames that are not resizes are ignored and the stream goes on.
  s->Ctrl("{}");
  s->Ctrl("not json");
  s->Ctrl(R"({"resize":{"cols":"wide"}})");
  s->Resize(120, 40);
  s->Type("stty size\n");
  EXPECT_THAT(s->WaitOutput("40 120"), HasSubstr("40 120"));
  EXPECT_FALSE(s->Ended());
}

TEST_F(TerminalStreamTest, PlainTerminalEndsWhenTheShellExits) {
  auto s = Open(R"({"target":"host","cols":80,"rows":24})");
  const pid_t pid = ShellPid(*s);
  s->Type("exit\n");
  // The shell's exit reads as the terminal's input/output error.
  EXPECT_EQ(Code(s->WaitEnd()), "internal: read: Input/output error");
  EXPECT_FALSE(ProcessExists(pid));
}

TEST_F(TerminalStreamTest, ClosingAPlainTerminalKillsItsShell) {
  auto s = Open(R"({"target":"host","cols":80,"rows":24})");
  const pid_t pid = ShellPid(*s);
  ASSERT_GT(pid, 0);
  s->Type("sleep 1000\n");
  s->Close();
  EXPECT_FALSE(ProcessExists(pid)) << "the shell outlived its stream or is left as a zombie";
  EXPECT_EQ(sessions_->Size(), 0u);
}

TEST_F(TerminalStreamTest, OpenFailures) {
  struct Case {
    const char* params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"target":"vm","cols":80,"rows":24})", "invalid: target must be host or runtime"},
      {R"({"target":"host","cols":-1})", "invalid: protocol: decode payload"},
      {R"({"target":"runtime","type":"nope","id":"x"})", "not_found: runtime: not found: provider \"nope\""},
      {R"({"target":"runtime","type":"box","id":"missing"})", "not_found: runtime: not found: runtime \"missing\""},
      {R"({"target":"runtime","type":"box","id":"bare"})",
       "not_supported: runtime: operation not supported: terminal on box"},
  };
  for (const auto& c : cases) {
    auto s = Open(c.params);
    EXPECT_THAT(Code(s->WaitEnd()), Optional(StartsWith(c.want))) << c.params;
  }
}

TEST_F(TerminalStreamTest, RuntimeTerminal) {
  auto s = Open(R"({"target":"runtime","type":"box","id":"with-shell","cols":90,"rows":30})");
  s->Type("stty size\n");
  EXPECT_THAT(s->WaitOutput("30 90"), HasSubstr("30 90"));
}

TEST_F(TerminalStreamTest, SessionSurvivesItsStreamAndReplaysOnAttach) {
  const std::string params = R"({"target":"host","cols":80,"rows":24,"sessionId":"S"})";
  auto first = Open(params);
  const pid_t pid = ShellPid(*first);
  // Output that arrives after the stream has gone.
  first->Type("sleep 0.3; echo \"la\"\"ter\"\n");
  first->WaitOutput("sleep 0.3");
  first->Close();
  EXPECT_EQ(Code(first->WaitEnd()), std::nullopt);
  ASSERT_TRUE(ProcessExists(pid)) << "the session's shell ended with its stream";
  std::this_thread::sleep_for(600ms);

  // Attaching again, with another size and even another target.
  auto second = Open(R"({"target":"elsewhere","cols":120,"rows":40,"sessionId":"S"})");
  second->WaitOutput("later");
  const auto frames = second->Sink().Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_THAT(frames.front().data.data, HasSubstr("pid=")) << "the replay is one frame with the earlier output";
  EXPECT_THAT(frames.front().data.data, HasSubstr("later"));
  EXPECT_EQ(ShellPid(*second), pid);
  second->Type("stty size\n");
  EXPECT_THAT(second->WaitOutput("40 120"), HasSubstr("40 120"));
}

TEST_F(TerminalStreamTest, ReplayKeepsTheLastBytes) {
  const auto done = std::filesystem::temp_directory_path() / ("halvo-replay-" + std::to_string(getpid()));
  std::filesystem::remove(done);
  const std::string params = R"({"target":"host","cols":80,"rows":24,"sessionId":"R"})";
  auto first = Open(params);
  // 200 000 bytes, written untranslated once the stream has gone, and no
  // prompt after them.
  first->Type("stty -echo -opost; PS1=''; sleep 0.3; seq -w 0 39999 | head -c 200000; touch " + done.string() + "\n");
  first->WaitOutput("touch");
  first->Close();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(done); })) << "the command did not run";
  std::filesystem::remove(done);

  std::string all;
  for (int i = 0; i <= 39999; ++i) all += fmt::format("{:05d}\n", i);
  all.resize(200000);
  const std::string want = all.substr(all.size() - kScrollLimit);
  // The output task may still be catching up with the terminal: attach
  // until the replay has all of it.
  std::string replay;
  ASSERT_TRUE(Eventually([&] {
    auto s = Open(params);
    if (!Eventually([&] { return !s->Sink().Frames().empty(); }, 2s)) return false;
    replay = s->Sink().Frames().front().data.data;
    return replay.ends_with(want.substr(want.size() - 100));
  }));
  EXPECT_EQ(replay.size(), kScrollLimit);
  EXPECT_TRUE(replay == want) << "replay differs; it starts with " << replay.substr(0, 40);
}

TEST_F(TerminalStreamTest, OnlyTheNewestStreamReceivesOutput) {
  const std::string params = R"({"target":"host","cols":80,"rows":24,"sessionId":"two"})";
  auto a = Open(params);
  const pid_t pid = ShellPid(*a);
  auto b = Open(params);
  b->WaitOutput("pid=");  // the replay
  const std::size_t a_before = a->Output().size();

  a->Type("echo \"fr\"\"om-a\"\n");
  b->Type("echo \"fr\"\"om-b\"\n");
  EXPECT_THAT(b->WaitOutput("from-b"), HasSubstr("from-b"));
  EXPECT_THAT(b->WaitOutput("from-a"), HasSubstr("from-a"));
  EXPECT_EQ(a->Output().size(), a_before) << "the older stream still receives output";
  EXPECT_FALSE(a->Ended());
  EXPECT_EQ(ShellPid(*b), pid);
}

// A program that never reads its input, fed more keystrokes than the
// terminal buffers: the handler waits in the write, and the stream's end
// must still end it (a session's shell keeps running, a plain one goes).
TEST_F(TerminalStreamTest, StreamEndsWhileItsProgramIgnoresInput) {
  struct Case {
    const char* params;
    bool shell_survives;
  };
  const std::vector<Case> cases = {
      {R"({"target":"host","cols":80,"rows":24})", false},
      {R"({"target":"host","cols":80,"rows":24,"sessionId":"stuck"})", true},
  };
  for (const auto& c : cases) {
    auto s = Open(c.params);
    const pid_t pid = ShellPid(*s);
    ASSERT_GT(pid, 0) << c.params;
    s->Type("stty raw -echo; exec sleep 1000\n");
    ASSERT_TRUE(Eventually([&] {
      return testsupport::ReadFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
    })) << c.params;
    constexpr int kFrames = 8;
    for (int i = 0; i < kFrames; ++i) s->Type(std::string(128 * 1024, 'k'));
    // The handler took the first frame and cannot hand it on.
    ASSERT_TRUE(Eventually([&] { return s->Pending() < kFrames; })) << c.params;
    s->Cancel();
    const bool ended = static_cast<bool>(Eventually([&] { return s->Ended(); }, 5s));
    EXPECT_TRUE(ended) << c.params << ": the handler stayed in the write after the stream ended";
    if (!ended) {
      // Read the input in the program's place, so that a stuck handler gets
      // out of its write and a failure does not hang the suite.
      Fd input(open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(input) << c.params;
      char buf[64 * 1024];
      while (!s->Ended()) {
        if (read(input.Get(), buf, sizeof buf) <= 0) std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_EQ(Code(s->WaitEnd()), std::nullopt) << c.params;
    EXPECT_EQ(ProcessExists(pid), c.shell_survives) << c.params;
  }
}

TEST_F(TerminalStreamTest, SessionEndsWithItsShellAndTheNextOpenStartsANewOne) {
  const std::string params = R"({"target":"host","cols":80,"rows":24,"sessionId":"E"})";
  auto first = Open(params);
  const pid_t pid = ShellPid(*first);
  first->Type("exit\n");
  // The attached stream is ended at once, with the terminal's error as a
  // plain terminal's stream is.
  EXPECT_EQ(Code(first->WaitEnd()), "internal: read: Input/output error");
  EXPECT_TRUE(Eventually([&] { return sessions_->Get("E") == nullptr; }));
  EXPECT_FALSE(ProcessExists(pid));

  auto second = Open(params);
  const pid_t next = ShellPid(*second);
  EXPECT_GT(next, 0);
  EXPECT_NE(next, pid);
  EXPECT_THAT(second->Sink().Frames().front().data.data, Not(HasSubstr("exit")))
      << "the new shell replays the old one's output";
}

}  // namespace
}  // namespace halvo::methods
