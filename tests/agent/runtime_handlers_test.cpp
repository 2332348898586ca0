#include "agent/runtime_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/time.h"
#include "protocol/methods.h"
#include "protocol/runtime_records.h"
#include "runtime/errors.h"
#include "support/fake_runtime.h"
#include "support/matchers.h"

namespace halvo::agent {
namespace {

using fakes::FakeFullRuntime;
using rpc::AgentStream;
using rpc::FrameSink;
using rpc::Reply;
using rpc::RpcRegistry;
using fakes::FakeProvider;
using fakes::FakeRuntime;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::size_t kMiB = 1 << 20;

MATCHER_P2(FailsWith, code, message, "") {
  if (!arg.error) {
    *result_listener << "succeeded with " << (arg.result ? arg.result->text : "no result");
    return false;
  }
  *result_listener << "error " << arg.error->code << " " << ::testing::PrintToString(arg.error->message);
  return arg.error->code == code && arg.error->message == message && !arg.result;
}

MATCHER(Succeeds, "") {
  if (arg.error) *result_listener << "error " << arg.error->code << " " << arg.error->message;
  return !arg.error;
}

template <class T>
T resultOf(const Reply& reply) {
  EXPECT_TRUE(reply.result) << "no result";
  if (!reply.result) return T{};
  auto decoded = json::Decode<T>(reply.result->text);
  EXPECT_TRUE(decoded) << reply.result->text;
  return decoded ? *decoded : T{};
}

runtime::Descriptor descriptor(std::string id, std::string name, std::string type = "fake") {
  runtime::Descriptor d;
  d.id = std::move(id);
  d.type = std::move(type);
  d.name = std::move(name);
  d.status.state = runtime::kStateRunning;
  d.status.health = runtime::kHealthHealthy;
  return d;
}

class RuntimeHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override { registerCoreHandlers(rpc, registry); }

  std::shared_ptr<FakeProvider> addProvider(const std::string& type, runtime::CapabilitySet caps = {}) {
    auto p = std::make_shared<FakeProvider>(type, caps);
    EXPECT_THAT(registry->Register(p), IsOk());
    return p;
  }

  Reply callRaw(std::string_view method, const json::RawJson& params) {
    auto it = rpc.calls.find(method);
    if (it == rpc.calls.end()) {
      ADD_FAILURE() << "no handler for " << method;
      return Reply::None();
    }
    return it->second(ctx, params);
  }

  template <class P>
  Reply call(std::string_view method, const P& params) {
    auto raw = json::EncodeRaw(params);
    EXPECT_TRUE(raw);
    return callRaw(method, *raw);
  }

  std::shared_ptr<runtime::Registry> registry = runtime::NewRegistry();
  RpcRegistry rpc;
  Context ctx = Context::Background();
};

TEST_F(RuntimeHandlersTest, RegistersTheRuntimeMethods) {
  std::set<std::string> calls;
  for (const auto& [name, fn] : rpc.calls) calls.insert(name);
  EXPECT_EQ(calls, (std::set<std::string>{"ping", "runtime.list", "runtime.get", "runtime.metrics", "runtime.action",
                                          "runtime.create", "runtime.update", "runtime.inspect", "runtime.remove",
                                          "runtime.exec"}));
  ASSERT_EQ(rpc.streams.size(), 1u);
  EXPECT_EQ(rpc.streams.begin()->first, "runtime.logs");
}

TEST_F(RuntimeHandlersTest, PingAnswersLocalTimeInWholeSeconds) {
  auto before = Time::Now();
  auto reply = callRaw(protocol::kMethodPing, json::RawJson{});
  ASSERT_THAT(reply, Succeeds());
  auto pong = resultOf<protocol::PingResult>(reply).pong;
  auto parsed = ParseRFC3339(pong);
  ASSERT_TRUE(parsed) << pong;
  EXPECT_EQ(pong.find('.'), std::string::npos) << pong;
  EXPECT_EQ(parsed->OffsetSeconds(), Time::NowLocal().OffsetSeconds()) << pong;
  EXPECT_LE(parsed->UnixSeconds(), Time::Now().UnixSeconds());
  EXPECT_GE(parsed->UnixSeconds(), before.UnixSeconds());
}

// --- runtime.list ---

TEST_F(RuntimeHandlersTest, ListWalksAvailableProvidersInTypeOrder) {
  auto zeta = addProvider("zeta", runtime::NewCapabilitySet(runtime::CapStop, runtime::CapStart));
  zeta->AddDescriptor(descriptor("z2", "second", "zeta"));
  zeta->AddDescriptor(descriptor("z1", "first", "zeta"));
  auto down = addProvider("down");
  down->availability = {.available = false, .message = "socket missing"};
  down->AddDescriptor(descriptor("d1", "hidden", "down"));
  auto alpha = addProvider("alpha", runtime::NewCapabilitySet(runtime::CapLogs));
  alpha->AddDescriptor(descriptor("a1", "web", "alpha"));

  auto reply = call(protocol::kMethodRuntimeList, protocol::RuntimeListParams{});
  ASSERT_THAT(reply, Succeeds());
  auto result = resultOf<protocol::RuntimeListResult>(reply);
  EXPECT_EQ(result, (protocol::RuntimeListResult{{
                        {descriptor("a1", "web", "alpha"), {"logs"}},
                        {descriptor("z2", "second", "zeta"), {"start", "stop"}},
                        {descriptor("z1", "first", "zeta"), {"start", "stop"}},
                    }}));
  EXPECT_EQ(down->Count("list"), 0u);

  // A type filter asks only that provider.
  reply = call(protocol::kMethodRuntimeList, protocol::RuntimeListParams{"zeta"});
  ASSERT_THAT(reply, Succeeds());
  result = resultOf<protocol::RuntimeListResult>(reply);
  ASSERT_EQ(result.runtimes.size(), 2u);
  EXPECT_EQ(result.runtimes[0].descriptor.id.str(), "z2");
  EXPECT_EQ(alpha->Count("availability"), 1u);
}

TEST_F(RuntimeHandlersTest, ListWithNothingFoundIsAnEmptyList) {
  auto p = addProvider("fake");
  p->AddDescriptor(descriptor("r1", "one"));
  for (const char* type : {"nope", "Fake"}) {
    auto reply = call(protocol::kMethodRuntimeList, protocol::RuntimeListParams{type});
    ASSERT_THAT(reply, Succeeds());
    EXPECT_EQ(reply.result->text, R"({"runtimes":[]})") << type;
  }
  p->availability.available = false;
  auto reply = call(protocol::kMethodRuntimeList, protocol::RuntimeListParams{});
  ASSERT_THAT(reply, Succeeds());
  EXPECT_EQ(reply.result->text, R"({"runtimes":[]})");
}

TEST_F(RuntimeHandlersTest, OneFailingProviderFailsTheWholeList) {
  addProvider("aa")->AddDescriptor(descriptor("a1", "one", "aa"));
  auto broken = addProvider("bb");
  addProvider("cc")->AddDescriptor(descriptor("c1", "one", "cc"));

  broken->list_error = Error("connection refused");
  EXPECT_THAT(call(protocol::kMethodRuntimeList, protocol::RuntimeListParams{}),
              FailsWith("internal", "provider bb: connection refused"));

  // The code follows the provider's error through the prefix.
  broken->list_error = WrapSuffix(runtime::ErrUnavailable, "engine down");
  EXPECT_THAT(call(protocol::kMethodRuntimeList, protocol::RuntimeListParams{}),
              FailsWith("unavailable", "provider bb: runtime: provider unavailable: engine down"));
}

// --- runtime.get ---

TEST_F(RuntimeHandlersTest, GetPrefersExactIdThenFirstNameOrLongPrefix) {
  auto p = addProvider("fake", runtime::NewCapabilitySet(runtime::CapExec));
  // Listing does not depend on availability for a lookup.
  p->availability.available = false;
  const std::vector<runtime::Descriptor> listed = {
      descriptor("0123456789abcdef0000", "web"),
      descriptor("0123456789abXXXX", "db"),
      descriptor("web", "other"),  // its id is the first runtime's name
      descriptor("deadbeefcafe1234", "f"),
      descriptor("e1", "deadbeefcafe"),  // its name is a prefix of the one before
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
  for (const auto& c : cases) {
    auto reply = call(protocol::kMethodRuntimeGet, protocol::RuntimeGetParams{"fake", c.id});
    if (c.want < 0) {
      EXPECT_THAT(reply, FailsWith("not_found", "runtime: not found: fake/" + c.id)) << c.id;
      continue;
    }
    ASSERT_THAT(reply, Succeeds()) << c.id;
    EXPECT_EQ(resultOf<protocol::RuntimeInfo>(reply), (protocol::RuntimeInfo{listed[c.want], {"exec"}})) << c.id;
  }
  EXPECT_EQ(p->Count("availability"), 0u);
}

TEST_F(RuntimeHandlersTest, GetReportsRegistryAndListingErrors) {
  EXPECT_THAT(call(protocol::kMethodRuntimeGet, protocol::RuntimeGetParams{"nope", "x"}),
              FailsWith("not_found", R"(runtime: not found: provider "nope")"));
  auto p = addProvider("fake");
  p->list_error = Error("list failed");
  EXPECT_THAT(call(protocol::kMethodRuntimeGet, protocol::RuntimeGetParams{"fake", "x"}),
              FailsWith("internal", "list failed"));
}

// --- optional operations ---

TEST_F(RuntimeHandlersTest, OperationsAFakeRuntimeLacksAreNotSupported) {
  auto p = addProvider("fake");
  // The runtime reports a type of its own: the messages name the requested
  // type, the action messages the runtime's.
  p->Add(std::make_shared<FakeRuntime>("r1", "inner"));

  EXPECT_THAT(call(protocol::kMethodRuntimeMetrics, protocol::RuntimeMetricsParams{"fake", "r1"}),
              FailsWith("not_supported", "runtime: operation not supported: metrics on fake"));
  EXPECT_THAT(call(protocol::kMethodRuntimeUpdate, protocol::RuntimeUpdateParams{"fake", "r1", {}}),
              FailsWith("not_supported", "runtime: operation not supported: update on fake"));
  EXPECT_THAT(call(protocol::kMethodRuntimeInspect, protocol::RuntimeInspectParams{"fake", "r1"}),
              FailsWith("not_supported", "runtime: operation not supported: inspect on fake"));
  EXPECT_THAT(call(protocol::kMethodRuntimeExec, protocol::RuntimeExecParams{.type = "fake", .id = "r1"}),
              FailsWith("not_supported", "runtime: operation not supported: exec on fake"));

  for (const char* action : {"kill", "pause", "resume", "reload"}) {
    EXPECT_THAT(call(protocol::kMethodRuntimeAction, protocol::RuntimeActionParams{"fake", "r1", action}),
                FailsWith("not_supported",
                          std::string("runtime: operation not supported: action \"") + action + "\" on inner"));
  }
  EXPECT_THAT(call(protocol::kMethodRuntimeAction, protocol::RuntimeActionParams{"fake", "r1", "backup"}),
              FailsWith("not_supported", R"(runtime: operation not supported: action "backup")"));
  EXPECT_THAT(call(protocol::kMethodRuntimeAction, protocol::RuntimeActionParams{"fake", "r1", ""}),
              FailsWith("not_supported", R"(runtime: operation not supported: action "")"));
}

TEST_F(RuntimeHandlersTest, ResolvingFailsForUnknownTypeOrRuntime) {
  addProvider("fake");
  EXPECT_THAT(call(protocol::kMethodRuntimeMetrics, protocol::RuntimeMetricsParams{"nope", "r1"}),
              FailsWith("not_found", R"(runtime: not found: provider "nope")"));
  EXPECT_THAT(call(protocol::kMethodRuntimeAction, protocol::RuntimeActionParams{"fake", "ghost", "start"}),
              FailsWith("not_found", R"(runtime: not found: runtime "ghost")"));
}

TEST_F(RuntimeHandlersTest, ActionsReachTheirOperation) {
  auto p = addProvider("fake");
  auto full = p->Add(std::make_shared<FakeFullRuntime>("r1", "fake"));
  auto plain = p->Add(std::make_shared<FakeRuntime>("r2", "fake"));
  const runtime::StopOptions graceful{std::chrono::seconds(5), "SIGTERM"};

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
    auto before = c.rt->Calls().size();
    auto reply = call(protocol::kMethodRuntimeAction, c.params);
    EXPECT_THAT(reply, Succeeds()) << c.want;
    EXPECT_FALSE(reply.result) << c.want;
    auto calls = c.rt->Calls();
    ASSERT_EQ(calls.size(), before + 1) << c.want;
    EXPECT_EQ(calls.back(), c.want);
  }
  EXPECT_EQ(plain->LastStop(), graceful);
  EXPECT_EQ(full->LastStop(), graceful);  // from the restart
}

TEST_F(RuntimeHandlersTest, OperationErrorsGoThroughPerr) {
  auto p = addProvider("fake");
  auto rt = p->Add(std::make_shared<FakeFullRuntime>("r1", "fake"));
  rt->fail = WrapSuffix(runtime::ErrInvalidTransition, "already stopped");
  EXPECT_THAT(call(protocol::kMethodRuntimeAction, protocol::RuntimeActionParams{"fake", "r1", "stop"}),
              FailsWith("invalid", "runtime: invalid state transition: already stopped"));
  EXPECT_THAT(call(protocol::kMethodRuntimeMetrics, protocol::RuntimeMetricsParams{"fake", "r1"}),
              FailsWith("invalid", "runtime: invalid state transition: already stopped"));
}

TEST_F(RuntimeHandlersTest, MetricsInspectAndUpdate) {
  auto p = addProvider("fake");
  auto rt = p->Add(std::make_shared<FakeFullRuntime>("r1", "fake"));
  rt->metrics.collected_at = Time::FromUnix(1700000000, 0);
  rt->metrics.cpu.usage_percent = 12.5;
  rt->metrics.pids = 7;

  auto reply = call(protocol::kMethodRuntimeMetrics, protocol::RuntimeMetricsParams{"fake", "r1"});
  ASSERT_THAT(reply, Succeeds());
  EXPECT_EQ(resultOf<runtime::Metrics>(reply), rt->metrics);

  rt->inspect_doc = json::RawJson{R"({"Id":"r1","State":{"Running":true},"List":[1,2]})"};
  reply = call(protocol::kMethodRuntimeInspect, protocol::RuntimeInspectParams{"fake", "r1"});
  ASSERT_THAT(reply, Succeeds());
  EXPECT_EQ(reply.result->text, rt->inspect_doc.text);

  // The spec is passed on without validation (no name, no type here).
  runtime::Spec spec;
  spec.config = json::RawJson{R"({"replicas":2})"};
  reply = call(protocol::kMethodRuntimeUpdate, protocol::RuntimeUpdateParams{"fake", "r1", spec});
  ASSERT_THAT(reply, Succeeds());
  EXPECT_FALSE(reply.result);
  EXPECT_EQ(rt->LastUpdate(), spec);
}

TEST_F(RuntimeHandlersTest, InspectDocumentIsCheckedAndCompacted) {
  auto p = addProvider("fake");
  auto rt = p->Add(std::make_shared<FakeFullRuntime>("r1", "fake"));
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
    rt->inspect_doc = json::RawJson{c.doc};
    auto reply = call(protocol::kMethodRuntimeInspect, protocol::RuntimeInspectParams{"fake", "r1"});
    if (c.want != nullptr) {
      ASSERT_THAT(reply, Succeeds()) << c.doc;
      EXPECT_EQ(reply.result->text, c.want);
      continue;
    }
    ASSERT_TRUE(reply.error) << c.doc;
    EXPECT_FALSE(reply.result) << c.doc;
    EXPECT_EQ(reply.error->code, "internal") << c.doc;
    EXPECT_THAT(reply.error->message, ::testing::StartsWith("inspect: provider returned invalid JSON: json: ")) << c.doc;
  }
}

// --- runtime.create and runtime.remove ---

TEST_F(RuntimeHandlersTest, CreateAnswersTheAssignedId) {
  auto p = addProvider("fake");
  p->created_id = "c-0001";
  runtime::Spec spec{.name = "web", .type = "fake"};
  auto reply = call(protocol::kMethodRuntimeCreate, protocol::RuntimeCreateParams{spec});
  ASSERT_THAT(reply, Succeeds());
  EXPECT_EQ(reply.result->text, R"({"id":"c-0001"})");
  EXPECT_THAT(p->Calls(), ElementsAre("create web"));

  p->create_error = WrapSuffix(runtime::ErrAlreadyExists, "daemon \"web\"");
  EXPECT_THAT(call(protocol::kMethodRuntimeCreate, protocol::RuntimeCreateParams{spec}),
              FailsWith("internal", R"(runtime: already exists: daemon "web")"));
}

TEST_F(RuntimeHandlersTest, CreateValidatesTheSpecBeforeAskingTheRegistry) {
  auto p = addProvider("fake");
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
    EXPECT_THAT(call(protocol::kMethodRuntimeCreate, protocol::RuntimeCreateParams{c.spec}),
                FailsWith(c.code, c.message));
  }
  EXPECT_THAT(p->Calls(), IsEmpty());
}

TEST_F(RuntimeHandlersTest, RemoveGoesStraightToTheProvider) {
  auto p = addProvider("fake");
  p->Add(std::make_shared<FakeRuntime>("r1", "fake"));
  auto reply = call(protocol::kMethodRuntimeRemove, protocol::RuntimeRemoveParams{"fake", "r1", true, true});
  ASSERT_THAT(reply, Succeeds());
  EXPECT_FALSE(reply.result);
  EXPECT_THAT(p->Calls(), ElementsAre("remove r1 force purge"));

  EXPECT_THAT(call(protocol::kMethodRuntimeRemove, protocol::RuntimeRemoveParams{"fake", "r1"}),
              FailsWith("not_found", R"(runtime: not found: runtime "r1")"));
  EXPECT_THAT(call(protocol::kMethodRuntimeRemove, protocol::RuntimeRemoveParams{"nope", "r1"}),
              FailsWith("not_found", R"(runtime: not found: provider "nope")"));
}

// --- runtime.exec ---

// Writes each chunk the way a real output copier does: it stops at the
// first write that does not take everything.
Result<void> writeAll(ByteSink& sink, const std::vector<std::size_t>& chunks, char fill) {
  for (auto n : chunks) {
    auto w = sink.Write(std::string(n, fill));
    if (!w) return Fail(w.error());
    if (*w != n) return Fail(Error("short write"));
  }
  return Ok();
}

class ExecTest : public RuntimeHandlersTest {
 protected:
  void SetUp() override {
    RuntimeHandlersTest::SetUp();
    rt = addProvider("fake")->Add(std::make_shared<FakeFullRuntime>("r1", "fake"));
  }
  protocol::RuntimeExecParams params(std::int64_t timeout = 0) {
    return protocol::RuntimeExecParams{
        .type = "fake", .id = "r1", .cmd = {"sh", "-c", "x"}, .timeout_seconds = timeout};
  }
  std::shared_ptr<FakeFullRuntime> rt;
};

TEST_F(ExecTest, PassesTheCommandAndCapturesBothStreams) {
  rt->on_exec = [](const Context&, const runtime::ExecSpec& spec) -> Result<runtime::ExecResult> {
    EXPECT_EQ(spec.env, (std::vector<std::string>{"A=1"}));
    EXPECT_EQ(spec.working_dir, "/srv");
    EXPECT_EQ(spec.user, "nobody");
    EXPECT_FALSE(spec.tty);
    EXPECT_EQ(spec.stdin_source, nullptr);
    if (!spec.stdout_sink || !spec.stderr_sink) return Fail(Error("no output sinks"));
    (void)spec.stdout_sink->Write("out\n");
    (void)spec.stderr_sink->Write("err\n");
    return runtime::ExecResult{.exit_code = 42};
  };
  auto p = params();
  p.env = {"A=1"};
  p.working_dir = "/srv";
  p.user = "nobody";
  auto reply = call(protocol::kMethodRuntimeExec, p);
  ASSERT_THAT(reply, Succeeds());
  EXPECT_EQ(resultOf<protocol::RuntimeExecResult>(reply),
            (protocol::RuntimeExecResult{42, {"out\n"}, {"err\n"}, false}));
  EXPECT_THAT(rt->Calls(), ElementsAre("exec sh -c x"));
}

TEST_F(ExecTest, OutputIsCappedAtOneMiBPerStream) {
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
    rt->on_exec = [&](const Context&, const runtime::ExecSpec& spec) -> Result<runtime::ExecResult> {
      if (auto r = writeAll(*spec.stdout_sink, c.out, 'o'); !r) return Fail(r.error());
      if (auto r = writeAll(*spec.stderr_sink, c.err, 'e'); !r) return Fail(r.error());
      return runtime::ExecResult{.exit_code = 3};
    };
    auto reply = call(protocol::kMethodRuntimeExec, params());
    ASSERT_THAT(reply, Succeeds()) << c.name;
    auto result = resultOf<protocol::RuntimeExecResult>(reply);
    EXPECT_EQ(result.exit_code, 3) << c.name;
    EXPECT_EQ(result.stdout_data.data, std::string(c.want_out, 'o')) << c.name;
    EXPECT_EQ(result.stderr_data.data, std::string(c.want_err, 'e')) << c.name;
    EXPECT_EQ(result.truncated, c.truncated) << c.name;
  }
}

TEST_F(ExecTest, FailureDiscardsOutput) {
  rt->on_exec = [](const Context&, const runtime::ExecSpec& spec) -> Result<runtime::ExecResult> {
    (void)spec.stdout_sink->Write("partial");
    return Fail(Wrap("docker: exec create", WrapSuffix(runtime::ErrNotFound, "container r1")));
  };
  EXPECT_THAT(call(protocol::kMethodRuntimeExec, params()),
              FailsWith("not_found", "docker: exec create: runtime: not found: container r1"));
}

TEST_F(ExecTest, TimeoutSecondsBoundsTheCommand) {
  // Runs until the context ends, as a command that hangs would.
  rt->on_exec = [](const Context& ctx, const runtime::ExecSpec&) -> Result<runtime::ExecResult> {
    while (ctx.SleepFor(std::chrono::seconds(30))) {
    }
    return Fail(Wrap("exec", *ctx.Err()));
  };
  auto start = Clock::now();
  EXPECT_THAT(call(protocol::kMethodRuntimeExec, params(1)), FailsWith("timeout", "exec: context deadline exceeded"));
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ExecTest, DeadlineOnlyForPositiveTimeouts) {
  rt->on_exec = [](const Context& ctx, const runtime::ExecSpec&) -> Result<runtime::ExecResult> {
    if (ctx.Done()) return Fail(*ctx.Err());
    return runtime::ExecResult{};
  };
  for (std::int64_t timeout : {std::int64_t{0}, std::int64_t{-5}}) {
    ASSERT_THAT(call(protocol::kMethodRuntimeExec, params(timeout)), Succeeds()) << timeout;
    EXPECT_FALSE(rt->ExecHadDeadline()) << timeout;
  }

  ASSERT_THAT(call(protocol::kMethodRuntimeExec, params(90)), Succeeds());
  ASSERT_TRUE(rt->LastExecTimeout());
  EXPECT_GT(*rt->LastExecTimeout(), std::chrono::seconds(85));
  EXPECT_LE(*rt->LastExecTimeout(), std::chrono::seconds(90));

  // A timeout too large for the clock is a very long one, not one that has
  // already passed.
  ASSERT_THAT(call(protocol::kMethodRuntimeExec, params(std::numeric_limits<std::int64_t>::max())), Succeeds());
  ASSERT_TRUE(rt->LastExecTimeout());
  EXPECT_GT(*rt->LastExecTimeout(), std::chrono::hours(24 * 365));
}

// --- runtime.logs ---

// Collects the frames a stream sends; with fail_after set, refuses every
// frame after that many, as the send queue does once a stream has ended.
class RecordingSink : public FrameSink {
 public:
  Result<void> Enqueue(const Context&, protocol::Envelope env) override {
    std::lock_guard lock(mu_);
    if (fail_after && frames_.size() >= *fail_after) return Fail(ErrCanceled);
    frames_.push_back(std::move(env));
    return Ok();
  }
  std::vector<protocol::Envelope> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::optional<std::size_t> fail_after;

 private:
  mutable std::mutex mu_;
  std::vector<protocol::Envelope> frames_;
};

class LogsTest : public RuntimeHandlersTest {
 protected:
  void SetUp() override {
    RuntimeHandlersTest::SetUp();
    provider = addProvider("fake");
    rt = provider->Add(std::make_shared<FakeFullRuntime>("r1", "fake"));
    rt->log_entries = {
        {Time::FromUnix(1700000000, 123000000), runtime::kLogSourceStdout, {"first"}},
        {Time{}, runtime::LogSource{}, {""}},
        {Time::FromUnix(1700000001, 0), runtime::kLogSourceStderr, {"third line"}},
    };
    std::tie(streamCtx, cancelStream) = WithCancel(ctx);
    stream = std::make_unique<AgentStream>("s1", sink, streamCtx, cancelStream);
  }

  template <class P>
  std::optional<protocol::Error> open(const P& params) {
    auto raw = json::EncodeRaw(params);
    EXPECT_TRUE(raw);
    return rpc.streams.at("runtime.logs")(streamCtx, *raw, *stream);
  }

  std::vector<protocol::LogLine> sentLines() const {
    std::vector<protocol::LogLine> out;
    for (const auto& f : sink->Frames()) {
      EXPECT_EQ(f.type, protocol::kTypeStream);
      EXPECT_EQ(f.id, "s1");
      EXPECT_EQ(f.op, protocol::kOpData);
      auto line = json::Decode<protocol::LogLine>(f.data.data);
      EXPECT_TRUE(line) << f.data.data;
      if (line) out.push_back(*line);
    }
    return out;
  }

  static std::vector<protocol::LogLine> linesOf(const std::vector<runtime::LogEntry>& entries) {
    std::vector<protocol::LogLine> out;
    for (const auto& e : entries) out.push_back({e.timestamp, e.source.str(), e.line.data});
    return out;
  }

  std::shared_ptr<FakeProvider> provider;
  std::shared_ptr<FakeFullRuntime> rt;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Context streamCtx = Context::Background();
  CancelFunc cancelStream;
  std::unique_ptr<AgentStream> stream;
};

TEST_F(LogsTest, FinishedLogSendsEveryLineThenClosesCleanly) {
  auto err = open(protocol::RuntimeLogsParams{"fake", "r1", false, 0, true});
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(sentLines(), linesOf(rt->log_entries));
  // Options pass unchanged: a tail of 0 is the provider's to interpret.
  EXPECT_EQ(rt->LastLogOptions(), (runtime::LogOptions{.follow = false, .tail = 0, .timestamps = true}));
  EXPECT_THAT(rt->Calls(), ElementsAre("logs", "close logs"));

  // The empty source is left out; the zero timestamp is still written.
  auto frames = sink->Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].data.data, R"({"timestamp":"0001-01-01T00:00:00Z","line":""})");
}

TEST_F(LogsTest, ReadErrorEndsTheStreamWithItsCode) {
  rt->log_error = Wrap("journalctl", Error("broken pipe"));
  auto err = open(protocol::RuntimeLogsParams{"fake", "r1", true, 10});
  EXPECT_EQ(err, (protocol::Error{"internal", "journalctl: broken pipe"}));
  EXPECT_EQ(sentLines().size(), 3u);
  EXPECT_EQ(rt->LastLogOptions(), (runtime::LogOptions{.follow = true, .tail = 10}));
  EXPECT_EQ(rt->Calls().back(), "close logs");
}

TEST_F(LogsTest, FailuresBeforeTheFirstLine) {
  provider->Add(std::make_shared<FakeRuntime>("r2", "fake"));
  EXPECT_EQ(open(protocol::RuntimeLogsParams{"fake", "r2"}),
            (protocol::Error{"not_supported", "runtime: operation not supported: logs on fake"}));
  EXPECT_EQ(open(protocol::RuntimeLogsParams{"fake", "ghost"}),
            (protocol::Error{"not_found", R"(runtime: not found: runtime "ghost")"}));
  EXPECT_EQ(open(protocol::RuntimeLogsParams{"nope", "r1"}),
            (protocol::Error{"not_found", R"(runtime: not found: provider "nope")"}));

  rt->logs_open_error = WrapSuffix(runtime::ErrUnavailable, "no journal");
  EXPECT_EQ(open(protocol::RuntimeLogsParams{"fake", "r1"}),
            (protocol::Error{"unavailable", "runtime: provider unavailable: no journal"}));

  auto bad = json::Compact("[1]");
  ASSERT_TRUE(bad);
  auto err = rpc.streams.at("runtime.logs")(streamCtx, *bad, *stream);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "invalid");
  EXPECT_THAT(err->message, ::testing::StartsWith("protocol: decode payload: "));
  EXPECT_THAT(sink->Frames(), IsEmpty());
}

TEST_F(LogsTest, FollowEndsCleanlyWhenTheStreamIsClosed) {
  rt->log_blocks = true;
  auto done = std::async(std::launch::async, [&] { return open(protocol::RuntimeLogsParams{"fake", "r1", true}); });
  // All backlog lines are out before the handler waits for more.
  for (int i = 0; i < 500 && sink->Frames().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(sink->Frames().size(), 3u);
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  cancelStream();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get(), std::nullopt);
  EXPECT_EQ(rt->Calls().back(), "close logs");
}

TEST_F(LogsTest, StopsWhenSendingFails) {
  // A follow that would wait for more lines forever: only giving up on the
  // failed send ends the handler.
  rt->log_blocks = true;
  sink->fail_after = 1;
  auto done = std::async(std::launch::async, [&] { return open(protocol::RuntimeLogsParams{"fake", "r1", true}); });
  bool stopped = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!stopped) cancelStream();
  ASSERT_TRUE(stopped) << "handler kept reading after the stream ended";
  EXPECT_EQ(done.get(), std::nullopt);
  EXPECT_EQ(sink->Frames().size(), 1u);
  EXPECT_THAT(rt->Calls(), ElementsAre("logs", "close logs"));
}

}  // namespace
}  // namespace halvo::agent
