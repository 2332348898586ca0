#include "core/quote.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(Quote, Escapes) {
  const struct {
    std::string_view text, quoted;
  } cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"a\"b", R"("a\"b")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Printable non-ASCII is kept as it is.
      {"h\u00e9llo \u65e5\u672c \U0001F600", "\"h\u00e9llo \u65e5\u672c \U0001F600\""},
      {"\u00b5s", "\"\u00b5s\""},
      {"\ufffd", "\"\ufffd\""},          // a real replacement character
      {"e\u0301", "\"e\u0301\""},        // combining mark
      {"\U000E0100", "\"\U000E0100\""},  // variation selector
      // Invisible or blank characters are escaped, so the reader sees them.
      {"\u0085", R"("\u0085")"},              // C1 control
      {"\u00a0", R"("\u00a0")"},              // no-break space
      {"\u00ad", R"("\u00ad")"},              // soft hyphen
      {"\u2028\u2029", R"("\u2028\u2029")"},  // line and paragraph separators
      {"\u200b\u200d", R"("\u200b\u200d")"},  // zero-width space and joiner
      {"\u202e", R"("\u202e")"},              // right-to-left override
      {"\u3000", R"("\u3000")"},              // ideographic space
      {"\ufeff", R"("\ufeff")"},              // byte order mark
      {"\ue000", R"("\ue000")"},              // private use
      {"\U000F0000", R"("\U000f0000")"},      // private use, plane 15
      {"\uffff", R"("\uffff")"},              // noncharacter
      {"\U0001FFFE", R"("\U0001fffe")"},
      {"\U000E0041", R"("\U000e0041")"},  // tag character
      {"\U00050000", R"("\U00050000")"},  // an empty plane
      // Bytes that are not valid UTF-8, each on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82\xac\xe2\x82", "\"\u20ac\\xe2\\x82\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.text), c.quoted) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace halvo
