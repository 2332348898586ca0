/*
 * Checks the validation of a spec, which looks at the type first and then at the name. Both kinds
 * of failure wrap the same invalid-spec sentinel, so callers can test for that and still show the
 * specific text.
 */
#include "runtime/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "runtime/errors.h"
#include "support/matchers.h"

namespace halvo::runtime {
namespace {

// Here n counts copies, not bytes: 43 copies of a three-byte character make 129 bytes. Zero or
// less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit applies to what is left after trimming, so the row with 128 letters passes although it
// holds 130 bytes with its blanks.
TEST(SpecValidate, NameLengthCountsBytesAfterTrimming) {
  const struct {
    std::string name;
    bool ok;
    const char* why;
  } cases[] = {
      {"web", true, "plain"},
      {"  web\t", true, "surrounding white space is not part of the name"},
      {"", false, "empty"},
      {"   ", false, "only blanks"},
      {"\u00a0\u3000", false, "only Unicode spaces"},
      {" " + std::string(128, 'x') + "\n", true, "128 bytes after trimming"},
      {std::string(129, 'x'), false, "129 bytes"},
      {Repeat("\u20ac", 42), true, "42 three-byte characters are 126 bytes"},
      {Repeat("\u20ac", 43), false, "43 three-byte characters are 129 bytes"},
      {"\xff", true, "a byte that is not UTF-8 is content, not space"},
  };
  for (const auto& c : cases) {
    // The type is valid in all rows, so only the name can cause a failure.
    Spec spec{.name = c.name, .type = "daemon"};
    auto r = spec.Validate();
    if (c.ok) {
      EXPECT_THAT(r, IsOk()) << c.why;
    } else {
      EXPECT_THAT(r, ::testing::AllOf(ErrorIs(kErrInvalidSpec),
                                      IsError("runtime: invalid spec: name must be 1-128 non-blank characters")))
          << c.why;
    }
  }
}

// The blank name is invalid as well, yet the type's error must come back. Taking the expected text
// from the type's own Validate shows that the spec adds no prefix.
TEST(SpecValidate, TypeIsCheckedFirstAndItsErrorReturnedUnchanged) {
  for (const std::string name : {"web", "   "}) {
    Spec spec{.name = name, .type = "My_Type"};
    auto r = spec.Validate();
    EXPECT_THAT(r, ::testing::AllOf(IsError(Type("My_Type").Validate().error().Message()), ErrorIs(kErrInvalidSpec)))
        << name;
  }
}

}  // namespace
}  // namespace halvo::runtime
