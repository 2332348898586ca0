/*
 * Checks the decoding step that turns a raw payload into a parameter record. A payload of the
 * wrong shape gives a wire error with code "invalid", ready to send back, while an absent one
 * counts as a record with no fields set.
 */
#include "rpc/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/runtime_records.h"
#include "support/matchers.h"

namespace halvo::rpc {
namespace {

using ::testing::StartsWith;

TEST(DecodeParamsTest, MalformedPayloadIsInvalidWithTheDecodeMessage) {
  // All three are well-formed JSON, so Compact accepts them and the failure has to come from
  // matching them to the record.
  for (const char* text : {"[1,2]", R"({"type":5})", R"("runtime")"}) {
    auto payload = json::Compact(text);
    ASSERT_THAT(payload, IsOk()) << text;
    auto r = DecodeParams<protocol::RuntimeGetParams>(*payload);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, "invalid") << text;
    EXPECT_THAT(r.error().message, StartsWith("protocol: decode payload: ")) << text;
  }
}

TEST(DecodeParamsTest, AbsentOrNullPayloadGivesTheZeroRecord) {
  auto null = json::Compact("null");
  ASSERT_THAT(null, IsOk());
  // An empty text and a literal null are different payloads that must decode alike.
  for (const json::RawJson& payload : {json::RawJson{}, *null}) {
    auto r = DecodeParams<protocol::RuntimeExecParams>(payload);
    ASSERT_TRUE(r) << payload.text << ": " << r.error().message;
    EXPECT_EQ(*r, protocol::RuntimeExecParams{});
  }
}

TEST(DecodeParamsTest, DecodesFields) {
  // The "extra" key has no field and is ignored, so a newer sender can add keys.
  auto payload = json::Compact(R"({"type":"docker","id":"web","cmd":["ls","-l"],"timeoutSeconds":5,"extra":1})");
  ASSERT_THAT(payload, IsOk());
  auto r = DecodeParams<protocol::RuntimeExecParams>(*payload);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->type, "docker");
  EXPECT_EQ(r->id, "web");
  EXPECT_EQ(r->cmd, (std::vector<std::string>{"ls", "-l"}));
  EXPECT_EQ(r->timeout_seconds, 5);
}

}  // namespace
}  // namespace halvo::rpc
