// GoogleMock matchers for Result<T> and Error.
//
//   EXPECT_THAT(r, IsOk());
//   EXPECT_THAT(r, IsError(HasSubstr("exit status 2")));
//   EXPECT_THAT(r, ErrorIs(kErrEof));
//   EXPECT_THAT(err, ErrorIs(kErrCanceled));   // a bare Error works too
//
// A failed match prints the value or the error's text (PrintTo below), so a
// test failure says what actually happened.
#pragma once

#include <gmock/gmock.h>

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace halvo {

// Let GoogleTest print errors and results in failure messages (found by
// argument-dependent lookup: Error is a template argument of Result).
inline void PrintTo(const Error& err, std::ostream* os) { *os << "Error(\"" << err.Message() << "\")"; }

template <class T>
void PrintTo(const std::expected<T, Error>& r, std::ostream* os) {
  if (!r.has_value()) {
    PrintTo(r.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "Ok()";
  } else {
    *os << "Ok(" << ::testing::PrintToString(*r) << ")";
  }
}

namespace testsupport::detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

// The error inside a Result, an optional Error or an Error; nullptr when there is none.
template <class V>
const Error* ErrorOf(const V& v) {
  using D = std::remove_cvref_t<V>;
  if constexpr (std::is_same_v<D, Error>) {
    return &v;
  } else if constexpr (std::is_same_v<D, std::optional<Error>>) {
    return v ? &*v : nullptr;
  } else {
    static_assert(IsResult<D>::value, "expects a Result<T>, an Error or a std::optional<Error>");
    return v.has_value() ? nullptr : &v.error();
  }
}

}  // namespace testsupport::detail

// Matches a Result<T> (or Result<void>) that holds a value, or an empty
// std::optional<Error>.
MATCHER(IsOk, "succeeds") {
  const Error* err = testsupport::detail::ErrorOf(arg);
  return err == nullptr;
}

// Matches a failed Result<T>, an Error or a set std::optional<Error> whose
// message matches `message_matcher` (a string matcher or a plain string).
MATCHER_P(IsError, message_matcher,
          "fails with a message that " + ::testing::DescribeMatcher<std::string>(message_matcher, negation)) {
  const Error* err = testsupport::detail::ErrorOf(arg);
  if (err == nullptr) return false;
  return ::testing::Matches(::testing::SafeMatcherCast<const std::string&>(message_matcher))(err->Message());
}

// Matches a failure that is `sentinel` or wraps it at any depth (halvo::Is).
MATCHER_P(ErrorIs, sentinel, "fails with (or wrapping) \"" + sentinel.Message() + "\"") {
  const Error* err = testsupport::detail::ErrorOf(arg);
  if (err == nullptr) return false;
  return Is(*err, sentinel);
}

}  // namespace halvo
