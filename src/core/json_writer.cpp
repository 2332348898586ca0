/*
 * Appends JSON tokens straight to the output string as the calls come in, with no tree in between.
 * Key and the value methods first go through Separate, which places commas from a stack holding
 * one flag per open container. Callers must pair each Begin with its End and give a Key before
 * each value inside an object. A NaN or infinity is written as null and clears ok_, so the caller
 * has to ask for the outcome at the end.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>

#include "core/base64.h"
#include "core/utf8.h"

namespace halvo::json {

namespace {

// Bytes that cannot be copied through unchanged: controls, quote,
// backslash, the three HTML-sensitive characters, and every non-ASCII byte
// (checked for UTF-8 validity and for U+2028/U+2029).
constexpr bool kSpecial[256] = {
#define S1(i) ((i) < 0x20 || (i) == '"' || (i) == '\\' || (i) == '<' || (i) == '>' || (i) == '&' || (i) >= 0x80)
#define S4(i) S1(i), S1(i + 1), S1(i + 2), S1(i + 3)
#define S16(i) S4(i), S4(i + 4), S4(i + 8), S4(i + 12)
#define S64(i) S16(i), S16(i + 16), S16(i + 32), S16(i + 48)
    S64(0), S64(64), S64(128), S64(192)
#undef S64
#undef S16
#undef S4
#undef S1
};

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

}  // namespace

// Plain bytes gather in a run that is copied in one append when a special byte or the end is
// reached; run must then restart after that byte.
void Writer::AppendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending run of plain bytes
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (c >= 0x80) {
      const utf8::Rune r = utf8::Decode(text, i);
      if (!r.valid) {
        out += "\xEF\xBF\xBD";
      } else if (r.value == 0x2028 || r.value == 0x2029) {
        AppendU(out, r.value);
      } else {
        out.append(text.data() + i, r.size);
      }
      i += r.size;
    } else {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendU(out, c); break;
      }
      ++i;
    }
    run = i;
  }
  out.append(text.data() + run, n - run);
}

// For {"a":1,"b":2} the key a finds the flag false and sets it, the value 1 only consumes
// after_key_, and the key b finds the flag true and writes the comma. Outside any container
// nothing is written.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!nonempty_.empty()) {
    if (nonempty_.back()) out_.push_back(',');
    nonempty_.back() = true;
  }
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  nonempty_.push_back(false);
}

void Writer::EndObject() {
  out_.push_back('}');
  nonempty_.pop_back();
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  nonempty_.push_back(false);
}

void Writer::EndArray() {
  out_.push_back(']');
  nonempty_.pop_back();
}

void Writer::Key(std::string_view name) {
  Separate();
  out_.push_back('"');
  AppendEscaped(out_, name);
  out_ += "\":";
  after_key_ = true;
}

void Writer::String(std::string_view text) {
  Separate();
  out_.push_back('"');
  AppendEscaped(out_, text);
  out_.push_back('"');
}

void Writer::Base64(std::string_view bytes) {
  Separate();
  out_.reserve(out_.size() + Base64EncodedLen(bytes.size()) + 2);
  out_.push_back('"');
  Base64EncodeTo(bytes, out_);
  out_.push_back('"');
}

void Writer::Int(std::int64_t v) {
  Separate();
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  Separate();
  if (!std::isfinite(v)) {
    ok_ = false;
    out_ += "null";
    return;
  }
  char buf[40];
  // Plain decimal notation for ordinary magnitudes and the shortest
  // exponent form for very large or very small ones, as common JSON
  // encoders do; both round-trip exactly.
  const double a = std::fabs(v);
  // Zero is excluded because it would otherwise fall under the 1e-6 bound and get an exponent. The
  // bounds also keep fixed notation short enough for buf, where 1e300 would need 301 digits.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, r.ptr - buf);
  // "1e-07" is written "1e-7": the exponent carries no leading zero.
  if (const auto e = text.find("e-0"); e != std::string_view::npos) {
    // With "1e-07" e is 1: this keeps "1e-" and the next line adds "7". Positive exponents start
    // at 21 here, so they have no leading zero to drop.
    out_.append(text.substr(0, e + 2));
    out_.append(text.substr(e + 3));
    return;
  }
  out_.append(text);
}

void Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  Separate();
  out_ += "null";
}

// The text goes in unchecked and must be one complete JSON value; empty text after a Key would
// leave the member without a value.
void Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

}  // namespace halvo::json
