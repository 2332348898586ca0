// The JSON codec for records.
//
// A record describes its fields once, in key order:
//
//   struct RuntimeGetParams {
//     std::string type;
//     std::string id;
//     template <class S, class V> static void Fields(S& self, V& v) {
//       v("type", self.type);
//       v("id", self.id, json::kOmitempty);
//     }
//   };
//
// Encoding writes the keys in that order; a field marked omitempty is left
// out when it is false, zero, empty or absent (a Time and a nested record
// are never left out). An empty list without the mark is written as [],
// an absent optional without the mark as null.
//
// Decoding ignores unknown keys, matches a key to a field by exact name
// first and then ignoring letter case, leaves a field untouched for JSON
// null (an optional becomes absent), and fails on a value of the wrong JSON
// type. Whatever was filled in before a failure stays filled in.
//
// Field types: bool, integers, double, std::string, StrongString types,
// Bytes (base64), RawJson (an embedded JSON value), Time (RFC 3339),
// Duration (integer nanoseconds), std::optional, std::vector, std::map with
// string keys, and nested records.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/json_text.h"
#include "core/json_writer.h"
#include "core/strings.h"
#include "core/strong_string.h"
#include "core/time.h"

namespace halvo::json {

struct OmitEmpty {};
inline constexpr OmitEmpty kOmitempty;

// A byte sequence, written as a base64 string.
struct Bytes {
  std::string data;
  bool empty() const { return data.empty(); }
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A JSON value carried as compact text, embedded unchanged when encoded.
// Empty text means absent. Text from outside (a peer, a provider) is made
// into one with Compact(), which checks it and removes the white space
// between tokens but keeps numbers and strings as written; values the agent
// encodes itself come from EncodeRaw.
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// Checks JSON text and removes its insignificant white space (CompactText).
Result<RawJson> Compact(std::string_view text);

// The decoder walks Boost.JSON's parsed form; nothing outside this codec
// sees it (records, RawJson and the Writer are the interface).
namespace detail {

// Parses JSON text into a DOM (depth-limited). Messages begin "json: ".
Result<boost::json::value> Parse(std::string_view text);

// Writes a parsed value in this codec's conventions.
void WriteValue(Writer& w, const boost::json::value& v);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, Time>) {
    return false;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records are never left out
  }
}

template <class T>
void Write(Writer& w, const T& v);

struct FieldWriter {
  Writer& w;
  template <class T>
  void operator()(std::string_view key, const T& field) {
    w.Key(key);
    detail::Write(w, field);
  }
  template <class T>
  void operator()(std::string_view key, const T& field, OmitEmpty) {
    if (IsEmpty(field)) return;
    w.Key(key);
    detail::Write(w, field);
  }
};

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !StrongStringLike<T>) {
    w.String(v);
  } else if constexpr (StrongStringLike<T>) {
    w.String(v.str());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.Base64(v.data);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    w.String(FormatRFC3339Nano(v));
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.Int(v.count());
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      detail::Write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) detail::Write(w, e);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      detail::Write(w, e);
    }
    w.EndObject();
  } else {
    FieldWriter fw{w};
    w.BeginObject();
    T::Fields(v, fw);
    w.EndObject();
  }
}

// Decoding state: the path of field names for messages.
class Reader {
 public:
  template <class T>
  Result<void> Read(const boost::json::value& v, T& out);

  template <class T>
  Result<void> ReadRecord(const boost::json::value& v, T& out);

  Error Mismatch(const boost::json::value& v, std::string_view want) const;
  Error Invalid(std::string_view detail) const;

  std::vector<std::string_view> path;
  // The text being decoded, when there is one: an embedded value is taken
  // from it as written rather than from the parsed form (see ReadRaw).
  std::string_view source;
  // How many arrays the current value is inside; path does not name
  // elements, so inside an array the source cannot be used.
  int array_depth = 0;
};

Result<void> ReadString(Reader& r, const boost::json::value& v, std::string& out);
Result<void> ReadBytes(Reader& r, const boost::json::value& v, std::string& out);
Result<void> ReadRaw(Reader& r, const boost::json::value& v, RawJson& out);
Result<void> ReadTime(Reader& r, const boost::json::value& v, Time& out);
Result<void> ReadInt(Reader& r, const boost::json::value& v, std::int64_t min, std::int64_t max, std::int64_t& out);
Result<void> ReadUint(Reader& r, const boost::json::value& v, std::uint64_t max, std::uint64_t& out);
Result<void> ReadDouble(Reader& r, const boost::json::value& v, double& out);

// Finds the field named by one JSON key and decodes the value into it.
struct FieldMatcher {
  Reader& r;
  std::string_view key;
  const boost::json::value& value;
  bool fold;
  bool found = false;
  Result<void> result{};

  template <class T, class... Omit>
  void operator()(std::string_view name, T& field, Omit...) {
    if (found) return;
    if (fold ? !EqualFold(name, key) : name != key) return;
    found = true;
    r.path.push_back(name);
    result = r.Read(value, field);
    if (result) r.path.pop_back();
  }
};

template <class T>
Result<void> Reader::ReadRecord(const boost::json::value& v, T& out) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(Mismatch(v, "object"));
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    FieldMatcher exact{*this, key, member.value(), false};
    T::Fields(out, exact);
    if (!exact.found) {
      FieldMatcher folded{*this, key, member.value(), true};
      T::Fields(out, folded);
      if (folded.found && !folded.result) return folded.result;
      continue;
    }
    if (!exact.result) return exact.result;
  }
  return Ok();
}

template <class T>
Result<void> Reader::Read(const boost::json::value& v, T& out) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    typename T::value_type inner{};
    auto r = Read(v, inner);
    out = std::move(inner);  // keep what was filled in, as for other fields
    return r;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return ReadRaw(*this, v, out);
  } else {
    if (v.is_null()) return Ok();
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return Fail(Mismatch(v, "boolean"));
      out = v.get_bool();
      return Ok();
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      std::int64_t x = 0;
      auto r = ReadInt(*this, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x);
      if (r) out = static_cast<T>(x);
      return r;
    } else if constexpr (std::is_integral_v<T>) {
      std::uint64_t x = 0;
      auto r = ReadUint(*this, v, std::numeric_limits<T>::max(), x);
      if (r) out = static_cast<T>(x);
      return r;
    } else if constexpr (std::is_floating_point_v<T>) {
      double x = 0;
      auto r = ReadDouble(*this, v, x);
      if (r) out = static_cast<T>(x);
      return r;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return ReadString(*this, v, out);
    } else if constexpr (StrongStringLike<T>) {
      return ReadString(*this, v, out.MutableStr());
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return ReadBytes(*this, v, out.data);
    } else if constexpr (std::is_same_v<T, Time>) {
      return ReadTime(*this, v, out);
    } else if constexpr (std::is_same_v<T, Duration>) {
      std::int64_t x = 0;
      auto r = ReadInt(*this, v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), x);
      if (r) out = Duration(x);
      return r;
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return Fail(Mismatch(v, "array"));
      out.clear();
      out.reserve(v.get_array().size());
      ++array_depth;
      for (const auto& e : v.get_array()) {
        out.emplace_back();
        if (auto r = Read(e, out.back()); !r) {
          --array_depth;
          return r;
        }
      }
      --array_depth;
      return Ok();
    } else if constexpr (IsMap<T>::value) {
      if (!v.is_object()) return Fail(Mismatch(v, "object"));
      for (const auto& member : v.get_object()) {
        std::string key(member.key().data(), member.key().size());
        typename T::mapped_type e{};
        path.push_back(member.key());
        if (auto r = Read(member.value(), e); !r) return r;
        path.pop_back();
        out[std::move(key)] = std::move(e);
      }
      return Ok();
    } else {
      return ReadRecord(v, out);
    }
  }
}

}  // namespace detail

// Appends the JSON form of value to the writer's output.
template <class T>
void Write(Writer& w, const T& value) {
  detail::Write(w, value);
}

// The JSON text of value. Fails only for values JSON cannot hold (NaN, infinity).
template <class T>
Result<std::string> Encode(const T& value) {
  std::string out;
  Writer w(out);
  detail::Write(w, value);
  if (!w.Ok()) return Fail(Error("json: unsupported value: NaN or infinity"));
  return out;
}

// Encodes value as RawJson.
template <class T>
Result<RawJson> EncodeRaw(const T& value) {
  auto text = Encode(value);
  if (!text) return Fail(text.error());
  return RawJson{std::move(*text)};
}

// Decodes JSON text into out; what was decoded before a failure stays.
template <class T>
Result<void> DecodeInto(std::string_view text, T& out) {
  auto v = detail::Parse(text);
  if (!v) return Fail(v.error());
  detail::Reader r;
  r.source = text;
  return r.Read(*v, out);
}

template <class T>
Result<T> Decode(std::string_view text) {
  T out{};
  if (auto r = DecodeInto(text, out); !r) return Fail(r.error());
  return out;
}

}  // namespace halvo::json
