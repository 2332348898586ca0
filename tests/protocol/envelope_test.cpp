#include "protocol/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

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
      {"data frame", R"({"type":"stream","id":"s","op":"data","data":"YWJj","extra":{"x":[1]}})",
       MakeEnvelope(kTypeStream, "s",
                    [](Envelope& e) {
                      e.v = 0;
                      e.op = kOpData;
                      e.data.data = "abc";
                    })},
      // Data read straight from the text or through the record decoder
      // (escaped, beside a payload) comes out the same.
      {"data written with an escape", R"({"type":"stream","id":"s","op":"data","data":"YW\u004aj"})",
       MakeEnvelope(kTypeStream, "s",
                    [](Envelope& e) {
                      e.v = 0;
                      e.op = kOpData;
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
      R"({"\u0076":3,"type":"req","id":"\u0031"})",
      R"({"type":"req","id":"a\"b"})",
      R"({"type":"stream","op":"data","data":"YW*j"})",
      R"({"type":"stream","op":"data","data":""})",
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

// The same envelope written plainly (read straight from its text) and with
// an escape in its method (read through the record decoder).
std::vector<std::string> BothWays(const std::string& text) {
  std::string escaped = text;
  escaped.replace(escaped.find(R"("ping")"), 6, R"("p\u0069ng")");
  return {text, escaped};
}

// One of the envelope's own keys given twice, in any letter case, makes
// the message malformed, whichever way it is read: no field of the first
// one escapes the type check, and no reader can take another value than
// the next.
TEST(DecodeEnvelope, ARepeatedKeyIsMalformedWhicheverWayItIsRead) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"req","method":"ping","id":5,"id":"b"})", R"(json: repeated key "id")"},
      {R"({"type":"req","method":"ping","id":"a","ID":"b"})", R"(json: repeated key "ID")"},
      {R"({"type":"req","method":"ping","v":1,"V":1})", R"(json: repeated key "V")"},
      {R"({"type":"req","method":"ping","payload":[1],"Payload":[2]})", R"(json: repeated key "Payload")"},
      {R"({"type":"stream","method":"ping","data":"eHl6","DATA":"YWJj"})", R"(json: repeated key "DATA")"},
      {R"({"type":"stream","method":"ping","op":"data","op":"close"})", R"(json: repeated key "op")"},
      {R"({"type":"req","method":"ping","Method":"ping"})", R"(json: repeated key "Method")"},
      {R"({"type":"resp","method":"ping","error":null,"error":null})", R"(json: repeated key "error")"},
      {R"({"type":"req","method":"ping","roots":[],"typ\u0065":"req"})", R"(json: repeated key "type")"},
  };
  for (const auto& [text, want] : cases) {
    for (const auto& way : BothWays(text)) EXPECT_THAT(DecodeEnvelope(way), IsError(::testing::Eq(want))) << way;
  }
  // Keys of no field may repeat: they are ignored.
  for (const auto& way : BothWays(R"({"type":"req","id":"a","method":"ping","x":1,"x":[2]})")) {
    auto env = DecodeEnvelope(way);
    ASSERT_THAT(env, IsOk()) << way;
    EXPECT_EQ(env->id, "a");
  }
}

// An unknown key is ignored whatever it holds, also a number the parser
// cannot hold (its exponent beyond an int's range); a field that holds one
// is out of range, as for 1e400.
TEST(DecodeEnvelope, AnUnknownKeyHoldingAHugeExponentIsIgnored) {
  for (const std::string x : {"1e9999999999", "-1E+99999999999", "1e-9999999999", "2.5e00000000000000001",
                              R"([1e99999999999,{"y":2e-99999999999}])"}) {
    for (const auto& way : BothWays(R"({"type":"req","id":"r1","method":"ping","x":)" + x + "}")) {
      auto env = DecodeEnvelope(way);
      ASSERT_THAT(env, IsOk()) << way;
      EXPECT_EQ(env->id, "r1");
      EXPECT_EQ(env->method, "ping");
    }
  }
  auto env = DecodeEnvelope(R"({"type":"req","id":"r1","method":"runtime.exec",)"
                            R"("payload":{"x":1e9999999999,"timeoutSeconds":5}})");
  ASSERT_THAT(env, IsOk());
  auto params = Decode<RuntimeExecParams>(env->payload);
  ASSERT_THAT(params, IsOk());
  EXPECT_EQ(params->timeout_seconds, 5);
  for (const auto& way : BothWays(R"({"v":1e9999999999,"type":"req","method":"ping"})")) {
    EXPECT_THAT(DecodeEnvelope(way), IsError(HasSubstr(R"("v")"))) << way;
  }
}

// A request or stream open whose id is not UTF-8 is refused by an answer
// that names it quoted, with no id of its own; other envelopes, and valid
// ids, are not refused.
TEST(RefusalOfInvalidID, NamesTheIdWithoutEchoingItsBytes) {
  auto req = DecodeEnvelope(
      "{\"type\":\"req\",\"id\":\"\xff"
      "1\",\"method\":\"ping\"}");
  ASSERT_THAT(req, IsOk());
  auto refusal = RefusalOfInvalidID(*req);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(EncodeEnvelope(*refusal),
            R"({"v":1,"type":"resp","error":{"code":"invalid","message":"request id \"\\xff1\" is not valid UTF-8"}})");

  auto open = DecodeEnvelope("{\"type\":\"stream\",\"op\":\"open\",\"id\":\"s\xc3\",\"method\":\"runtime.logs\"}");
  ASSERT_THAT(open, IsOk());
  refusal = RefusalOfInvalidID(*open);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(EncodeEnvelope(*refusal), R"({"v":1,"type":"stream","op":"close","error":{"code":"invalid",)"
                                      R"("message":"stream id \"s\\xc3\" is not valid UTF-8"}})");

  for (const char* text :
       {"{\"type\":\"stream\",\"op\":\"data\",\"id\":\"s\xc3\"}",
        "{\"type\":\"req\",\"id\":\"\xc3\xa9t\xc3\xa9\",\"method\":\"ping\"}", R"({"type":"req","method":"ping"})"}) {
    auto env = DecodeEnvelope(text);
    ASSERT_THAT(env, IsOk()) << text;
    EXPECT_FALSE(RefusalOfInvalidID(*env)) << text;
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
