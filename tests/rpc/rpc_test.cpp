#include "rpc/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "protocol/runtime_records.h"
#include "runtime/errors.h"

namespace halvo::rpc {
namespace {

using ::testing::StartsWith;

TEST(PerrTest, CodeFollowsTheWrappedErrorAndMessageIsTheFullText) {
  const struct {
    Error err;
    std::string code;
  } cases[] = {
      {Wrap("docker: get", WrapSuffix(runtime::ErrNotFound, "container abc")), "not_found"},
      {runtime::ErrNotSupported, "not_supported"},
      {Wrap("a", Wrap("b", runtime::ErrUnavailable)), "unavailable"},
      {WrapSuffix(runtime::ErrInvalidSpec, "image is required"), "invalid"},
      {Wrap("daemon: start web", runtime::ErrInvalidTransition), "invalid"},
      {Wrap("exec", ErrDeadlineExceeded), "timeout"},
      // A cancelled context is the agent giving up, not the caller's limit.
      {Wrap("exec", ErrCanceled), "internal"},
      // Conflicts have no code of their own.
      {Wrap("daemon: create", WrapSuffix(runtime::ErrAlreadyExists, "daemon \"web\"")), "internal"},
      {Error::FromErrno("open /x", ENOENT), "internal"},
      {Error("boom"), "internal"},
  };
  for (const auto& c : cases) {
    auto wire = perr(c.err);
    EXPECT_EQ(wire.code, c.code) << c.err.Message();
    EXPECT_EQ(wire.message, c.err.Message());
  }
}

TEST(DecodeParamsTest, MalformedPayloadIsInvalidWithTheDecodeMessage) {
  for (const char* text : {"[1,2]", R"({"type":5})", R"("runtime")"}) {
    auto payload = json::Compact(text);
    ASSERT_TRUE(payload) << text;
    auto r = decodeParams<protocol::RuntimeGetParams>(*payload);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, "invalid") << text;
    EXPECT_THAT(r.error().message, StartsWith("protocol: decode payload: ")) << text;
  }
}

TEST(DecodeParamsTest, AbsentOrNullPayloadGivesTheZeroRecord) {
  auto null = json::Compact("null");
  ASSERT_TRUE(null);
  for (const json::RawJson& payload : {json::RawJson{}, *null}) {
    auto r = decodeParams<protocol::RuntimeExecParams>(payload);
    ASSERT_TRUE(r) << payload.text << ": " << r.error().message;
    EXPECT_EQ(*r, protocol::RuntimeExecParams{});
  }
}

TEST(DecodeParamsTest, DecodesFields) {
  auto payload = json::Compact(R"({"type":"docker","id":"web","cmd":["ls","-l"],"timeoutSeconds":5,"extra":1})");
  ASSERT_TRUE(payload);
  auto r = decodeParams<protocol::RuntimeExecParams>(*payload);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->type, "docker");
  EXPECT_EQ(r->id, "web");
  EXPECT_EQ(r->cmd, (std::vector<std::string>{"ls", "-l"}));
  EXPECT_EQ(r->timeout_seconds, 5);
}

}  // namespace
}  // namespace halvo::rpc
