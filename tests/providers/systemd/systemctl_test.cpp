// The provider's command lines and its handling of answers that real
// systemd does not give on demand (failures, odd output), against fake
// systemctl and journalctl programs. The behaviour against a real systemd
// is tested in live_systemd.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/eof.h"
#include "providers/support/fake_tools.h"
#include "providers/systemd/provider.h"
#include "runtime/errors.h"
#include "support/matchers.h"
#include "support/parked_log.h"

namespace halvo::systemd {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::FakeTools;

class Systemctl : public ::testing::Test {
 protected:
  // For "show web.service --no-pager --property=LoadState" the fourth argument is the property
  // list, so the key is "show--property=LoadState". A show without properties has no fourth
  // argument and keeps the plain key "show".
  void SetUp() override {
    // The answer key is systemctl's first argument; "show" gets the
    // property list added so that tests can answer queries apart.
    fakes_.Install("systemctl", "key=\"$1\"; [ \"$1\" = show ] && key=\"show$4\"");
    // The key is fixed, so one answer named "journal" serves journalctl whatever its arguments.
    fakes_.Install("journalctl", "key=journal; [ -f \"$d/journal.sleep\" ] && exec sleep 1000");
  }

  // Get queries LoadState before it hands out a runtime, so that answer has to be set first. The
  // query is then wiped from the record, leaving only the calls the test makes.
  std::shared_ptr<runtime::Runtime> Unit(const std::string& name) {
    fakes_.Answer("show--property=LoadState", "LoadState=loaded\n");
    auto rt = provider_->Get(ctx_, runtime::ID(name));
    EXPECT_THAT(rt, IsOk());
    fakes_.ClearCalls();
    return rt ? *rt : nullptr;
  }

  // Must stay above the provider: members are built in order and destroyed in reverse, so the
  // changed PATH is in place for the provider's whole life.
  FakeTools fakes_;
  std::shared_ptr<Provider> provider_ = NewProvider();
  Context ctx_ = Context::Background();
};

TEST_F(Systemctl, GetChecksTheNameThenLoadState) {
  // A name with a leading dash would be taken by systemctl as an option, so it is refused before
  // any program runs.
  EXPECT_THAT(provider_->Get(ctx_, runtime::ID("-x.service")),
              AllOf(ErrorIs(runtime::kErrInvalidSpec), IsError(HasSubstr(R"(unit name "-x.service")"))));
  EXPECT_TRUE(fakes_.Calls().empty()) << "an invalid name must not reach systemctl";

  // The fake exits with status 0 here, so the provider has to learn from the property, not from
  // the exit status, that the unit is missing.
  fakes_.Answer("show--property=LoadState", "LoadState=not-found\n");
  EXPECT_THAT(provider_->Get(ctx_, runtime::ID("nope.service")),
              AllOf(ErrorIs(runtime::kErrNotFound), IsError(HasSubstr("unit nope.service"))));
  EXPECT_THAT(fakes_.LastCall(), ElementsAre("show", "nope.service", "--no-pager", "--property=LoadState"));

  // A masked unit exists and can be unmasked, so Get must return it.
  fakes_.Answer("show--property=LoadState", "LoadState=masked\n");
  auto rt = provider_->Get(ctx_, runtime::ID("masked.service"));
  ASSERT_THAT(rt, IsOk());
  EXPECT_EQ((*rt)->ID().str(), "masked.service");

  // The error is built from the outside in: the action and unit, then the full command line, then
  // what the command wrote to standard error.
  fakes_.Answer("show--property=LoadState", "", "Failed to connect to bus: No such file or directory", 1);
  EXPECT_THAT(provider_->Get(ctx_, runtime::ID("x.service")),
              IsError(HasSubstr("systemd: show x.service: systemctl show x.service --no-pager "
                                "--property=LoadState: Failed to connect to bus: No such file or directory")));
}

TEST_F(Systemctl, ActionsRunOneCommandEach) {
  auto rt = Unit("web.service");
  ASSERT_NE(rt, nullptr);
  auto killer = runtime::As<runtime::Killer>(rt);
  auto actions = runtime::As<runtime::ActionInvoker>(rt);
  auto reloader = runtime::As<runtime::Reloader>(rt);
  // Each interface is looked up on the runtime and may come back null, so all three are checked
  // before the table uses them.
  ASSERT_TRUE(killer && actions && reloader);

  // The calls are stored as functions, so nothing runs until the loop has cleared the record for
  // that row.
  struct Case {
    std::function<Result<void>()> call;
    std::vector<std::string> args;
  } cases[] = {
      {[&] { return rt->Start(ctx_); }, {"start", "web.service"}},
      {[&] { return rt->Stop(ctx_, {}); }, {"stop", "web.service"}},
      {[&] { return rt->Restart(ctx_, {}); }, {"restart", "web.service"}},
      {[&] { return reloader->Reload(ctx_); }, {"reload", "web.service"}},
      {[&] { return killer->Kill(ctx_, ""); }, {"kill", "--signal=SIGKILL", "web.service"}},
      {[&] { return killer->Kill(ctx_, "SIGHUP"); }, {"kill", "--signal=SIGHUP", "web.service"}},
      {[&] { return actions->InvokeAction(ctx_, "enable"); }, {"enable", "web.service"}},
      {[&] { return actions->InvokeAction(ctx_, "disable"); }, {"disable", "web.service"}},
      {[&] { return actions->InvokeAction(ctx_, "mask"); }, {"mask", "web.service"}},
      {[&] { return actions->InvokeAction(ctx_, "unmask"); }, {"unmask", "web.service"}},
      {[&] { return actions->InvokeAction(ctx_, "daemon-reload"); }, {"daemon-reload"}},
  };
  for (const auto& c : cases) {
    fakes_.ClearCalls();
    EXPECT_THAT(c.call(), IsOk()) << c.args[0];
    // Comparing the whole record with a list of one call catches extra commands as well as wrong
    // arguments. No answers are set for these keys, and a fake without an answer prints nothing
    // and exits with 0.
    EXPECT_EQ(fakes_.Calls(), std::vector<std::vector<std::string>>{c.args});
  }

  fakes_.ClearCalls();
  // An unknown action name is refused by the provider and not passed on to systemctl.
  EXPECT_THAT(actions->InvokeAction(ctx_, "isolate"),
              AllOf(ErrorIs(runtime::kErrNotSupported), IsError(HasSubstr(R"(systemd action "isolate")"))));
  EXPECT_TRUE(fakes_.Calls().empty());
}

TEST_F(Systemctl, FailuresNameActionUnitAndCarryStderr) {
  auto rt = Unit("web.service");
  ASSERT_NE(rt, nullptr);
  fakes_.Answer("start", "", "Job for web.service failed because the control process exited with error code.\n", 1);
  EXPECT_THAT(rt->Start(ctx_), IsError(HasSubstr("systemd: start web.service: systemctl start web.service: Job for "
                                                 "web.service failed because the control process exited")));
  // With nothing on standard error, the exit status takes its place in the message.
  fakes_.Answer("kill", "", "", 1);
  EXPECT_THAT(runtime::As<runtime::Killer>(rt)->Kill(ctx_, ""),
              IsError(HasSubstr("systemd: kill web.service: systemctl kill --signal=SIGKILL web.service: exit "
                                "status 1")));
  // daemon-reload has no unit: the runner's error comes back as it is.
  fakes_.Answer("daemon-reload", "", "Access denied", 1);
  // Eq instead of HasSubstr: the text must match in full, with no "systemd: " in front.
  EXPECT_THAT(runtime::As<runtime::ActionInvoker>(rt)->InvokeAction(ctx_, "daemon-reload"),
              IsError(::testing::Eq(std::string("systemctl daemon-reload: Access denied"))));
}

TEST_F(Systemctl, ListCommandAndParseFailure) {
  fakes_.Answer("list-units", R"([{"unit":"a.service","load":"loaded","active":"active","sub":"running",)"
                              R"("description":"A"}])");
  auto list = provider_->List(ctx_);
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(list->size(), 1u);
  // --all is needed to see inactive services too, and the JSON output is what the parser expects.
  EXPECT_THAT(fakes_.LastCall(), ElementsAre("list-units", "--type=service", "--all", "--no-pager", "--output=json"));

  // The command succeeds but prints a table, so this is a parse error; the non-zero exit further
  // down gets the prefix "list units" instead.
  fakes_.Answer("list-units", "UNIT LOAD ACTIVE SUB DESCRIPTION\n");
  EXPECT_THAT(provider_->List(ctx_), IsError(HasSubstr("systemd: parse list-units: ")));
  fakes_.Answer("list-units", "", "boom", 1);
  EXPECT_THAT(provider_->List(ctx_), IsError(HasSubstr("systemd: list units: systemctl list-units")));
}

TEST_F(Systemctl, PropertyQueries) {
  auto rt = Unit("web.service");
  ASSERT_NE(rt, nullptr);
  // The leading minus is dropped: "-/srv/app" gives the root "/srv/app".
  fakes_.Answer("show--property=WorkingDirectory", "WorkingDirectory=-/srv/app\n");
  auto roots = runtime::As<runtime::FileRooter>(rt)->FileRoots(ctx_);
  ASSERT_THAT(roots, IsOk());
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0], (runtime::FileRoot{.path = "/srv/app", .label = {}, .protect = {}}));
  // "~" stands for the service user's home directory, which is no path by itself, so the result is
  // a success with no roots.
  fakes_.Answer("show--property=WorkingDirectory", "WorkingDirectory=~\n");
  EXPECT_THAT(runtime::As<runtime::FileRooter>(rt)->FileRoots(ctx_), IsOk());
  EXPECT_TRUE(runtime::As<runtime::FileRooter>(rt)->FileRoots(ctx_)->empty());

  // "[not set]" is no number: memory falls back to 0, and the task count next to it is still read.
  fakes_.Answer("show--property=MemoryCurrent,TasksCurrent", "MemoryCurrent=[not set]\nTasksCurrent=4\n");
  auto m = runtime::As<runtime::MetricsProvider>(rt)->Metrics(ctx_);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->memory.usage_bytes, 0u);
  EXPECT_EQ(m->pids, 4u);
  EXPECT_FALSE(m->collected_at.IsZero());

  fakes_.Answer("show", "Names=web.service\nId=web.service\nDescription=Web \"quoted\" <x>\n");
  auto doc = runtime::As<runtime::Inspector>(rt)->Inspect(ctx_);
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ(doc->text, R"({"Description":"Web \"quoted\" \u003cx\u003e","Id":"web.service","Names":"web.service"})");
  EXPECT_THAT(fakes_.LastCall(), ElementsAre("show", "web.service", "--no-pager"));
}

TEST_F(Systemctl, CreateAndRemoveAreRefused) {
  // The refusal has to tell the user what to do instead, so the advice is part of the checked
  // text.
  EXPECT_THAT(provider_->Create(ctx_, runtime::Spec{.name = "x", .type = kType, .labels = {}, .config = {}}),
              AllOf(ErrorIs(runtime::kErrNotSupported),
                    IsError(HasSubstr("creating systemd units (write the unit file via the file manager, then "
                                      "daemon-reload)"))));
  EXPECT_THAT(provider_->Remove(ctx_, runtime::ID("x.service"), {}),
              AllOf(ErrorIs(runtime::kErrNotSupported), IsError(HasSubstr("removing systemd units"))));
}

TEST_F(Systemctl, AvailabilityWithoutSystemdAsInit) {
  struct stat st {};
  // The provider looks at this directory on the real machine, which the fakes cannot hide, so the
  // test only makes sense where it is absent.
  if (::stat(std::string(kRunDir).c_str(), &st) == 0) GTEST_SKIP() << "systemd is this host's init system";
  auto a = provider_->Availability(ctx_);
  EXPECT_FALSE(a.available);
  EXPECT_EQ(a.message, "systemd is not the active init system");
  // The missing directory settles the answer, without asking systemctl.
  EXPECT_TRUE(fakes_.Calls().empty());
}

TEST_F(Systemctl, JournalLinesAndTheirLimit) {
  auto rt = Unit("web.service");
  ASSERT_NE(rt, nullptr);
  std::string out = R"({"MESSAGE":"one","PRIORITY":"6"})"
                    "\n"
                    "not json\n" +
                    std::string(70000, 'x') + "\n";
  fakes_.Answer("journal", out);
  auto stream =
      runtime::As<runtime::LogStreamer>(rt)->Logs(ctx_, {.follow = false, .tail = 5, .since = {}, .timestamps = false});
  ASSERT_THAT(stream, IsOk());
  auto e = (*stream)->Next(ctx_);
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->line.data, "one");
  e = (*stream)->Next(ctx_);
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->source, runtime::kLogSourceSystem);
  EXPECT_THAT((*stream)->Next(ctx_), IsError(HasSubstr("line too long")));
  EXPECT_THAT((*stream)->Close(), IsOk());
  EXPECT_THAT(fakes_.LastCall(), ElementsAre("-u", "web.service", "--no-pager", "-o", "json", "-n", "5"));

  // Read without a waiting thread, the same lines come and the same limit
  // ends the stream.
  stream = runtime::As<runtime::LogStreamer>(rt)->Logs(ctx_, {.follow = true, .tail = 5});
  ASSERT_THAT(stream, IsOk());
  ASSERT_TRUE((*stream)->CanPark());
  testsupport::ParkedLogReader reader(**stream);
  ASSERT_TRUE(reader.ReadToEnd(30s));
  EXPECT_THAT(reader.Lines(), ElementsAre("stdout:one", "system:not json"));
  EXPECT_THAT(reader.End()->Message(), HasSubstr("line too long (limit 65536 bytes)"));
  EXPECT_THAT((*stream)->Close(), IsOk());
}

TEST_F(Systemctl, AParkedJournalFollowWaitsWithoutAThreadAndDeliversToTheEnd) {
  // journalctl prints one record, then nothing until the test says so,
  // then two more and exits: the follow parks in between, is woken by the
  // pipe, and ends with journalctl's output.
  fakes_.Install("journalctl",
                 "key=journal; cat \"$d/journal.first\"; while [ ! -f \"$d/go\" ]; do sleep 0.01; done; "
                 "[ -f \"$d/journal.sleep\" ] && exec sleep 1000");
  fakes_.Write("journal.first",
               R"({"MESSAGE":"one","PRIORITY":"6"})"
               "\n",
               0644);
  fakes_.Answer("journal", R"({"MESSAGE":"two","PRIORITY":"3"})"
                           "\n"
                           R"({"MESSAGE":"three"})"
                           "\n");
  auto rt = Unit("web.service");
  ASSERT_NE(rt, nullptr);
  auto stream = runtime::As<runtime::LogStreamer>(rt)->Logs(ctx_, {.follow = true});
  ASSERT_THAT(stream, IsOk());
  testsupport::ParkedLogReader reader(**stream);
  ASSERT_TRUE(reader.ReadUntil([](const auto& lines) { return !lines.empty(); }, 30s));
  EXPECT_EQ(reader.Step(), "parked") << "nothing more until go";
  fakes_.Write("go", "", 0644);
  ASSERT_TRUE(reader.WaitForWake(30s));
  ASSERT_TRUE(reader.ReadToEnd(30s));
  EXPECT_THAT(reader.Lines(), ElementsAre("stdout:one", "stderr:two", "stdout:three"));
  EXPECT_EQ(reader.End()->Message(), kErrEof.Message());
  EXPECT_THAT((*stream)->Close(), IsOk());

  // A journal that never ends: closing the parked follow ends journalctl,
  // and a follow that looks again meets the end.
  fakes_.Write("journal.sleep", "", 0644);
  stream = runtime::As<runtime::LogStreamer>(rt)->Logs(ctx_, {.follow = true});
  ASSERT_THAT(stream, IsOk());
  testsupport::ParkedLogReader endless(**stream);
  ASSERT_TRUE(endless.ReadUntil([](const auto& lines) { return !lines.empty(); }, 30s));
  EXPECT_EQ(endless.Step(), "parked");
  EXPECT_THAT((*stream)->Close(), IsOk());
  EXPECT_EQ(endless.Step(), kErrEof.Message());
}

TEST_F(Systemctl, JournalStartFailure) {
  // Has to come before PATH is changed, because Unit itself needs the fake systemctl.
  auto rt = Unit("web.service");
  ASSERT_NE(rt, nullptr);
  ::setenv("PATH", "/nonexistent", 1);
  // No program can be found now, so the failure must come from Logs itself and not from the first
  // Next.
  auto stream = runtime::As<runtime::LogStreamer>(rt)->Logs(ctx_, {});
  ::setenv("PATH", (fakes_.Dir() + ":" + fakes_.OldPath()).c_str(), 1);
  // PATH is already back in place, so a failed check here does not affect what follows.
  EXPECT_THAT(stream, IsError(HasSubstr("systemd: journalctl: ")));
}

}  // namespace
}  // namespace halvo::systemd
