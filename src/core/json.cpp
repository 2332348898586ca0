#include "core/json.h"

#include "core/json_text.h"

#include <fmt/format.h>
#include <boost/json/error.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/base64.h"
#include "core/quote.h"

namespace halvo::json {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The most exponent digits the parser takes: it refuses an exponent beyond
// the range of an int ("exponent overflow") although the number is then
// only an infinity or a zero, as 1e400 and 1e-400 are to it.
constexpr std::size_t kMaxExponentDigits = 9;

// The text with every exponent longer than kMaxExponentDigits (outside
// strings) written with leading zeros dropped, and then, if still too long,
// as 999999999: the same infinity or zero, since no mantissa that fits a
// message moves the value back into the double range. Nothing when no
// exponent is that long.
std::optional<std::string> ShortenExponents(std::string_view text) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      const std::size_t n = c == '\\' && i + 1 < text.size() ? 2 : 1;
      if (c == '"') in_string = false;
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    out += c;
    ++i;
    if (c == '"') {
      in_string = true;
      continue;
    }
    // An exponent mark follows a digit; in a literal (true, false) a letter.
    if ((c != 'e' && c != 'E') || i < 2 || !IsDigit(text[i - 2])) continue;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) out += text[i++];
    const std::size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    std::string_view digits = text.substr(start, i - start);
    if (digits.size() > kMaxExponentDigits) {
      changed = true;
      digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
      if (digits.size() > kMaxExponentDigits) digits = "999999999";
    }
    out.append(digits);
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

namespace detail {

Result<boost::json::value> Parse(std::string_view text) {
  const auto replaced = ReplaceLoneSurrogates(text);
  if (replaced) text = *replaced;
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD when written again
  // One arena per document: allocation is a pointer bump and releasing
  // even a deeply nested document is a single free, never a recursion.
  boost::json::parser p(boost::json::make_shared_resource<boost::json::monotonic_resource>(), opts);
  boost::system::error_code ec;
  std::size_t n = p.write(text.data(), text.size(), ec);
  // A number like 1e9999999999 is valid JSON, out of range as 1e400 is: a
  // field that takes it says so, an unknown key holding it is ignored. The
  // offset of a later failure then counts in the shortened text.
  std::optional<std::string> shortened;
  if (ec == boost::json::error::exponent_overflow && (shortened = ShortenExponents(text))) {
    p.reset(boost::json::make_shared_resource<boost::json::monotonic_resource>());
    ec = {};
    n = p.write(shortened->data(), shortened->size(), ec);
  }
  if (ec) return Fail(Error(fmt::format("json: {} at offset {}", ec.message(), n)));
  return p.release();
}

// Recurses one level deeper per nested array or object, so stack use grows with depth; for trees
// from Parse, kMaxDepth bounds it.
void WriteValue(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.Null(); break;
    case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
    case boost::json::kind::int64: w.Int(v.get_int64()); break;
    case boost::json::kind::uint64: w.Uint(v.get_uint64()); break;
    case boost::json::kind::double_: w.Double(v.get_double()); break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      w.String(std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteValue(w, e);
      w.EndArray();
      break;
    case boost::json::kind::object:
      w.BeginObject();
      for (const auto& m : v.get_object()) {
        w.Key(std::string_view(m.key().data(), m.key().size()));
        WriteValue(w, m.value());
      }
      w.EndObject();
      break;
  }
}

}  // namespace detail

Result<RawJson> Compact(std::string_view text) {
  auto compact = CompactText(text);
  if (!compact) return Fail(compact.error());
  return RawJson{std::move(*compact)};
}

namespace detail {

namespace {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

std::string PathText(const std::vector<std::string_view>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out.push_back('.');
    out.append(p);
  }
  return out;
}

}  // namespace

Error Reader::Mismatch(const boost::json::value& v, std::string_view want) const {
  std::string got(KindName(v));
  // A number is shown with its value: 300 at path a, b where an integer is wanted reads as number
  // 300 into field "a.b" of type integer.
  if (v.is_number()) {
    got.append(" ");
    Writer w(got);
    WriteValue(w, v);
  }
  if (path.empty()) return Error(fmt::format("json: cannot unmarshal {} into value of type {}", got, want));
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", got, Quote(PathText(path)), want));
}

Error Reader::Invalid(std::string_view detail) const {
  if (path.empty()) return Error(fmt::format("json: {}", detail));
  return Error(fmt::format("json: field {}: {}", Quote(PathText(path)), detail));
}

Result<void> ReadString(Reader& r, const boost::json::value& v, std::string& out) {
  if (!v.is_string()) return Fail(r.Mismatch(v, "string"));
  const auto& s = v.get_string();
  out.assign(s.data(), s.size());
  return Ok();
}

Result<void> ReadBytes(Reader& r, const boost::json::value& v, std::string& out) {
  if (!v.is_string()) return Fail(r.Mismatch(v, "base64 string"));
  const auto& s = v.get_string();
  // Decoded into a separate string first, so that bad base64 leaves out as it was.
  auto decoded = Base64Decode(std::string_view(s.data(), s.size()));
  if (!decoded) return Fail(r.Invalid(decoded.error().Message()));
  out = std::move(*decoded);
  return Ok();
}

namespace {

// The text of the value that path names in source, when every step names
// exactly one member (compared as the decoder compares keys); nullopt when
// it cannot tell, for example with a key written twice.
std::optional<std::string_view> ValueTextAt(std::string_view source, const std::vector<std::string_view>& path) {
  // Narrows by one member per step: with path a, b and source {"a":{"b":1.0}}, at becomes
  // {"b":1.0} and then 1.0. An empty path gives the whole source.
  std::string_view at = source;
  for (auto name : path) {
    auto members = ObjectMembers(at);
    if (!members) return std::nullopt;
    const MemberText* hit = nullptr;
    for (const auto& m : *members) {
      auto key = KeyText(m.key);
      if (!key) return std::nullopt;
      if (!EqualFold(*key, name)) continue;
      // The scan goes on after a hit just to notice a second match. Picking one of the two here
      // could disagree with the value the tree holds, so the caller falls back to the tree.
      if (hit) return std::nullopt;
      hit = &m;
    }
    if (!hit) return std::nullopt;
    at = hit->value;
  }
  return at;
}

}  // namespace

Result<void> ReadRaw(Reader& r, const boost::json::value& v, RawJson& out) {
  out.text.clear();
  // A null succeeds with empty text, not with the text null.
  if (v.is_null()) return Ok();
  // An embedded value is often passed on (a runtime's config to a plugin):
  // taken from the text, it keeps 1.0, integers beyond 64 bits and escapes
  // as the peer wrote them.
  if (!r.source.empty() && r.array_depth == 0) {
    // The lookup steps through object members only, which is why values inside arrays do not get
    // here. A failure of either step does not fail the read; the tree is used instead.
    if (auto at = ValueTextAt(r.source, r.path)) {
      if (auto text = CompactText(*at)) {
        out.text = std::move(*text);
        return Ok();
      }
    }
  }
  // Rebuilt from the tree, the value is the same as parsed but its spelling may differ from the
  // peer's.
  Writer w(out.text);
  WriteValue(w, v);
  if (!w.Ok()) {
    // Drops what was written before the bad number, so a failed read leaves no partial JSON
    // behind.
    out.text.clear();
    return Fail(r.Invalid("number out of range"));
  }
  return Ok();
}

Result<void> ReadTime(Reader& r, const boost::json::value& v, Time& out) {
  if (!v.is_string()) return Fail(r.Mismatch(v, "date-time string"));
  const auto& s = v.get_string();
  auto t = ParseRFC3339(std::string_view(s.data(), s.size()));
  if (!t) return Fail(r.Invalid(t.error().Message()));
  out = *t;
  return Ok();
}

Result<void> ReadInt(Reader& r, const boost::json::value& v, std::int64_t min, std::int64_t max, std::int64_t& out) {
  // Only integer kinds are taken: 1.0 and 1e2 parse as doubles and are refused, though their
  // values are whole.
  if (v.is_int64()) {
    const auto x = v.get_int64();
    if (x >= min && x <= max) {
      out = x;
      return Ok();
    }
  } else if (v.is_uint64()) {
    const auto x = v.get_uint64();
    // The sign of max is tested before the cast: a max of -1 would become 2^64-1 and let every
    // unsigned value through.
    if (max >= 0 && x <= static_cast<std::uint64_t>(max)) {
      out = static_cast<std::int64_t>(x);
      return Ok();
    }
  }
  return Fail(r.Mismatch(v, "integer"));
}

Result<void> ReadUint(Reader& r, const boost::json::value& v, std::uint64_t max, std::uint64_t& out) {
  if (v.is_uint64() && v.get_uint64() <= max) {
    out = v.get_uint64();
    return Ok();
  }
  // The parser stores whole numbers as int64 when they fit, so ordinary values such as 5 arrive
  // here. Testing for a negative first keeps -1 from turning into 2^64-1.
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<std::uint64_t>(v.get_int64()) <= max) {
    out = static_cast<std::uint64_t>(v.get_int64());
    return Ok();
  }
  return Fail(r.Mismatch(v, "unsigned integer"));
}

Result<void> ReadDouble(Reader& r, const boost::json::value& v, double& out) {
  // Integer kinds pass too and are converted; beyond 2^53 in magnitude they may be rounded.
  if (!v.is_number()) return Fail(r.Mismatch(v, "number"));
  // The parser turns a number beyond the double range (1e400) into an
  // infinity, which no field can meaningfully hold.
  const double x = v.to_number<double>();
  if (!std::isfinite(x)) return Fail(r.Invalid("number out of range"));
  out = x;
  return Ok();
}

}  // namespace detail

}  // namespace halvo::json
