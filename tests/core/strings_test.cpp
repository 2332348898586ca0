#include "core/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvo {
namespace {

TEST(StringsTest, Trim) {
  struct Case {
    std::string_view text;
    std::string_view ascii;    // TrimSpace
    std::string_view unicode;  // TrimUnicodeSpace
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"word", "word", "word"},
      {"  two words \r\n", "two words", "two words"},
      // No-break and ideographic spaces are blank to a person, not to C.
      {"\u00a0name\u3000", "\u00a0name\u3000", "name"},
      {"\u2000\u200a \u2028", "\u2000\u200a \u2028", ""},
      // Invalid UTF-8 is content, never taken for a space.
      {" \xa0x\xc2 ", "\xa0x\xc2", "\xa0x\xc2"},
      // A zero-width space is not white space.
      {"\u200bx", "\u200bx", "\u200bx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(TrimSpace(c.text), c.ascii);
    EXPECT_EQ(TrimUnicodeSpace(c.text), c.unicode);
  }
  EXPECT_EQ(Trim("\t a b \t", " \t"), "a b");
  EXPECT_EQ(Trim("\v a \v", " \t"), "\v a \v");
  EXPECT_EQ(Trim("xx", "x"), "");
}

TEST(StringsTest, AsciiCase) {
  EXPECT_EQ(ToLower("HTTPS://Host-1.EXAMPLE"), "https://host-1.example");
  // Only ASCII letters change: the bytes of "É" and the neighbours of
  // 'A'..'Z' stay as they are.
  EXPECT_EQ(ToLower("\xc3\x89@[Z"), "\xc3\x89@[z");

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Payload", "pAYLOAD", true},
      {"abcDEF0123", "ABCdef0123", true},
      {"payload", "payloads", false},
      // A fold by setting bit 0x20 would equate these.
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace halvo
