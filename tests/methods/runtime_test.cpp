// The runtime calls over fake providers: lookups, optional operations,
// actions, creation and removal, and exec's limits.
#include "methods/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/time.h"
#include "methods/runtime_fixture.h"
#include "protocol/methods.h"
#include "protocol/runtime_records.h"
#include "runtime/errors.h"
#include "support/fake_runtime.h"
#include "support/matchers.h"

namespace halvo::methods {
namespace {

using fakes::FakeFullRuntime;
using fakes::FakeProvider;
using fakes::FakeRuntime;
using rpc::Reply;
using testing::Descriptor;
using ::testing::ElementsAre;
using testing::FailsWith;
using ::testing::IsEmpty;
using testing::ResultOf;
using testing::RuntimeMethodsTest;
using testing::Succeeds;

constexpr std::size_t kMiB = 1 << 20;

// The sets are compared whole, so a method added to the registration fails this test as surely as
// a missing one. "ping" comes from the agent methods that the fixture registers alongside.
TEST_F(RuntimeMethodsTest, RegistersTheRuntimeMethods) {
  std::set<std::string> calls;
  for (const auto& [name, fn] : rpc_.calls) calls.insert(name);
  EXPECT_EQ(calls, (std::set<std::string>{"ping", "runtime.list", "runtime.get", "runtime.metrics", "runtime.action",
                                          "runtime.create", "runtime.update", "runtime.inspect", "runtime.remove",
                                          "runtime.exec"}));
  ASSERT_EQ(rpc_.streams.size(), 1u);
  EXPECT_EQ(rpc_.streams.begin()->first, "runtime.logs");
}

// --- runtime.list ---

TEST_F(RuntimeMethodsTest, ListWalksAvailableProvidersInTypeOrder) {
  // Providers, runtimes and capabilities are all added out of alphabetical order, so the expected
  // result shows which of them get sorted.
  auto zeta = AddProvider("zeta", runtime::NewCapabilitySet(runtime::kCapStop, runtime::kCapStart));
  zeta->AddDescriptor(Descriptor("z2", "second", "zeta"));
  zeta->AddDescriptor(Descriptor("z1", "first", "zeta"));
  auto down = AddProvider("down");
  // The provider holds a runtime although it is unavailable, so a listing that ignored
  // availability would show "hidden".
  down->availability = {.available = false, .message = "socket missing"};
  down->AddDescriptor(Descriptor("d1", "hidden", "down"));
  auto alpha = AddProvider("alpha", runtime::NewCapabilitySet(runtime::kCapLogs));
  alpha->AddDescriptor(Descriptor("a1", "web", "alpha"));

  auto reply = Call(protocol::kMethodRuntimeList, protocol::RuntimeListParams{});
  ASSERT_THAT(reply, Succeeds());
  auto result = ResultOf<protocol::RuntimeListResult>(reply);
  // Providers come by type, alpha before zeta, and capabilities are ordered too, but runtimes keep
  // their provider's order: z2 stays before z1.
  EXPECT_EQ(result, (protocol::RuntimeListResult{{
                        {Descriptor("a1", "web", "alpha"), {"logs"}},
                        {Descriptor("z2", "second", "zeta"), {"start", "stop"}},
                        {Descriptor("z1", "first", "zeta"), {"start", "stop"}},
                    }}));
  EXPECT_EQ(down->Count("list"), 0u);

  // A type filter asks only that provider.
  reply = Call(protocol::kMethodRuntimeList, protocol::RuntimeListParams{"zeta"});
  ASSERT_THAT(reply, Succeeds());
  result = ResultOf<protocol::RuntimeListResult>(reply);
  ASSERT_EQ(result.runtimes.size(), 2u);
  EXPECT_EQ(result.runtimes[0].descriptor.id.str(), "z2");
  // The single count is from the unfiltered list above; the filtered call must not have asked
  // alpha again.
  EXPECT_EQ(alpha->Count("availability"), 1u);
}

TEST_F(RuntimeMethodsTest, ListWithNothingFoundIsAnEmptyList) {
  auto p = AddProvider("fake");
  p->AddDescriptor(Descriptor("r1", "one"));
  // A filter that matches no provider gives an empty list, where runtime.get would answer
  // not_found. "Fake" shows that the match is case-sensitive.
  for (const char* type : {"nope", "Fake"}) {
    auto reply = Call(protocol::kMethodRuntimeList, protocol::RuntimeListParams{type});
    ASSERT_THAT(reply, Succeeds());
    EXPECT_EQ(reply.result->text, R"({"runtimes":[]})") << type;
  }
  // An unavailable provider is passed over in silence, unlike one whose listing fails, which the
  // next test covers.
  p->availability.available = false;
  auto reply = Call(protocol::kMethodRuntimeList, protocol::RuntimeListParams{});
  ASSERT_THAT(reply, Succeeds());
  EXPECT_EQ(reply.result->text, R"({"runtimes":[]})");
}

// The broken provider sits between two good ones in type order. The reply must still be a plain
// error: the runtimes already collected from "aa" are not returned as a partial list.
TEST_F(RuntimeMethodsTest, OneFailingProviderFailsTheWholeList) {
  AddProvider("aa")->AddDescriptor(Descriptor("a1", "one", "aa"));
  auto broken = AddProvider("bb");
  AddProvider("cc")->AddDescriptor(Descriptor("c1", "one", "cc"));

  // An error of no known kind is answered as "internal", with the provider's type put in front of
  // the text.
  broken->list_error = Error("connection refused");
  EXPECT_THAT(Call(protocol::kMethodRuntimeList, protocol::RuntimeListParams{}),
              FailsWith("internal", "provider bb: connection refused"));

  // The code follows the provider's error through the prefix.
  broken->list_error = WrapSuffix(runtime::kErrUnavailable, "engine down");
  EXPECT_THAT(Call(protocol::kMethodRuntimeList, protocol::RuntimeListParams{}),
              FailsWith("unavailable", "provider bb: runtime: provider unavailable: engine down"));
}

// --- runtime.get ---

TEST_F(RuntimeMethodsTest, GetPrefersExactIdThenFirstNameOrLongPrefix) {
  // An exact id anywhere in the list wins. Failing that, the first runtime in list order is taken
  // whose name is equal or whose id starts with the given text, provided that text has at least 12
  // bytes.
  auto p = AddProvider("fake", runtime::NewCapabilitySet(runtime::kCapExec));
  // Listing does not depend on availability for a lookup.
  p->availability.available = false;
  // The order matters twice: it decides between several matches, and the cases below refer to
  // these entries by index.
  const std::vector<runtime::Descriptor> listed = {
      Descriptor("0123456789abcdef0000", "web"),
      Descriptor("0123456789abXXXX", "db"),
      Descriptor("web", "other"),  // its id is the first runtime's name
      Descriptor("deadbeefcafe1234", "f"),
      Descriptor("e1", "deadbeefcafe"),  // its name is a prefix of the one before
  };
  for (const auto& d : listed) p->AddDescriptor(d);

  const struct {
    std::string id;
    int want;  // index into listed, -1 for no match
  } cases[] = {
      {"web", 2},                   // exact id beats an earlier name match
      {"db", 1},                    // name
      {"0123456789abcdef0000", 0},  // exact id
      {"0123456789ab", 0},          // 12-byte prefix: first in list order
      {"0123456789abX", 1},         // longer prefix
      {"0123456789a", -1},          // 11 bytes: too short for a prefix
      {"deadbeefcafe", 3},          // prefix listed before the name match
      {"e1", 4},
      {"other-thing", -1},
      {"", -1},
  };
  // The text of a miss joins type and id, so the empty id gives "fake/" with nothing after it. The
  // empty id must also not pass as a prefix of every id.
  for (const auto& c : cases) {
    auto reply = Call(protocol::kMethodRuntimeGet, protocol::RuntimeGetParams{"fake", c.id});
    if (c.want < 0) {
      EXPECT_THAT(reply, FailsWith("not_found", "runtime: not found: fake/" + c.id)) << c.id;
      continue;
    }
    ASSERT_THAT(reply, Succeeds()) << c.id;
    EXPECT_EQ(ResultOf<protocol::RuntimeInfo>(reply), (protocol::RuntimeInfo{listed[c.want], {"exec"}})) << c.id;
  }
  // The provider was marked unavailable above, yet the lookups succeeded without asking about it
  // once.
  EXPECT_EQ(p->Count("availability"), 0u);
}

TEST_F(RuntimeMethodsTest, GetReportsRegistryAndListingErrors) {
  EXPECT_THAT(Call(protocol::kMethodRuntimeGet, protocol::RuntimeGetParams{"nope", "x"}),
              FailsWith("not_found", R"(runtime: not found: provider "nope")"));
  auto p = AddProvider("fake");
  // Unlike in runtime.list, the listing error gets no "provider fake:" in front, as the request
  // already names the provider.
  p->list_error = Error("list failed");
  EXPECT_THAT(Call(protocol::kMethodRuntimeGet, protocol::RuntimeGetParams{"fake", "x"}),
              FailsWith("internal", "list failed"));
}

// --- optional operations ---

TEST_F(RuntimeMethodsTest, OperationsAFakeRuntimeLacksAreNotSupported) {
  auto p = AddProvider("fake");
  // The runtime reports a type of its own: the messages name the requested
  // type, the action messages the runtime's.
  p->Add(std::make_shared<FakeRuntime>("r1", "inner"));

  EXPECT_THAT(Call(protocol::kMethodRuntimeMetrics, protocol::RuntimeMetricsParams{"fake", "r1"}),
              FailsWith("not_supported", "runtime: operation not supported: metrics on fake"));
  EXPECT_THAT(Call(protocol::kMethodRuntimeUpdate, protocol::RuntimeUpdateParams{"fake", "r1", {}}),
              FailsWith("not_supported", "runtime: operation not supported: update on fake"));
  EXPECT_THAT(Call(protocol::kMethodRuntimeInspect, protocol::RuntimeInspectParams{"fake", "r1"}),
              FailsWith("not_supported", "runtime: operation not supported: inspect on fake"));
  EXPECT_THAT(Call(protocol::kMethodRuntimeExec, protocol::RuntimeExecParams{.type = "fake", .id = "r1"}),
              FailsWith("not_supported", "runtime: operation not supported: exec on fake"));

  // These are built-in actions that a plain runtime does not offer. The lookup succeeds through
  // "fake", but the message carries the type the runtime reports about itself.
  for (const char* action : {"kill", "pause", "resume", "reload"}) {
    EXPECT_THAT(Call(protocol::kMethodRuntimeAction, protocol::RuntimeActionParams{"fake", "r1", action}),
                FailsWith("not_supported",
                          std::string("runtime: operation not supported: action \"") + action + "\" on inner"));
  }
  // A name that is not built in counts as a custom action, and the message then has no type in it.
  // The empty name is treated the same way and is not rejected as a bad parameter.
  EXPECT_THAT(Call(protocol::kMethodRuntimeAction, protocol::RuntimeActionParams{"fake", "r1", "backup"}),
              FailsWith("not_supported", R"(runtime: operation not supported: action "backup")"));
  EXPECT_THAT(Call(protocol::kMethodRuntimeAction, protocol::RuntimeActionParams{"fake", "r1", ""}),
              FailsWith("not_supported", R"(runtime: operation not supported: action "")"));
}

TEST_F(RuntimeMethodsTest, ResolvingFailsForUnknownTypeOrRuntime) {
  AddProvider("fake");
  EXPECT_THAT(Call(protocol::kMethodRuntimeMetrics, protocol::RuntimeMetricsParams{"nope", "r1"}),
              FailsWith("not_found", R"(runtime: not found: provider "nope")"));
  // The action itself is valid, so the error can come just from the missing runtime.
  EXPECT_THAT(Call(protocol::kMethodRuntimeAction, protocol::RuntimeActionParams{"fake", "ghost", "start"}),
              FailsWith("not_found", R"(runtime: not found: runtime "ghost")"));
}

TEST_F(RuntimeMethodsTest, ActionsReachTheirOperation) {
  auto p = AddProvider("fake");
  auto full = p->Add(std::make_shared<FakeFullRuntime>("r1", "fake"));
  auto plain = p->Add(std::make_shared<FakeRuntime>("r2", "fake"));
  // Both values differ from the defaults, so the comparison at the end of the test would notice
  // options lost on the way.
  const runtime::StopOptions graceful{std::chrono::seconds(5), "SIGTERM"};

  // Each row gives the runtime expected to act, the request, and the entry its call log should
  // gain. The request fields are type, id, action, stop options and signal; a kill without a
  // signal becomes SIGKILL.
  const struct {
    const FakeRuntime* rt;
    protocol::RuntimeActionParams params;
    const char* want;
  } cases[] = {
      {full.get(), {"fake", "r1", "kill"}, "kill SIGKILL"},
      {full.get(), {"fake", "r1", "kill", {}, "SIGHUP"}, "kill SIGHUP"},
      // "signal" serves kill only; stop and restart take theirs from "stop".
      {full.get(), {"fake", "r1", "stop", {}, "SIGHUP"}, "stop"},
      {full.get(), {"fake", "r1", "restart", graceful}, "restart SIGTERM"},
      {full.get(), {"fake", "r1", "start"}, "start"},
      {full.get(), {"fake", "r1", "pause"}, "pause"},
      {full.get(), {"fake", "r1", "resume"}, "resume"},
      {full.get(), {"fake", "r1", "reload"}, "reload"},
      {full.get(), {"fake", "r1", "backup"}, "invoke backup"},
      // Names match exactly: anything else is a custom action.
      {full.get(), {"fake", "r1", "Stop"}, "invoke Stop"},
      // Every runtime can start, stop and restart.
      {plain.get(), {"fake", "r2", "stop", graceful}, "stop SIGTERM"},
      {plain.get(), {"fake", "r2", "start"}, "start"},
  };
  for (const auto& c : cases) {
    // The runtimes are shared between rows, so the log is compared with its length before the
    // call. Exactly one new entry means the action ran once and nothing else ran with it.
    auto before = c.rt->Calls().size();
    auto reply = Call(protocol::kMethodRuntimeAction, c.params);
    EXPECT_THAT(reply, Succeeds()) << c.want;
    EXPECT_FALSE(reply.result) << c.want;
    auto calls = c.rt->Calls();
    ASSERT_EQ(calls.size(), before + 1) << c.want;
    EXPECT_EQ(calls.back(), c.want);
  }
  // The call log shows the signal alone; this compares the whole options, the five-second timeout
  // included. The start that followed the stop must not have changed them.
  EXPECT_EQ(plain->LastStop(), graceful);
  EXPECT_EQ(full->LastStop(), graceful);  // from the restart
}

TEST_F(RuntimeMethodsTest, OperationErrorsGoThroughPerr) {
  auto p = AddProvider("fake");
  auto rt = p->Add(std::make_shared<FakeFullRuntime>("r1", "fake"));
  // The fake returns this error from whichever operation is called, so the same code and text are
  // expected from an action and from metrics.
  rt->fail = WrapSuffix(runtime::kErrInvalidTransition, "already stopped");
  EXPECT_THAT(Call(protocol::kMethodRuntimeAction, protocol::RuntimeActionParams{"fake", "r1", "stop"}),
              FailsWith("invalid", "runtime: invalid state transition: already stopped"));
  EXPECT_THAT(Call(protocol::kMethodRuntimeMetrics, protocol::RuntimeMetricsParams{"fake", "r1"}),
              FailsWith("invalid", "runtime: invalid state transition: already stopped"));
}

TEST_F(RuntimeMethodsTest, MetricsInspectAndUpdate) {
  auto p = AddProvider("fake");
  auto rt = p->Add(std::make_shared<FakeFullRuntime>("r1", "fake"));
  // A few fields are set so that the comparison below cannot pass with an empty record.
  rt->metrics.collected_at = Time::FromUnix(1700000000, 0);
  rt->metrics.cpu.usage_percent = 12.5;
  rt->metrics.pids = 7;

  auto reply = Call(protocol::kMethodRuntimeMetrics, protocol::RuntimeMetricsParams{"fake", "r1"});
  ASSERT_THAT(reply, Succeeds());
  EXPECT_EQ(ResultOf<runtime::Metrics>(reply), rt->metrics);

  // This document has no spare white space, so it must come back byte for byte.
  rt->inspect_doc = json::RawJson{R"({"Id":"r1","State":{"Running":true},"List":[1,2]})"};
  reply = Call(protocol::kMethodRuntimeInspect, protocol::RuntimeInspectParams{"fake", "r1"});
  ASSERT_THAT(reply, Succeeds());
  EXPECT_EQ(reply.result->text, rt->inspect_doc.text);

  // The spec is passed on without validation (no name, no type here).
  runtime::Spec spec;
  spec.config = json::RawJson{R"({"replicas":2})"};
  reply = Call(protocol::kMethodRuntimeUpdate, protocol::RuntimeUpdateParams{"fake", "r1", spec});
  ASSERT_THAT(reply, Succeeds());
  // A successful update has no result to report; what reached the runtime is read from the fake
  // instead.
  EXPECT_FALSE(reply.result);
  EXPECT_EQ(rt->LastUpdate(), spec);
}

TEST_F(RuntimeMethodsTest, InspectDocumentIsCheckedAndCompacted) {
  auto p = AddProvider("fake");
  auto rt = p->Add(std::make_shared<FakeFullRuntime>("r1", "fake"));
  // An accepted document is one complete JSON value. Broken text, empty text and two values in a
  // row are all errors.
  const struct {
    const char* doc;
    const char* want;  // the embedded result; null when the reply is an error
  } cases[] = {
      // White space goes; numbers and escapes stay as the provider wrote them.
      {"{\n  \"Id\": \"r1\",\n  \"Memory\": 1.0,\n  \"Name\": \"caf\\u00e9 <a>\"\n}\n",
       R"({"Id":"r1","Memory":1.0,"Name":"caf\u00e9 <a>"})"},
      {"{not json", nullptr},
      {"", nullptr},
      {R"({"a":1} {"b":2})", nullptr},
  };
  for (const auto& c : cases) {
    // The number 1.0 and the escaped letter in the first document would change if the text were
    // decoded and encoded again, so its row shows that white space alone is removed.
    rt->inspect_doc = json::RawJson{c.doc};
    auto reply = Call(protocol::kMethodRuntimeInspect, protocol::RuntimeInspectParams{"fake", "r1"});
    if (c.want != nullptr) {
      ASSERT_THAT(reply, Succeeds()) << c.doc;
      EXPECT_EQ(reply.result->text, c.want);
      continue;
    }
    // The reply is "internal" because the provider, not the caller, supplied the bad text. Just
    // the start of the message is compared; the rest is the JSON parser's wording.
    ASSERT_TRUE(reply.error) << c.doc;
    EXPECT_FALSE(reply.result) << c.doc;
    EXPECT_EQ(reply.error->code, "internal") << c.doc;
    EXPECT_THAT(reply.error->message, ::testing::StartsWith("inspect: provider returned invalid JSON: json: "))
        << c.doc;
  }
}

// --- runtime.create and runtime.remove ---

TEST_F(RuntimeMethodsTest, CreateAnswersTheAssignedId) {
  auto p = AddProvider("fake");
  // The id is chosen by the provider and has no relation to the name in the spec.
  p->created_id = "c-0001";
  runtime::Spec spec{.name = "web", .type = "fake"};
  auto reply = Call(protocol::kMethodRuntimeCreate, protocol::RuntimeCreateParams{spec});
  ASSERT_THAT(reply, Succeeds());
  EXPECT_EQ(reply.result->text, R"({"id":"c-0001"})");
  EXPECT_THAT(p->Calls(), ElementsAre("create web"));

  // An existing name has no wire code of its own here: it answers "internal", and just the text
  // tells what happened.
  p->create_error = WrapSuffix(runtime::kErrAlreadyExists, "daemon \"web\"");
  EXPECT_THAT(Call(protocol::kMethodRuntimeCreate, protocol::RuntimeCreateParams{spec}),
              FailsWith("internal", R"(runtime: already exists: daemon "web")"));
}

TEST_F(RuntimeMethodsTest, CreateValidatesTheSpecBeforeAskingTheRegistry) {
  auto p = AddProvider("fake");
  // The first two specs fail validation and the third passes it, but no provider has its type. The
  // differing codes show which of the two steps refused.
  const struct {
    runtime::Spec spec;
    const char* code;
    const char* message;
  } cases[] = {
      {{.name = "   ", .type = "fake"}, "invalid", "runtime: invalid spec: name must be 1-128 non-blank characters"},
      // Not a valid type, so never looked up (which would say not_found).
      {{.name = "web", .type = "Fake"},
       "invalid",
       R"(runtime: invalid spec: type "Fake" must match ^[a-z][a-z0-9-]{1,31}$)"},
      {{.name = "web", .type = "other"}, "not_found", R"(runtime: not found: provider "other")"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Call(protocol::kMethodRuntimeCreate, protocol::RuntimeCreateParams{c.spec}),
                FailsWith(c.code, c.message));
  }
  // The provider is registered and of type "fake", so a create call logged here would mean that
  // the blank name got through.
  EXPECT_THAT(p->Calls(), IsEmpty());
}

TEST_F(RuntimeMethodsTest, RemoveGoesStraightToTheProvider) {
  auto p = AddProvider("fake");
  p->Add(std::make_shared<FakeRuntime>("r1", "fake"));
  // The two flags are force and purge, in that order, as the call log shows.
  auto reply = Call(protocol::kMethodRuntimeRemove, protocol::RuntimeRemoveParams{"fake", "r1", true, true});
  ASSERT_THAT(reply, Succeeds());
  EXPECT_FALSE(reply.result);
  EXPECT_THAT(p->Calls(), ElementsAre("remove r1 force purge"));

  // The first call took "r1" out of the fake, so the same id is now unknown. The error is the
  // provider's own, passed on without a prefix.
  EXPECT_THAT(Call(protocol::kMethodRuntimeRemove, protocol::RuntimeRemoveParams{"fake", "r1"}),
              FailsWith("not_found", R"(runtime: not found: runtime "r1")"));
  EXPECT_THAT(Call(protocol::kMethodRuntimeRemove, protocol::RuntimeRemoveParams{"nope", "r1"}),
              FailsWith("not_found", R"(runtime: not found: provider "nope")"));
}

// --- runtime.exec ---

// Writes each chunk the way a real output copier does: it stops at the
// first write that does not take everything.
Result<void> WriteAll(ByteSink& sink, const std::vector<std::size_t>& chunks, char fill) {
  // The sink must report all n bytes as written even when it drops some. If it reported fewer, a
  // copier like this would stop with "short write", and a long output would fail the command
  // instead of being truncated.
  for (auto n : chunks) {
    auto w = sink.Write(std::string(n, fill));
    if (!w) return Fail(w.error());
    if (*w != n) return Fail(Error("short write"));
  }
  return Ok();
}

// Adds a runtime whose exec is a function each test supplies, so a test decides what the command
// writes, how long it runs and how it ends.
class ExecTest : public RuntimeMethodsTest {
 protected:
  void SetUp() override {
    RuntimeMethodsTest::SetUp();
    rt_ = AddProvider("fake")->Add(std::make_shared<FakeFullRuntime>("r1", "fake"));
  }
  // A valid request for "r1". The default timeout of 0 means no deadline.
  protocol::RuntimeExecParams Params(std::int64_t timeout = 0) {
    return protocol::RuntimeExecParams{
        .type = "fake", .id = "r1", .cmd = {"sh", "-c", "x"}, .timeout_seconds = timeout};
  }
  std::shared_ptr<FakeFullRuntime> rt_;
};

TEST_F(ExecTest, PassesTheCommandAndCapturesBothStreams) {
  // The checks run inside the call, while the spec and its sinks are in use. There is no input and
  // no terminal, since this call just collects output.
  rt_->on_exec = [](const Context&, const runtime::ExecSpec& spec) -> Result<runtime::ExecResult> {
    EXPECT_EQ(spec.env, (std::vector<std::string>{"A=1"}));
    EXPECT_EQ(spec.working_dir, "/srv");
    EXPECT_EQ(spec.user, "nobody");
    EXPECT_FALSE(spec.tty);
    EXPECT_EQ(spec.stdin_source, nullptr);
    // Answers with an error instead of writing through a null sink, so a missing sink fails the
    // test without crashing it.
    if (!spec.stdout_sink || !spec.stderr_sink) return Fail(Error("no output sinks"));
    (void)spec.stdout_sink->Write("out\n");
    (void)spec.stderr_sink->Write("err\n");
    return runtime::ExecResult{.exit_code = 42};
  };
  auto p = Params();
  p.env = {"A=1"};
  p.working_dir = "/srv";
  p.user = "nobody";
  auto reply = Call(protocol::kMethodRuntimeExec, p);
  ASSERT_THAT(reply, Succeeds());
  // A non-zero exit code is a result, not an error: the call succeeds and carries the 42. Each
  // stream arrives in its own field.
  EXPECT_EQ(ResultOf<protocol::RuntimeExecResult>(reply),
            (protocol::RuntimeExecResult{42, {"out\n"}, {"err\n"}, false}));
  // The three parts of the command arrive in order; the log joins them with spaces.
  EXPECT_THAT(rt_->Calls(), ElementsAre("exec sh -c x"));
}

TEST_F(ExecTest, OutputIsCappedAtOneMiBPerStream) {
  // The cap holds for each stream by itself, while "truncated" is one flag for both. Reaching the
  // cap exactly, or writing zero bytes after it, loses nothing and leaves the flag off. In the 2
  // MiB case the second chunk crosses the cap: 10 of its 20 bytes are kept and the third chunk is
  // dropped whole.
  const struct {
    const char* name;
    std::vector<std::size_t> out, err;
    std::size_t want_out, want_err;
    bool truncated;
  } cases[] = {
      {"exactly the cap", {kMiB}, {}, kMiB, 0, false},
      {"cap in pieces", {kMiB - 1, 1, 0}, {10}, kMiB, 10, false},
      {"one byte over", {kMiB + 1}, {}, kMiB, 0, true},
      {"2 MiB across the cap", {kMiB - 10, 20, kMiB - 10}, {}, kMiB, 0, true},
      {"writes after the cap", {kMiB, 1, 1}, {}, kMiB, 0, true},
      {"stderr alone", {5}, {2 * kMiB}, 5, kMiB, true},
  };
  for (const auto& c : cases) {
    // Replaced for each case, because the function refers to the current case's chunks.
    rt_->on_exec = [&](const Context&, const runtime::ExecSpec& spec) -> Result<runtime::ExecResult> {
      // A refused or short write becomes an exec error here, so the success expected below also
      // proves that the sinks took every chunk in full.
      if (auto r = WriteAll(*spec.stdout_sink, c.out, 'o'); !r) return Fail(r.error());
      if (auto r = WriteAll(*spec.stderr_sink, c.err, 'e'); !r) return Fail(r.error());
      // The exit code has to survive truncation, so it is not the default 0.
      return runtime::ExecResult{.exit_code = 3};
    };
    auto reply = Call(protocol::kMethodRuntimeExec, Params());
    ASSERT_THAT(reply, Succeeds()) << c.name;
    auto result = ResultOf<protocol::RuntimeExecResult>(reply);
    EXPECT_EQ(result.exit_code, 3) << c.name;
    EXPECT_EQ(result.stdout_data.data, std::string(c.want_out, 'o')) << c.name;
    EXPECT_EQ(result.stderr_data.data, std::string(c.want_err, 'e')) << c.name;
    EXPECT_EQ(result.truncated, c.truncated) << c.name;
  }
}

TEST_F(ExecTest, FailureDiscardsOutput) {
  rt_->on_exec = [](const Context&, const runtime::ExecSpec& spec) -> Result<runtime::ExecResult> {
    (void)spec.stdout_sink->Write("partial");
    // The error is wrapped twice, by a prefix and a suffix. The code must still be found inside
    // it, and the matcher also requires that "partial" is not returned beside the error.
    return Fail(Wrap("docker: exec create", WrapSuffix(runtime::kErrNotFound, "container r1")));
  };
  EXPECT_THAT(Call(protocol::kMethodRuntimeExec, Params()),
              FailsWith("not_found", "docker: exec create: runtime: not found: container r1"));
}

TEST_F(ExecTest, TimeoutSecondsBoundsTheCommand) {
  // Runs until the context ends, as a command that hangs would.
  rt_->on_exec = [](const Context& ctx, const runtime::ExecSpec&) -> Result<runtime::ExecResult> {
    // The sleep ends early and reports false once the context ends, so the loop finishes at the
    // deadline and not after 30 seconds. The context's error is set by then.
    while (ctx.SleepFor(std::chrono::seconds(30))) {
    }
    return Fail(Wrap("exec", *ctx.Err()));
  };
  auto start = Clock::now();
  EXPECT_THAT(Call(protocol::kMethodRuntimeExec, Params(1)), FailsWith("timeout", "exec: context deadline exceeded"));
  auto took = Clock::now() - start;
  // The lower bound leaves 100 ms of slack below the one-second timeout. The upper one is well
  // under the 30-second sleep, so passing means the deadline interrupted it.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ExecTest, DeadlineOnlyForPositiveTimeouts) {
  rt_->on_exec = [](const Context& ctx, const runtime::ExecSpec&) -> Result<runtime::ExecResult> {
    // Catches a timeout wrongly turned into a deadline in the past: the context would be over
    // before the command starts.
    if (ctx.Done()) return Fail(*ctx.Err());
    return runtime::ExecResult{};
  };
  // Zero and negative values both mean no limit, not an immediate timeout.
  for (std::int64_t timeout : {std::int64_t{0}, std::int64_t{-5}}) {
    ASSERT_THAT(Call(protocol::kMethodRuntimeExec, Params(timeout)), Succeeds()) << timeout;
    EXPECT_FALSE(rt_->ExecHadDeadline()) << timeout;
  }

  ASSERT_THAT(Call(protocol::kMethodRuntimeExec, Params(90)), Succeeds());
  ASSERT_TRUE(rt_->LastExecTimeout());
  // The fake measures the time left after the request has used some of it, so the value lies a
  // little under 90 seconds; five seconds of slack allow for a slow machine.
  EXPECT_GT(*rt_->LastExecTimeout(), std::chrono::seconds(85));
  EXPECT_LE(*rt_->LastExecTimeout(), std::chrono::seconds(90));

  // A timeout too large for the clock is a very long one, not one that has
  // already passed.
  ASSERT_THAT(Call(protocol::kMethodRuntimeExec, Params(std::numeric_limits<std::int64_t>::max())), Succeeds());
  // The largest 64-bit count of seconds overflows when converted to 64-bit nanoseconds, which hold
  // about 292 years. A wrapped value could be negative, so the time left must come out as more
  // than a year.
  ASSERT_TRUE(rt_->LastExecTimeout());
  EXPECT_GT(*rt_->LastExecTimeout(), std::chrono::hours(24 * 365));
}

}  // namespace
}  // namespace halvo::methods
