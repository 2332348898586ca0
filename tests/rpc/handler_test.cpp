/*
 * Drives the adapters that turn typed functions into RPC handlers. Call and Stream decode the raw
 * JSON payload into the parameter type, run the function and translate its outcome: Call into a
 * Reply with a result or an error, Stream into the optional error for the close frame. Errors pass
 * through a rule table that picks the wire code and keeps the full text. The stream test supplies
 * a sink that records frames, so that sent data can be examined.
 */
#include "rpc/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/runtime_records.h"
#include "runtime/errors.h"
#include "support/matchers.h"

namespace halvo::rpc {
namespace {

using ::testing::StartsWith;

// Compacts the text as a real payload would be. EXPECT is used because ASSERT needs a function
// returning void; on failure the caller gets an empty payload instead of a dereferenced error.
json::RawJson Raw(std::string_view text) {
  auto r = json::Compact(text);
  EXPECT_THAT(r, IsOk()) << text;
  return r ? *r : json::RawJson{};
}

const Context kCtx = Context::Background();

// A row expects a result, an error or, for a function returning void successfully, neither.
TEST(CallTest, AnswersWhatTheFunctionReturns) {
  using P = protocol::RuntimeGetParams;
  const struct {
    const char* name;
    HandlerFunc fn;
    std::optional<std::string> result;
    std::optional<protocol::Error> error;
  } cases[] = {
      {"record", Call<P>([](const Context&, const P& p) -> Result<protocol::CreateResult> {
         // With the payload used for all rows this joins to "fake/r1", which proves that both
         // fields were decoded.
         return protocol::CreateResult{p.type + "/" + p.id};
       }),
       R"({"id":"fake/r1"})", std::nullopt},
      {"nothing", Call<P>([](const Context&, const P&) -> Result<void> { return Ok(); }), std::nullopt, std::nullopt},
      {"document as it is",
       Call<P>([](const Context&, const P&) -> Result<json::RawJson> { return json::RawJson{R"({"n":1.0})"}; }),
       R"({"n":1.0})", std::nullopt},
      {"a reply of its own", Call<P>([](const Context&, const P&) -> Result<Reply> {
         // A function may return a finished Reply; its code and message arrive unchanged, with no
         // rule table involved.
         return Reply::Failed(protocol::NewError("invalid", "mode must be octal"));
       }),
       std::nullopt, protocol::NewError("invalid", "mode must be octal")},
      {"error through perr", Call<P>([](const Context&, const P& p) -> Result<void> {
         // WrapSuffix puts the id after the sentinel's text, giving "runtime: not found: r1", and
         // the sentinel is still recognised for the code.
         return Fail(WrapSuffix(runtime::kErrNotFound, p.id));
       }),
       std::nullopt, protocol::NewError("not_found", "runtime: not found: r1")},
      {"error through the module's rules",
       Call<P>([](const Context&,
                  const P&) -> Result<void> { return Fail(Wrap("fs.stat", Error::FromErrno("stat /x", ENOENT))); },
               FileRules()),
       std::nullopt, protocol::NewError("not_found", "fs.stat: stat /x: No such file or directory")},
      {"unencodable result", Call<P>([](const Context&, const P&) -> Result<runtime::Metrics> {
         runtime::Metrics m;
         // JSON has no infinity, so encoding fails after the function has succeeded. The caller
         // then gets a fixed "internal" message and no partial result.
         m.cpu.usage_percent = std::numeric_limits<double>::infinity();
         return m;
       }),
       std::nullopt, protocol::NewError("internal", "marshal result failed")},
  };
  for (const auto& c : cases) {
    Reply reply = c.fn(kCtx, Raw(R"({"type":"fake","id":"r1"})"));
    // Comparing optionals keeps an absent result distinct from one with empty text.
    EXPECT_EQ(reply.result ? std::optional(reply.result->text) : std::nullopt, c.result) << c.name;
    EXPECT_EQ(reply.error, c.error) << c.name;
  }
}

TEST(CallTest, UndecodableParamsNeverReachTheFunction) {
  // Counts the runs, since the reply alone can't show whether the function was entered.
  int calls = 0;
  HandlerFunc fn = Call<protocol::RuntimeGetParams>([&](const Context&, const protocol::RuntimeGetParams&) {
    ++calls;
    return Result<void>();
  });
  // The id is a number where a string is required, so decoding stops the call.
  Reply reply = fn(kCtx, Raw(R"({"id":7})"));
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->code, "invalid");
  EXPECT_THAT(reply.error->message, StartsWith("protocol: decode payload: json: "));
  EXPECT_EQ(calls, 0);

  // An absent payload is the zero record.
  EXPECT_FALSE(fn(kCtx, json::RawJson{}).error);
  EXPECT_EQ(calls, 1);
}

// "[1]" would not decode into a record, so success here shows that the payload is not decoded at
// all.
TEST(CallTest, NoParamsIgnoresThePayload) {
  HandlerFunc fn = Call<NoParams>([](const Context&, NoParams) { return Result<void>(); });
  for (const char* text : {"", "[1]", R"({"x":1})"}) {
    EXPECT_FALSE(fn(kCtx, json::RawJson{text}).error) << text;
  }
}

// Keeps the frames it is given, in order and under a lock, and accepts each one, so a Send in
// these tests can't fail at the sink.
class NullSink : public FrameSink {
 public:
  Result<void> Enqueue(const Context&, protocol::Envelope env) override {
    std::lock_guard lock(mu);
    frames.push_back(std::move(env));
    return Ok();
  }
  std::mutex mu;
  std::vector<protocol::Envelope> frames;
};

TEST(StreamTest, ResultBecomesTheCloseFrameError) {
  using P = protocol::RuntimeLogsParams;
  // Shared ownership lets the test read the frames while the stream also holds the sink.
  auto sink = std::make_shared<NullSink>();
  auto [ctx, cancel] = WithCancel(kCtx);
  AgentStream stream("s1", sink, ctx, cancel);

  StreamHandlerFunc clean =
      Stream<P>([](const Context&, const P& p, AgentStream& s) -> Result<void> { return s.Send(p.id); });
  EXPECT_EQ(clean(ctx, Raw(R"({"type":"fake","id":"r1"})"), stream), std::nullopt);
  // One Send makes one frame. The clean end adds none: it shows only as the empty return value
  // above. The check must stop the test before the first element is read.
  ASSERT_EQ(sink->frames.size(), 1u);
  EXPECT_EQ(sink->frames[0].data.data, "r1");

  StreamHandlerFunc failing = Stream<P>(
      [](const Context&, const P&, AgentStream&) -> Result<void> { return Fail(Wrap("logs", kErrDeadlineExceeded)); });
  EXPECT_EQ(failing(ctx, Raw(R"({"type":"fake"})"), stream),
            protocol::NewError("timeout", "logs: context deadline exceeded"));

  // The code is "invalid" and not "timeout", so the failing function was never entered.
  auto bad = failing(ctx, Raw("[]"), stream);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->code, "invalid");
  EXPECT_THAT(bad->message, StartsWith("protocol: decode payload: "));
  cancel();
}

}  // namespace
}  // namespace halvo::rpc
