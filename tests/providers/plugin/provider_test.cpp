// The plugin provider against real plugin programs (small shell scripts):
// what reaches the plugin, how its answers and failures come back, and
// that no process it starts outlives the call.
#include "providers/plugin/provider.h"
#include "support/eventually.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/eof.h"
#include "runtime/errors.h"
#include "support/matchers.h"

namespace halvo::plugin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Drives a provider whose plugin is a script written by the Plugin helper. A call starts the
// script afresh, hands it one JSON request line and takes the first JSON response line from its
// output; Create, Remove, List, Get and Availability are checked on top of that exchange. The
// script leaves evidence in the scratch directory (the request, process ids, a trace), which the
// tests read after the call returns. Deadlines, output limits and process clean-up are tested with
// scripts that hang, flood or fork.
const Context kBg = Context::Background();

// Gone, or a zombie waiting for whoever inherited it to reap it.
bool Gone(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // No text means the stat file could not be read, as happens once the process has been reaped.
  if (text.empty()) return true;
  // The line reads "pid (command) state ...", and the command may itself hold spaces or
  // parentheses, so the search runs from the end. In "12 (a) b) Z 1" the last parenthesis is the
  // one after b, and the state letter stands two characters further on.
  const auto paren = text.rfind(')');
  return paren != std::string::npos && text.compare(paren + 2, 1, "Z") == 0;
}

// Orphans are reaped by another process at a time the test does not control, so their end is
// waited for instead of checked once.
bool WaitGone(pid_t pid, Duration timeout) {
  return testsupport::Eventually([&] { return Gone(pid); }, timeout);
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("halvo-plugin-{}-{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A provider whose plugin is `body`, a shell script. The script finds
  // its scratch directory in $DIR; "capture" saves the request line there.
  std::shared_ptr<Provider> Plugin(const std::string& body, std::vector<std::string> caps = {}) {
    // The path is the same for every plugin of a test, so a second call to Plugin replaces the
    // script that an earlier provider of that test would run.
    const fs::path exe = dir_ / "plugin.sh";
    {
      // The block closes the file before anything runs it: the text must be flushed, and Linux
      // refuses to execute a file that is still open for writing.
      std::ofstream f(exe);
      // `IFS=` and `-r` keep blanks and backslashes of the request as sent. The file is
      // overwritten by each capture, so Request() shows the latest call only.
      f << "#!/bin/sh\nDIR='" << dir_.string() << "'\n"
        << "capture() { IFS= read -r line; printf '%s\\n' \"$line\" > \"$DIR/request\"; }\n"
        << body << "\n";
    }
    fs::permissions(exe, fs::perms::owner_all);
    Manifest m{.name = "acme", .version = "1.2.3", .runtime_type = runtime::Type("acme"), .executable = exe.string()};
    m.capabilities = std::move(caps);
    return NewProvider(std::move(m));
  }

  // Gives an empty string when the script never ran capture.
  std::string Request() const {
    std::ifstream f(dir_ / "request");
    std::string line;
    std::getline(f, line);
    return line;
  }
  pid_t PidFrom(const std::string& file) const {
    std::ifstream f(dir_ / file);
    pid_t pid = 0;
    f >> pid;
    return pid;
  }

  fs::path dir_;
};

TEST_F(PluginTest, BannerAndEmptyLinesBeforeTheResponseAreSkipped) {
  auto p = Plugin(
      R"(capture; echo 'acme plugin v1'; echo; printf 'progress\r\n'; echo '{"id":7,"result":{"runtimes":[]}}')");
  // Four lines come before the response or carry it: a banner, an empty line, one ending in a
  // carriage return, then the JSON. Its id is 7 although the request had id 1, so the ids need not
  // match.
  auto list = p->List(kBg);
  ASSERT_THAT(list, IsOk());
  EXPECT_TRUE(list->empty());
  // A method without parameters is sent with no "params" key at all.
  EXPECT_EQ(Request(), R"({"id":1,"method":"list"})");
}

TEST_F(PluginTest, OutputEndingWithoutAResponseFailsWithEndOfStream) {
  auto p = Plugin("echo 'acme plugin v1'");
  auto r = p->Call(kBg, "ping", {});
  // The end of the stream stays recognizable by kind, although the message also names the plugin
  // and the method.
  EXPECT_THAT(r, ErrorIs(kErrEof));
  EXPECT_THAT(r, IsError(HasSubstr("plugin acme: ping: ")));
}

TEST_F(PluginTest, ResponseWithCarriageReturnAndNoFinalNewlineIsRead) {
  // printf writes no newline here, so the end of output has to finish the line, and the trailing
  // carriage return must not spoil the JSON.
  auto p = Plugin(R"(printf '{"result":{"id":"a"}}\r')");
  auto r = p->Call(kBg, "create", {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->text, R"({"id":"a"})");
}

TEST_F(PluginTest, ListFillsTypeAndUnknownStatus) {
  auto p = Plugin(
      R"(echo '{"result":{"runtimes":[{"id":"a","type":"other","name":"A"},{"id":"b","status":{"state":"running","health":"healthy"}}]}}')");
  auto list = p->List(kBg);
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 2u);
  // The plugin claimed "other": the provider puts its own manifest's type in place of whatever the
  // plugin reports.
  EXPECT_EQ((*list)[0].type, runtime::Type("acme"));
  // The first runtime has no status, so both parts are filled in as unknown.
  EXPECT_EQ((*list)[0].status.state, runtime::kStateUnknown);
  EXPECT_EQ((*list)[0].status.health, runtime::kHealthUnknown);
  EXPECT_EQ((*list)[1].status.state, runtime::kStateRunning);
  EXPECT_EQ((*list)[1].status.health, runtime::Health("healthy"));

  // The script gives the same list to whatever it is asked, so Get has to pick "b" out of that
  // list by its id.
  auto rt = p->Get(kBg, runtime::ID("b"));
  ASSERT_THAT(rt, IsOk());
  auto st = (*rt)->Status(kBg);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->state, runtime::kStateRunning);
  // Ids are compared with case: "B" does not match "b".
  EXPECT_THAT(p->Get(kBg, runtime::ID("B")), ErrorIs(runtime::kErrNotFound));
}

TEST_F(PluginTest, ListWithoutResultOrWithBadResultFails) {
  // A missing result and a "runtimes" that is an object instead of an array end in the same decode
  // error.
  for (const char* answer : {R"({"id":1})", R"({"result":{"runtimes":{}}})"}) {
    auto p = Plugin(fmt::format("echo '{}'", answer));
    EXPECT_THAT(p->List(kBg), IsError(HasSubstr("plugin acme: decode list: "))) << answer;
  }
}

TEST_F(PluginTest, RequestsCarryTheirParamsInOrder) {
  // Both capabilities must be listed, or Create and Remove would be refused before the script
  // runs.
  auto p = Plugin(R"(capture; echo '{"result":{"id":"web-1"}}')", {"create", "remove"});
  runtime::Spec spec{.name = "web",
                     .type = runtime::Type("acme"),
                     .labels = {{"team", "ops"}},
                     .config = json::RawJson{R"({"port":8080,"ratio":1.0})"}};
  auto rt = p->Create(kBg, spec);
  ASSERT_THAT(rt, IsOk());
  EXPECT_EQ((*rt)->ID(), runtime::ID("web-1"));
  // The config is passed on as raw text: 1.0 stays 1.0 and is not rewritten as 1.
  EXPECT_EQ(
      Request(),
      R"({"id":1,"method":"create","params":{"name":"web","type":"acme","labels":{"team":"ops"},"config":{"port":8080,"ratio":1.0}}})");

  ASSERT_THAT(p->Remove(kBg, runtime::ID("web-1"), {.force = true, .purge = true}), IsOk());
  EXPECT_EQ(Request(), R"({"id":1,"method":"remove","params":{"force":true,"id":"web-1","purge":true}})");
  // Options left at their defaults are still sent, as explicit false values.
  ASSERT_THAT(p->Remove(kBg, runtime::ID("web-1"), {}), IsOk());
  EXPECT_EQ(Request(), R"({"id":1,"method":"remove","params":{"force":false,"id":"web-1","purge":false}})");

  // Timeout and signal are given here, yet the request below holds the id alone: stop options are
  // not passed on to the plugin.
  ASSERT_THAT((*rt)->Stop(kBg, {.timeout = 5s, .signal = "SIGINT"}), IsOk());
  EXPECT_EQ(Request(), R"({"id":1,"method":"stop","params":{"id":"web-1"}})");
  ASSERT_THAT((*rt)->Restart(kBg, {}), IsOk());
  EXPECT_EQ(Request(), R"({"id":1,"method":"restart","params":{"id":"web-1"}})");
}

TEST_F(PluginTest, CreateWithoutAnIdFails) {
  // In order: an object without an id, no result, an empty id, and a result that is no object.
  for (const char* answer : {R"({"result":{}})", R"({"id":1})", R"({"result":{"id":""}})", R"({"result":[1]})"}) {
    auto p = Plugin(fmt::format("echo '{}'", answer), {"create"});
    EXPECT_THAT(p->Create(kBg, {.name = "x", .type = runtime::Type("acme")}),
                IsError(HasSubstr("plugin acme: create did not return an id")))
        << answer;
  }
}

TEST_F(PluginTest, CreateAndRemoveNeedTheirCapability) {
  auto p = Plugin(R"(capture; echo '{"result":{"id":"a"}}')", {"logs", "inspect", "exec"});
  EXPECT_THAT(p->Create(kBg, {.name = "x", .type = runtime::Type("acme")}), ErrorIs(runtime::kErrNotSupported));
  EXPECT_THAT(p->Remove(kBg, runtime::ID("a"), {}), ErrorIs(runtime::kErrNotSupported));
  // capture would have written this file, so its absence shows that the refusal came before the
  // plugin was started.
  EXPECT_FALSE(fs::exists(dir_ / "request"));
  const auto caps = p->Capabilities();
  EXPECT_TRUE(caps.Has(runtime::kCapLogs));
  EXPECT_TRUE(caps.Has(runtime::kCapInspect));
  // Restart is offered although the manifest does not list it, whereas exec is dropped although it
  // is listed.
  EXPECT_TRUE(caps.Has(runtime::kCapRestart));
  EXPECT_FALSE(caps.Has(runtime::kCapExec));
  EXPECT_FALSE(caps.Has(runtime::kCapCreate));

  // Advertised, yet plugin runtimes offer no optional operation.
  auto lister = Plugin(R"(echo '{"result":{"runtimes":[{"id":"a"}]}}')", {"logs", "inspect"});
  auto rt = lister->Get(kBg, runtime::ID("a"));
  ASSERT_THAT(rt, IsOk());
  EXPECT_EQ(runtime::As<runtime::LogStreamer>(*rt), nullptr);
  EXPECT_EQ(runtime::As<runtime::Inspector>(*rt), nullptr);
}

// A plugin's error code becomes the runtime model's error of that kind
// (which the wire methods answer with the same code); a code the model has
// no error for is the plugin's own failure.
TEST_F(PluginTest, PluginErrorCodesBecomeTheRuntimeModelsErrors) {
  struct Case {
    std::string code;
    std::optional<Error> kind;
    std::string text;
  };
  // The "exists" row pins the fallback: the code maps to no kind, not even kErrAlreadyExists, and
  // the message gets the prefix "plugin: ".
  for (const Case& c : std::vector<Case>{
           {"not_found", runtime::kErrNotFound, "no such app"},
           {"not_supported", runtime::kErrNotSupported, "no such app"},
           {"invalid", runtime::kErrInvalidSpec, "no such app"},
           {"exists", std::nullopt, "plugin: no such app"},
       }) {
    auto p = Plugin(fmt::format(R"(echo '{{"id":1,"error":{{"code":"{}","message":"no such app"}}}}')", c.code));
    auto rt = p->Get(kBg, runtime::ID("a"));
    ASSERT_THAT(rt, IsError(::testing::EndsWith(c.text))) << c.code;
    // All four kinds are tried, so an error that matched a second kind by mistake would fail too.
    // For "exists" the optional is empty and the expected value is false each time.
    for (const Error& kind :
         {runtime::kErrNotFound, runtime::kErrNotSupported, runtime::kErrInvalidSpec, runtime::kErrAlreadyExists}) {
      EXPECT_EQ(Is(rt.error(), kind), c.kind && Is(*c.kind, kind)) << c.code << " " << kind.Message();
    }
  }
}

TEST_F(PluginTest, APluginThatNeverAnswersIsKilledAtTheDeadline) {
  // exec keeps the process id, so the number saved from $$ is that of the sleeping process. The
  // word "working" is no response and must not end the wait.
  auto p = Plugin("echo $$ > \"$DIR/pid\"; echo 'working'; exec sleep 300");
  auto [ctx, cancel] = WithTimeout(kBg, 500ms);
  const auto start = Clock::now();
  auto r = p->Call(ctx, "list", {});
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_THAT(r, ErrorIs(kErrDeadlineExceeded));
  // Checked without waiting: the plugin itself must be dead by the time Call returns.
  EXPECT_TRUE(Gone(PidFrom("pid")));
}

TEST_F(PluginTest, AvailabilityGivesUpAfterFiveSecondsTakingThePluginsChildrenAlong) {
  // The background sleep is a separate process that would survive if only the script were killed.
  auto p = Plugin(R"(sleep 300 & echo $! > "$DIR/child"; exec sleep 300)");
  const auto start = Clock::now();
  // The context passed in has no deadline, so the five seconds come from Availability itself.
  auto a = p->Availability(kBg);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(a.available);
  EXPECT_THAT(a.message, HasSubstr("context deadline exceeded"));
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 9s);
  EXPECT_TRUE(WaitGone(PidFrom("child"), 2s));
}

TEST_F(PluginTest, AResponseStillCountsWhenThePluginLingersPastTheDeadline) {
  // The answer is complete at once but the process stays, so the deadline passes after the
  // response was read. That must not turn the result into an error.
  auto p = Plugin(R"(echo '{"result":{"runtimes":[{"id":"a"}]}}'; exec sleep 300)");
  auto [ctx, cancel] = WithTimeout(kBg, 300ms);
  auto list = p->List(ctx);
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(PluginTest, NothingThePluginStartedOutlivesTheCall) {
  // The loop holds back the answer until the grandchild's id is on disk; otherwise the call could
  // end, and the clean-up begin, before there was an id to check.
  auto p = Plugin(R"(sleep 300 & echo $! > "$DIR/child"; (sleep 300 & echo $! > "$DIR/grandchild"; wait) &
                      while [ ! -s "$DIR/grandchild" ]; do sleep 0.01; done; echo '{"result":{}}')");
  ASSERT_THAT(p->Call(kBg, "start", {}), IsOk());
  EXPECT_TRUE(WaitGone(PidFrom("child"), 2s));
  EXPECT_TRUE(WaitGone(PidFrom("grandchild"), 2s));
}

TEST_F(PluginTest, AResponseLineOverTheLimitIsRefused) {
  // 8 MiB of payload plus the braces and quotes around it.
  auto p = Plugin(R"(printf '{"result":"'; head -c 8388608 /dev/zero | tr '\0' a; echo '"}')");
  // The line has 11 bytes before the payload and 2 after it: 11 + 8388608 + 2 = 8388621, which is
  // 13 over the limit.
  auto r = p->Call(kBg, "list", {});
  EXPECT_THAT(r, IsError(HasSubstr("plugin acme: list: response line exceeds 8388608 bytes")));
}

TEST_F(PluginTest, LongLinesWithinTheLimitAreSkippedOrRead) {
  auto p = Plugin(
      R"(head -c 8000000 /dev/zero | tr '\0' b; echo; printf '{"result":"'; head -c 8000000 /dev/zero | tr '\0' a; echo '"}')");
  // Two lines of about 8000000 bytes exceed 8388608 together but not singly, so the limit holds
  // per line and not for the whole output.
  auto r = p->Call(kBg, "list", {});
  ASSERT_THAT(r, IsOk());
  // The text is the raw JSON string: 8000000 letters plus its two quotes.
  EXPECT_EQ(r->text.size(), 8000002u);
}

TEST_F(PluginTest, CallsToOnePluginNeverOverlap) {
  // The pause between the two marks gives a second run time to slip in; overlapping calls would
  // leave "begin" twice in a row.
  auto p = Plugin(R"(echo begin >> "$DIR/trace"; sleep 0.2; echo end >> "$DIR/trace"; echo '{"result":{}}')");
  std::thread other([&] { (void)p->Call(kBg, "ping", {}); });
  ASSERT_THAT(p->Call(kBg, "ping", {}), IsOk());
  // Both calls must be over before the trace is read, and a std::thread destroyed while joinable
  // ends the program.
  other.join();
  std::ifstream f(dir_ / "trace");
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  EXPECT_THAT(lines, ElementsAre("begin", "end", "begin", "end"));
}

TEST_F(PluginTest, AvailabilityOfDisabledMissingAndAnsweringPlugins) {
  auto p = Plugin(R"(capture; echo '{"result":"pong"}')");
  auto up = p->Availability(kBg);
  EXPECT_TRUE(up.available);
  // The version is the manifest's, as the plugin answered nothing but "pong".
  EXPECT_EQ(up.version, "1.2.3");
  EXPECT_EQ(Request(), R"({"id":1,"method":"ping"})");

  auto m = p->Manifest();
  m.enabled_flag = false;
  // The executable still exists at this point, so the flag alone decides. Comparing the whole
  // struct also pins that no version is reported.
  EXPECT_EQ(NewProvider(m)->Availability(kBg), (runtime::Availability{.message = "plugin disabled"}));

  // This breaks p for good, so it has to come after the checks that need a working script.
  fs::remove(m.executable);
  EXPECT_EQ(p->Availability(kBg), (runtime::Availability{.message = "plugin executable not found"}));
  // Call reports the missing file as a failure to start, while Availability has a message of its
  // own for it.
  EXPECT_THAT(p->Call(kBg, "ping", {}), IsError(HasSubstr("plugin acme: start: ")));
}

TEST_F(PluginTest, AFailingPingIsCutTo160Bytes) {
  auto p = Plugin(fmt::format(R"(echo '{{"error":{{"code":"down","message":"{}"}}}}')", std::string(300, 'x')));
  auto a = p->Availability(kBg);
  EXPECT_FALSE(a.available);
  // The cut counts the prefix: "plugin: " takes 8 bytes, which leaves 152 of the 300 letters.
  EXPECT_EQ(a.message, "plugin: " + std::string(152, 'x'));
}

}  // namespace
}  // namespace halvo::plugin
