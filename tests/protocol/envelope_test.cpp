#include "protocol/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "protocol/runtime_records.h"
#include "protocol/session_records.h"
#include "support/matchers.h"

namespace halvo::protocol {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct EncodeCase {
  const char* name;
  Envelope env;
  const char* want;
};

Envelope MakeEnvelope(MessageType type, std::string id, auto&& fill) {
  Envelope env;
  env.type = std::move(type);
  env.id = std::move(id);
  fill(env);
  return env;
}

TEST(EncodeEnvelope, WritesOnlyWhatIsSetInKeyOrder) {
  const EncodeCase cases[] = {
      {"response without result or error", MakeEnvelope(kTypeResp, "7", [](Envelope&) {}),
       R"({"v":1,"type":"resp","id":"7"})"},
      {"data frame",
       MakeEnvelope(kTypeStream, "s1",
                    [](Envelope& e) {
                      e.op = kOpData;
                      e.data.data = "abc";
                    }),
       R"({"v":1,"type":"stream","id":"s1","op":"data","data":"YWJj"})"},
      {"empty data frame", MakeEnvelope(kTypeStream, "s1", [](Envelope& e) { e.op = kOpData; }),
       R"({"v":1,"type":"stream","id":"s1","op":"data"})"},
      {"close with error",
       MakeEnvelope(kTypeStream, "s1",
                    [](Envelope& e) {
                      e.op = kOpClose;
                      e.error = Error{"internal", "boom <1>"};
                    }),
       R"({"v":1,"type":"stream","id":"s1","op":"close","error":{"code":"internal","message":"boom \u003c1\u003e"}})"},
      {"empty error is still an error", MakeEnvelope(kTypeResp, "1", [](Envelope& e) { e.error = Error{}; }),
       R"({"v":1,"type":"resp","id":"1","error":{"code":"","message":""}})"},
      {"every field",
       MakeEnvelope(kTypeReq, "r1",
                    [](Envelope& e) {
                      e.method = "fs.list";
                      e.op = kOpOpen;
                      e.payload.text = R"({"path":"/srv"})";
                      e.data.data = std::string("\0\xff", 2);
                      e.error = Error{"invalid", "bad"};
                      e.roots = {FileRoot{.ref = "", .label = "", .path = "/srv", .protect = {}},
                                 FileRoot{.ref = "c1", .label = "Data", .path = "/data", .protect = {"keep"}}};
                    }),
       R"({"v":1,"type":"req","id":"r1","method":"fs.list","op":"open","payload":{"path":"/srv"},)"
       R"("data":"AP8=","error":{"code":"invalid","message":"bad"},)"
       R"("roots":[{"path":"/srv"},{"ref":"c1","label":"Data","path":"/data","protect":["keep"]}]})"},
      {"type and v always written", Envelope{}, R"({"v":1,"type":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeEnvelope(c.env), c.want) << c.name;
  }
}

TEST(Marshal, EncodesThePayloadCompactly) {
  Welcome w{.server_id = "cp-1", .heartbeat_seconds = 15};
  auto env = Marshal(kTypeWelcome, "", w);
  ASSERT_THAT(env, IsOk());
  EXPECT_EQ(env->v, 1);
  EXPECT_EQ(env->type, kTypeWelcome);
  EXPECT_EQ(env->payload.text, R"({"serverId":"cp-1","heartbeatSeconds":15})");
  EXPECT_EQ(EncodeEnvelope(*env), R"({"v":1,"type":"welcome","payload":{"serverId":"cp-1","heartbeatSeconds":15}})");
}

TEST(Marshal, WithoutPayloadHasNone) {
  auto env = Marshal(kTypeResp, "9");
  ASSERT_THAT(env, IsOk());
  EXPECT_EQ(EncodeEnvelope(*env), R"({"v":1,"type":"resp","id":"9"})");
}

TEST(Marshal, FailsForAnUnencodablePayload) {
  HostMetrics m;
  m.cpu_percent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THAT(Marshal(kTypeHeartbeat, "", m), IsError(StartsWith("protocol: marshal payload: json: ")));
}

TEST(DecodeEnvelope, ReadsWhatTheControlPlaneSends) {
  struct Case {
    const char* name;
    const char* text;
    Envelope want;
  };
  const Case cases[] = {
      {"request without payload", R"({"type":"req","id":"1","method":"runtime.list"})",
       MakeEnvelope(kTypeReq, "1",
                    [](Envelope& e) {
                      e.v = 0;
                      e.method = "runtime.list";
                    })},
      {"null payload is no payload", R"({"v":1,"type":"req","id":"1","method":"ping","payload":null})",
       MakeEnvelope(kTypeReq, "1", [](Envelope& e) { e.method = "ping"; })},
      {"version is not examined", R"({"v":7,"type":"req","id":"1","method":"ping"})",
       MakeEnvelope(kTypeReq, "1",
                    [](Envelope& e) {
                      e.v = 7;
                      e.method = "ping";
                    })},
      {"keys match ignoring case", R"({"V":1,"Type":"req","ID":"1","Method":"ping","PAYLOAD":{"a":1}})",
       MakeEnvelope(kTypeReq, "1",
                    [](Envelope& e) {
                      e.method = "ping";
                      e.payload.text = R"({"a":1})";
                    })},
      {"payload is compacted", "{\"v\":1,\"type\":\"req\",\"payload\": { \"path\" : \"/a<b\",\n \"n\": [1, 2] }}",
       MakeEnvelope(kTypeReq, "", [](Envelope& e) { e.payload.text = R"({"path":"/a<b","n":[1,2]})"; })},
      {"payload key written with an escape", R"({"type":"req","pay\u006coad":[1]})",
       MakeEnvelope(kTypeReq, "",
                    [](Envelope& e) {
                      e.v = 0;
                      e.payload.text = "[1]";
                    })},
      {"repeated payload: the last counts", R"({"type":"req","payload":[1],"id":"x","Payload":[2]})",
       MakeEnvelope(kTypeReq, "x",
                    [](Envelope& e) {
                      e.v = 0;
                      e.payload.text = "[2]";
                    })},
      {"data frame", R"({"type":"stream","id":"s","op":"data","data":"YWJj","extra":{"x":[1]}})",
       MakeEnvelope(kTypeStream, "s",
                    [](Envelope& e) {
                      e.v = 0;
                      e.op = kOpData;
                      e.data.data = "abc";
                    })},
      // Data read straight from the text or through the record decoder
      // (escaped, repeated, beside a payload) comes out the same.
      {"data written with an escape", R"({"type":"stream","id":"s","op":"data","data":"YW\u004aj"})",
       MakeEnvelope(kTypeStream, "s",
                    [](Envelope& e) {
                      e.v = 0;
                      e.op = kOpData;
                      e.data.data = "abc";
                    })},
      {"data key repeated: the last counts", R"({"type":"stream","data":"eHl6","DATA":"YWJj"})",
       MakeEnvelope(kTypeStream, "",
                    [](Envelope& e) {
                      e.v = 0;
                      e.data.data = "abc";
                    })},
      {"data beside a payload", R"({"type":"stream","data":"YWJj","payload":{"n":1.0},"Op":"data"})",
       MakeEnvelope(kTypeStream, "",
                    [](Envelope& e) {
                      e.v = 0;
                      e.op = kOpData;
                      e.data.data = "abc";
                      e.payload.text = R"({"n":1.0})";
                    })},
      {"null fields stay empty", R"({"v":1,"type":"stream","id":null,"data":null,"error":null,"roots":null})",
       MakeEnvelope(kTypeStream, "", [](Envelope&) {})},
      {"close with error and roots",
       R"({"v":1,"type":"stream","id":"s","op":"close","error":{"code":"timeout","message":"late"},)"
       R"("roots":[{"ref":"r","path":"/x","protect":["a"]}]})",
       MakeEnvelope(kTypeStream, "s",
                    [](Envelope& e) {
                      e.op = kOpClose;
                      e.error = Error{"timeout", "late"};
                      e.roots = {FileRoot{.ref = "r", .label = "", .path = "/x", .protect = {"a"}}};
                    })},
  };
  for (const auto& c : cases) {
    auto env = DecodeEnvelope(c.text);
    ASSERT_THAT(env, IsOk()) << c.name;
    EXPECT_EQ(*env, c.want) << c.name << ": got " << EncodeEnvelope(*env);
  }
}

// What the control plane sends is what a handler (or a plugin it is
// passed to) gets, and what goes back out when it is passed on: numbers and
// strings are never re-formatted on the way through.
TEST(DecodeEnvelope, PayloadTextSurvivesTheRoundTrip) {
  const struct {
    const char* payload;
    const char* want;
  } cases[] = {
      {R"({"n":1.0})", R"({"n":1.0})"},
      {R"({"n":12345678901234567890123})", R"({"n":12345678901234567890123})"},
      {R"({"n":1e400,"m":-2.50E-3})", R"({"n":1e400,"m":-2.50E-3})"},
      {R"({"s":"caf\u00e9 \/ <b>"})", R"({"s":"caf\u00e9 \/ <b>"})"},
      {"{ \"a\" : [ 1 ,\n 2 ] , \"s\" : \" x  y \" }", R"({"a":[1,2],"s":" x  y "})"},
      {R"("just a string")", R"("just a string")"},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string(R"({"v":1,"type":"req","id":"r1","method":"plugin.call","payload":)") + c.payload + "}";
    auto env = DecodeEnvelope(text);
    ASSERT_THAT(env, IsOk()) << c.payload;
    EXPECT_EQ(env->payload.text, c.want);
    EXPECT_EQ(env->method, "plugin.call");
    const std::string again = EncodeEnvelope(*env);
    EXPECT_EQ(again, std::string(R"({"v":1,"type":"req","id":"r1","method":"plugin.call","payload":)") + c.want + "}");
    auto back = DecodeEnvelope(again);
    ASSERT_THAT(back, IsOk()) << again;
    EXPECT_EQ(*back, *env);
  }
}

TEST(DecodeEnvelope, OutOfRangeNumberIsAParamsErrorNotAMalformedFrame) {
  auto env = DecodeEnvelope(R"({"type":"req","id":"r1","method":"runtime.exec","payload":{"timeoutSeconds":1e400}})");
  ASSERT_THAT(env, IsOk());
  EXPECT_THAT(Decode<RuntimeExecParams>(env->payload),
              IsError(AllOf(StartsWith("protocol: decode payload: json: "), HasSubstr("timeoutSeconds"))));
  HostMetrics metrics;
  EXPECT_THAT(DecodeInto(json::RawJson{R"({"cpuPercent":1e400})"}, metrics),
              IsError(HasSubstr(R"(field "cpuPercent": number out of range)")));
}

// Plainly written envelopes are read without a parsed document; whatever
// way a text takes, the outcome must be the record decoder's.
TEST(DecodeEnvelope, EveryTextDecodesAsTheRecordDecoderReadsIt) {
  const std::string cases[] = {
      R"({"v":1,"type":"req","id":"p1","method":"ping"})",
      R"({"type":"stream","id":"s","op":"data","data":"YWJj"})",
      R"({"v":0,"type":"resp","id":""})",
      R"({"v":123456789012345678,"type":"req"})",
      R"({"v":1234567890123456789,"type":"req"})",
      R"({"v":-1,"type":"req"})",
      R"({"v":1.0,"type":"req"})",
      R"({"v":1e0,"type":"req"})",
      R"({"id":"a","Id":"b","type":"req"})",
      R"({"method":"x","METHOD":"y"})",
      R"({"\u0076":3,"type":"req","id":"\u0031"})",
      R"({"type":"req","id":"a\"b"})",
      R"({"type":"stream","op":"data","data":"YW*j"})",
      R"({"type":"stream","op":"data","data":""})",
      R"({"type":"stream","op":"data","data":"YWJj","DaTa":"eHl6"})",
      R"({"type":"req","id":null,"method":"ping"})",
      R"({"type":"req","id":7})",
      R"({"type":"req","unknown":1e400,"id":"1"})",
      R"({"type":"resp","id":"1","error":{"code":"x","message":"y"}})",
      "{\"type\":\"req\",\"id\":\"\xff\xfe\"}",
      "{\"type\":\"req\",\"id\":\"\xc3\xa9t\xc3\xa9\"}",
  };
  for (const auto& text : cases) {
    Envelope want;
    want.v = 0;
    auto usual = json::DecodeInto(text, want);
    auto got = DecodeEnvelope(text);
    ASSERT_EQ(got.has_value(), usual.has_value()) << text;
    if (got) {
      EXPECT_EQ(*got, want) << text;
    } else {
      EXPECT_EQ(got.error().Message(), usual.error().Message()) << text;
    }
  }
}

TEST(DecodeEnvelope, RejectsMalformedFrames) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // part of the message
  };
  const Case cases[] = {
      {"not json", "hello", "json: "},
      {"empty message", "", "json: "},
      {"trailing garbage", R"({"type":"req"} x)", "json: "},
      {"array", R"([{"type":"req"}])", "not a JSON object"},
      {"null", "null", "not a JSON object"},
      {"invalid base64", R"({"type":"stream","id":"s","op":"data","data":"YWJ"})", "base64"},
      {"base64 with a bad character", R"({"type":"stream","op":"data","data":"YW*j"})", "base64"},
      {"data not a string", R"({"type":"stream","op":"data","data":[1,2]})", "data"},
      // The same failure is named however the data is read.
      {"bad base64 and a bad field", R"({"type":"stream","roots":5,"op":"data","data":"YW*j"})", "roots"},
      {"a bad field after good data", R"({"type":"stream","op":"data","data":"YWJj","roots":5})", "roots"},
      {"a bad field before bad data", R"({"type":"stream","id":7,"data":"YW*j"})", "id"},
      {"id of the wrong type", R"({"type":"req","id":5})", "id"},
      {"version of the wrong type", R"({"v":"1","type":"req"})", "v"},
      {"error not an object", R"({"type":"resp","id":"1","error":"boom"})", "error"},
      {"payload not json", R"({"type":"req","id":"1","payload":{"a":01}})", "json: "},
      {"payload cut short", R"({"type":"req","id":"1","payload":{"a":[1})", "json: "},
      {"id of the wrong type beside a payload", R"({"type":"req","id":5,"payload":{}})", "id"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(DecodeEnvelope(c.text), IsError(HasSubstr(c.want))) << c.name;
  }
}

TEST(DecodeEnvelope, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  // What an encoder working in UTF-16 writes for a name that is not valid
  // Unicode: the frame is accepted, in the envelope and in the payload.
  auto env = DecodeEnvelope(R"({"type":"req","id":"a\ud800","method":"runtime.get","payload":{"id":"x\udc80"}})");
  ASSERT_THAT(env, IsOk());
  EXPECT_EQ(env->id, "a\xEF\xBF\xBD");
  auto params = Decode<RuntimeGetParams>(env->payload);
  ASSERT_THAT(params, IsOk());
  EXPECT_EQ(params->id, "x\xEF\xBF\xBD");
}

TEST(DecodeEnvelope, RoundTripsEveryByteValue) {
  Envelope env = MakeEnvelope(kTypeStream, "s", [](Envelope& e) { e.op = kOpData; });
  for (int i = 0; i < 1000; ++i) env.data.data.push_back(static_cast<char>(i * 7 % 256));
  auto back = DecodeEnvelope(EncodeEnvelope(env));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, env);
}

TEST(Decode, EmptyOrNullPayloadIsTheZeroRecord) {
  for (const char* text : {"", "null"}) {
    auto p = Decode<RuntimeExecParams>(json::RawJson{text});
    ASSERT_THAT(p, IsOk()) << text;
    EXPECT_EQ(*p, RuntimeExecParams{}) << text;
  }
}

TEST(Decode, WrongTypeFailsWithThePayloadPrefix) {
  EXPECT_THAT(Decode<RuntimeListParams>(json::RawJson{R"({"type":5})"}),
              IsError(AllOf(StartsWith("protocol: decode payload: json: "), HasSubstr("type"))));
}

TEST(DecodeInto, KeepsWhatWasFilledInBeforeAFailure) {
  RuntimeGetParams p;
  EXPECT_THAT(DecodeInto(json::RawJson{R"({"type":"docker","id":7})"}, p), IsError(HasSubstr("id")));
  EXPECT_EQ(p.type, "docker");
  EXPECT_EQ(p.id, "");
}

TEST(Error, TextIsCodeThenMessage) {
  EXPECT_EQ((Error{std::string(kCodeNotFound), "runtime: not found"}).Text(), "not_found: runtime: not found");
}

}  // namespace
}  // namespace halvo::protocol
