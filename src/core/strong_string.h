// A string with a name of its own (a runtime type, a state, a message type),
// so that the compiler keeps the vocabularies apart while the JSON codec and
// the logger still treat it as plain text.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>

namespace halvo {

template <class Tag>
class StrongString {
 public:
  StrongString() = default;
  StrongString(std::string value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  StrongString(const char* value) : value_(value) {}             // NOLINT: implicit by design
  explicit StrongString(std::string_view value) : value_(value) {}

  const std::string& str() const { return value_; }
  std::string& MutableStr() { return value_; }
  bool empty() const { return value_.empty(); }
  operator std::string_view() const { return value_; }  // NOLINT: read-only view is always safe

  friend bool operator==(const StrongString&, const StrongString&) = default;
  friend auto operator<=>(const StrongString&, const StrongString&) = default;
  friend bool operator==(const StrongString& a, std::string_view b) { return a.value_ == b; }

 private:
  std::string value_;
};

// Marks a type as derived from some StrongString, for generic code.
// clang-format 15 would align the requires body under its keyword.
// clang-format off
template <class T>
concept StrongStringLike = requires(const T& t, T& m) {
  { t.str() } -> std::same_as<const std::string&>;
  { m.MutableStr() } -> std::same_as<std::string&>;
};
// clang-format on

}  // namespace halvo
