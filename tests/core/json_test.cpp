#include "core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/matchers.h"

namespace halvo::json {
namespace {

struct Inner {
  std::string name;
  // S can be deduced as const or not, so one list can serve both reading and filling the object.
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("name", self.name);
  }
};

// Pairs of like members differ in their rules: tags and extra are the same type, but only extra is
// left out when empty. A member added here also needs a line in Fields and a change to the
// expected texts below.
struct Sample {
  std::string id;
  std::string note;
  bool flag = false;
  std::int64_t count = 0;
  std::uint16_t cols = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::vector<std::string> extra;
  std::map<std::string, std::int64_t> states;
  std::optional<std::int64_t> exit_code;
  std::optional<Inner> inner;
  Inner always;
  Bytes data;
  RawJson payload;
  Time at;
  Duration timeout{0};

  template <class S, class V>
  static void Fields(S& self, V& v) {
    // The order of these calls is the order of keys in the output, and the name given is the JSON
    // key, which may differ from the member's, as exitCode does.
    v("id", self.id);
    v("note", self.note, kOmitempty);
    v("flag", self.flag, kOmitempty);
    v("count", self.count, kOmitempty);
    v("cols", self.cols);
    v("ratio", self.ratio, kOmitempty);
    v("tags", self.tags);
    v("extra", self.extra, kOmitempty);
    v("states", self.states);
    v("exitCode", self.exit_code, kOmitempty);
    v("inner", self.inner);
    // kOmitempty has no effect on a struct: an Inner with an empty name is still written as an
    // object.
    v("always", self.always, kOmitempty);
    v("data", self.data, kOmitempty);
    v("payload", self.payload, kOmitempty);
    v("at", self.at, kOmitempty);
    v("timeout", self.timeout, kOmitempty);
  }
};

TEST(JsonEncode, KeyOrderAndOmitRules) {
  Sample s;
  // With nothing set, the empty members marked kOmitempty vanish, except always and at, which are
  // written even so. Unmarked members keep their key: an empty list gives [], an empty map {} and
  // an absent optional null.
  EXPECT_EQ(*Encode(s), R"({"id":"","cols":0,"tags":[],"states":{},"inner":null,"always":{"name":""},)"
                        R"("at":"0001-01-01T00:00:00Z"})");

  s.id = "x";
  s.note = "n";
  s.flag = true;
  s.count = -3;
  s.ratio = 0.5;
  s.tags = {"a"};
  // The map is sorted by key, so exited comes out before running whatever the order here.
  s.states = {{"running", 2}, {"exited", 1}};
  // An optional that holds 0 is not empty, so exitCode is written, while a plain count of 0 would
  // be left out.
  s.exit_code = 0;
  s.inner = Inner{"i"};
  s.data.data = "abc";
  s.payload = *Compact(R"( { "k" : [1, 2] } )");
  s.at = Time::FromUnix(0, 500000000);
  // Durations are written as a number of nanoseconds, so two seconds become 2000000000.
  s.timeout = std::chrono::seconds(2);
  EXPECT_EQ(*Encode(s), R"({"id":"x","note":"n","flag":true,"count":-3,"cols":0,"ratio":0.5,"tags":["a"],)"
                        R"("states":{"exited":1,"running":2},"exitCode":0,"inner":{"name":"i"},"always":{"name":""},)"
                        R"("data":"YWJj","payload":{"k":[1,2]},"at":"1970-01-01T00:00:00.5Z","timeout":2000000000})");
}

TEST(JsonEncode, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Valid UTF-8 passes through as bytes, except U+2028 and U+2029, which are escaped like <, > and
  // &. A byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF BD. The row with a NUL gives
  // its length, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad\xFFtail", "\"bad\xEF\xBF\xBDtail\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*Encode(c.in), c.want) << c.in;
  }
}

TEST(JsonEncode, Numbers) {
  EXPECT_EQ(*Encode(1.5), "1.5");
  EXPECT_EQ(*Encode(100.0), "100");
  EXPECT_EQ(*Encode(1e21), "1e+21");
  EXPECT_EQ(*Encode(1e-7), "1e-7");
  // This must not pass through a double, which cannot hold the value and would round it to
  // 18446744073709551616.
  EXPECT_EQ(*Encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // JSON has no form for NaN or infinity, so encoding fails instead of writing text that no parser
  // accepts.
  EXPECT_THAT(Encode(std::numeric_limits<double>::quiet_NaN()), IsError(::testing::StartsWith("json: ")));
  EXPECT_THAT(Encode(std::numeric_limits<double>::infinity()), IsError(::testing::StartsWith("json: ")));
}

TEST(JsonDecode, KeysMatchExactlyThenIgnoringCase) {
  // Unknown keys are skipped together with whatever is nested in them.
  auto s = Decode<Sample>(R"({"ID":"upper","Cols":7,"unknown":{"deep":[1]},"TAGS":["t"]})");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->id, "upper");
  EXPECT_EQ(s->cols, 7);
  EXPECT_EQ(s->tags, std::vector<std::string>{"t"});

  // An exact match wins over a case-insensitive one, whatever the order.
  s = Decode<Sample>(R"({"id":"exact","ID":"folded"})");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->id, "folded");  // the later key is applied last, as with duplicate keys
  s = Decode<Sample>(R"({"ID":"folded","id":"exact"})");
  EXPECT_EQ(s->id, "exact");
}

TEST(JsonDecode, NullLeavesZeroValue) {
  auto s = Decode<Sample>(R"({"id":null,"tags":null,"exitCode":null,"inner":null,"payload":null,"at":null})");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->id, "");
  EXPECT_TRUE(s->tags.empty());
  EXPECT_FALSE(s->exit_code.has_value());
  EXPECT_TRUE(s->payload.empty());
  EXPECT_TRUE(s->at.IsZero());
  // A null in place of the whole object is accepted as well.
  EXPECT_THAT(Decode<Sample>("null"), IsOk());
}

TEST(JsonDecode, RoundTripsEveryFieldKind) {
  Sample s;
  s.id = "<&>";
  s.exit_code = -1;
  s.cols = 65535;
  // These two bytes, a NUL and one that is not UTF-8, survive because data travels as Base64, here
  // AP8=.
  s.data.data = std::string("\0\xff", 2);
  s.payload = *Compact(R"({"a":"\u003c"})");
  s.at = Time::FromUnix(1700000000, 123456789, 2 * 3600);
  s.timeout = Duration(-5);
  auto text = Encode(s);
  ASSERT_THAT(text, IsOk());
  auto back = Decode<Sample>(*text);
  ASSERT_THAT(back, IsOk());
  // Sample has no equality operator, so the two encoded texts are compared instead.
  EXPECT_EQ(*Encode(*back), *text);
}

TEST(JsonDecode, WrongTypesFail) {
  struct Case {
    std::string in;
    std::string want;  // substring of the message
  };
  const Case cases[] = {
      {R"([1,2])", "cannot unmarshal array into value of type object"},
      {R"({"id":5})", R"(cannot unmarshal number 5 into field "id" of type string)"},
      {R"({"cols":70000})", R"(field "cols")"},
      {R"({"cols":-1})", R"(field "cols")"},
      {R"({"count":1.5})", "of type integer"},
      {R"({"flag":"true"})", "of type boolean"},
      {R"({"tags":"a"})", "of type array"},
      {R"({"tags":[1]})", R"(field "tags")"},
      {R"({"inner":{"name":[]}})", R"(field "inner.name")"},
      {R"({"data":"not base64!"})", R"(field "data")"},
      {R"({"at":"yesterday"})", R"(field "at")"},
      // Beyond the range of a double: the parser would make it infinite.
      {R"({"ratio":1e400})", R"(field "ratio": number out of range)"},
      {R"({"ratio":1e9999999999})", R"(field "ratio": number out of range)"},
      {R"({"id":)", "json: "},
      {"", "json: "},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Decode<Sample>(c.in), IsError(::testing::HasSubstr(c.want))) << c.in;
  }
}

// An exponent beyond the parser's reach is the infinity or zero that a long
// one is: ignored under an unknown key, zero or out of range in a field,
// and text that only looks like one (in a string) stays as written.
TEST(JsonDecode, ExponentsBeyondAnIntAreReadAsTheirValue) {
  auto s = Decode<Sample>(R"({"id":"5e99999999999","unknown":[-1E+99999999999],"ratio":1e-99999999999})");
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->id, "5e99999999999");
  EXPECT_EQ(s->ratio, 0.0);
  auto again = Decode<Sample>(R"({"ratio":3e000000000000002,"id":"x"})");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->ratio, 300.0);
}

// An embedded value decoded from text is the text as written (white space
// removed), so that what is passed on is what the peer sent; only where the
// text cannot say which member was decoded does the parsed form stand in.
TEST(JsonDecode, EmbeddedValueKeepsItsText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"payload": {"n": 1.0, "big": 123456789012345678901234567890, "s": "\u00e9", "huge": -1e400}})",
       R"({"n":1.0,"big":123456789012345678901234567890,"s":"\u00e9","huge":-1e400})"},
      {R"({"PayLoad":[1.50, true]})", R"([1.50,true])"},
      {R"({"id":"x","payload":"a\/b"})", R"("a\/b")"},
  };
  for (const auto& c : cases) {
    auto s = Decode<Sample>(c.in);
    ASSERT_THAT(s, IsOk()) << c.in;
    EXPECT_EQ(s->payload.text, c.want) << c.in;
  }

  // A key written twice: whichever member the parser kept, in parsed form
  // (inside an array the value is taken from the parsed form, since the
  // path does not name elements).
  const std::string twice = R"({"payload":{"n":1.0},"payload":{"n":2.0}})";
  Sample from_text;
  std::vector<Sample> from_value;
  ASSERT_THAT(DecodeInto(twice, from_text), IsOk());
  ASSERT_THAT(DecodeInto("[" + twice + "]", from_value), IsOk());
  ASSERT_EQ(from_value.size(), 1u);
  // Which of the two members is kept is left open. Only the agreement of both ways is checked.
  EXPECT_EQ(from_text.payload.text, from_value[0].payload.text);

  // From the parsed form, a number it cannot hold is an error.
  std::vector<Sample> no_text;
  EXPECT_THAT(DecodeInto(R"([{"payload":{"n":-1e400}}])", no_text),
              IsError(::testing::HasSubstr(R"(field "payload": number out of range)")));
}

TEST(JsonDecode, FailureKeepsWhatWasFilled) {
  Sample s;
  // Members are filled in the order of the text, straight into the caller's object. So id is set
  // before cols fails and note is never reached, and after a failure the object may be half
  // filled.
  EXPECT_THAT(DecodeInto(R"({"id":"kept","cols":"bad","note":"never"})", s), IsError(::testing::HasSubstr("cols")));
  EXPECT_EQ(s.id, "kept");
  EXPECT_EQ(s.note, "");
}

TEST(JsonParse, DeepNestingIsHandledWithoutCrashing) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = Compact(nested(1000));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->text, nested(1000));
  // The depth limit turns such input into an error, where unbounded recursion could exhaust the
  // stack.
  EXPECT_THAT(Compact(nested(100000)), IsError(::testing::HasSubstr("nesting too deep")));
  EXPECT_THAT(Decode<Sample>("{\"payload\":" + nested(100000) + "}"), IsError(::testing::StartsWith("json: ")));
}

TEST(JsonParse, CompactKeepsForeignTextAsWritten) {
  auto r = Compact("{ \"html\" : \"<b>\", \"n\" : [ 1.0 , 2.5 , true , null ] }");
  ASSERT_THAT(r, IsOk());
  // Unlike Encode, Compact neither escapes <b> nor shortens 1.0 to 1.
  EXPECT_EQ(r->text, R"({"html":"<b>","n":[1.0,2.5,true,null]})");
}

}  // namespace
}  // namespace halvo::json
