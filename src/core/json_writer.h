// The one JSON writer of the agent: compact output with the wire's own
// conventions, which no packaged library produces exactly:
// - "<", ">" and "&" inside strings are written as \u003c, \u003e, \u0026,
//   and U+2028/U+2029 as \u2028/\u2029, so output can be embedded in HTML;
// - bytes that are not valid UTF-8 become U+FFFD;
// - floating-point numbers are written in their shortest exact form, and
//   NaN or infinity make the whole encoding fail (JSON has no such values).
//
// Not thread-safe; one writer per output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // An object member's name; the value follows with one of the calls below.
  void Key(std::string_view name);

  void String(std::string_view text);
  // A byte sequence as a base64 string.
  void Base64(std::string_view bytes);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A value that is already compact JSON in this writer's conventions.
  void Raw(std::string_view json);

  // False once an unrepresentable value (NaN, infinity) was written.
  bool Ok() const { return ok_; }
  void Fail() { ok_ = false; }

  // Appends text as the contents of a JSON string (no quotes), escaped.
  static void AppendEscaped(std::string& out, std::string_view text);

 private:
  // Writes the separator before a value or a key.
  void Separate();

  std::string& out_;
  // One entry per open object/array: whether it already holds an element.
  std::vector<bool> nonempty_;
  bool after_key_ = false;
  bool ok_ = true;
};

}  // namespace halvo::json
