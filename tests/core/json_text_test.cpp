#include "core/json_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/matchers.h"

namespace halvo::json {
namespace {

using ::testing::HasSubstr;

TEST(CompactText, RemovesOnlyTheSpaceBetweenTokens) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {" { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : { } , \"c\" : [ ] }\r\n", R"({"a":[1,2],"b":{},"c":[]})"},
      // Numbers as written: no rounding, no re-formatting, no range check.
      {"[1.0, -0, 12345678901234567890123, 1e400, 2.50E-3, 0.1]", "[1.0,-0,12345678901234567890123,1e400,2.50E-3,0.1]"},
      // Escapes and characters as written, space inside strings kept.
      {R"([ "caf\u00e9 \n \/ <b> & \"q\"" , "é" , "  " ])", R"(["caf\u00e9 \n \/ <b> & \"q\"","é","  "])"},
      {"  true ", "true"},
      {"null", "null"},
      {"\"\"", "\"\""},
      // Bytes that are not UTF-8 become U+FFFD so that the output is valid text.
      {"[\"a\xff"
       "b\"]",
       "[\"a\xEF\xBF\xBD"
       "b\"]"},
  };
  for (const auto& c : cases) {
    auto r = CompactText(c.text);
    ASSERT_THAT(r, IsOk()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(CompactText, RejectsWhatIsNotOneJsonValue) {
  const struct {
    std::string text;
    const char* want;  // part of the message
  } cases[] = {
      {"", "unexpected end of input at offset 0"},
      {"   ", "unexpected end of input"},
      {"{not json", "invalid character 'n' at offset 1"},
      {R"({"a":1} {"b":2})", "invalid character '{' at offset 8"},
      {"[1,]", "invalid character ']'"},
      {R"({"a" 1})", "invalid character '1'"},
      {R"({"a":1,})", "invalid character '}'"},
      {"[1 2]", "invalid character '2'"},
      {"01", "invalid character '1'"},
      {"1.", "unexpected end of input"},
      {"-", "unexpected end of input"},
      {"1e+", "unexpected end of input"},
      {"+1", "invalid character '+'"},
      {"NaN", "invalid character 'N'"},
      {"tru", "invalid character 't'"},
      {R"("abc)", "unexpected end of input"},
      {R"("\x")", "invalid escape"},
      {R"("\u12g4")", "invalid escape"},
      {std::string("\"a\nb\""), "control character in string"},
      {"{\"a\":[}", "invalid character '}'"},
      {"[" + std::string(3000, '[') + std::string(3001, ']'), "nesting too deep"},
  };
  for (const auto& c : cases) {
    auto r = CompactText(c.text);
    EXPECT_THAT(r, IsError(HasSubstr(c.want))) << c.text.substr(0, 40);
    EXPECT_THAT(r, IsError(::testing::StartsWith("json: "))) << c.text.substr(0, 40);
  }
  // The deepest accepted nesting.
  EXPECT_THAT(CompactText(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')), IsOk());
  EXPECT_THAT(CompactText(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')),
              IsError(HasSubstr("nesting too deep")));
}

// Long runs of plain text are passed over a word at a time: whatever ends
// a run must be seen at every offset within a word and at the string's end.
TEST(CompactText, SeesEveryKindOfByteAtEveryOffsetInALongString) {
  const struct {
    std::string inner;  // put into the string
    std::string want;   // what stands there in the output, or empty
    const char* error;  // or the failure
  } cases[] = {
      {"\\\"", "\\\"", nullptr},
      {"\\\\", "\\\\", nullptr},
      {"\\u00e9", "\\u00e9", nullptr},
      {"\xC3\xA9", "\xC3\xA9", nullptr},  // é as UTF-8
      {"\xFF", "\xEF\xBF\xBD", nullptr},  // not UTF-8: U+FFFD
      {"\x7F", "\x7F", nullptr},          // DEL is no control character to JSON
      {" ", " ", nullptr},
      {"\x01", "", "control character in string"},
      {"\x1F", "", "control character in string"},
      {"\\x", "", "invalid escape"},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 17; ++at) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
        const std::string before(at, 'A');
        const std::string tail(after, 'z');
        const std::string text = "[\"" + before + c.inner + tail + "\",1]";
        auto r = CompactText(text);
        if (c.error) {
          EXPECT_THAT(r, IsError(HasSubstr(c.error))) << at << " " << after << " " << text;
        } else {
          ASSERT_THAT(r, IsOk()) << at << " " << after << " " << text;
          EXPECT_EQ(*r, "[\"" + before + c.want + tail + "\",1]") << at << " " << after;
        }
      }
    }
  }
  // A string cut short after a long run is still the end of the input.
  EXPECT_THAT(CompactText("\"" + std::string(21, 'A')), IsError(HasSubstr("unexpected end of input")));
}

TEST(ReplaceLoneSurrogates, OnlyUnpairedSurrogateEscapesBecomeTheReplacementCharacter) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: nothing to replace
  };
  const Case cases[] = {
      {R"("a\ud800")", R"("a\ufffd")"},
      {R"("\uDBFF tail")", R"("\ufffd tail")"},
      {R"("\udc00")", R"("\ufffd")"},
      {R"("\ud800\u0041")", R"("\ufffd\u0041")"},
      {R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")"},
      {R"(["\ud800",{"\udfff":1}])", R"(["\ufffd",{"\ufffd":1}])"},
      {R"("\ud83d\ude00")", nullptr},  // a pair: one code point
      {R"("\\ud800")", nullptr},       // an escaped backslash, then text
      {R"("\u00e9\n")", nullptr},
      {R"("\ud80")", nullptr},  // not an escape; the parser refuses it
      {"no escapes", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = ReplaceLoneSurrogates(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.text;
    }
  }
  auto key = KeyText(R"("k\ud800")");
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(*key, "k\xEF\xBF\xBD");
}

TEST(ObjectMembers, GivesEachMemberAsWritten) {
  const std::string text = R"( {"a" : 1.0 , "b\u0063":{"x":[1, 2]},"a":null} )";
  auto members = ObjectMembers(text);
  ASSERT_THAT(members, IsOk());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, R"("a")");
  EXPECT_EQ((*members)[0].member, R"("a" : 1.0)");
  EXPECT_EQ((*members)[0].value, "1.0");
  EXPECT_EQ((*members)[1].key, R"("b\u0063")");
  EXPECT_EQ((*members)[1].value, R"({"x":[1, 2]})");
  EXPECT_EQ((*members)[2].value, "null");

  auto key = KeyText((*members)[1].key);
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(*key, "bc");

  auto empty = ObjectMembers(" {} ");
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->empty());
}

TEST(ObjectMembers, RejectsMalformedTextAndOtherValues) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"[1]", "json: not a JSON object"},
      {"null", "json: not a JSON object"},
      {"hello", "invalid character 'h'"},
      {"", "unexpected end of input"},
      {R"({"a":1)", "unexpected end of input"},
      {R"({"a":1} x)", "invalid character 'x'"},
      {R"({"a":1;"b":2})", "invalid character ';'"},
      {R"({a:1})", "invalid character 'a'"},
      {R"({"a":[1,}})", "invalid character '}'"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ObjectMembers(c.text), IsError(HasSubstr(c.want))) << c.text;
  }
}

}  // namespace
}  // namespace halvo::json
