#include "core/json_text.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstring>

#include "core/utf8.h"

namespace halvo::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether any of the eight bytes in w ends a run of plain string text: a
// quote, a backslash, a control character or a byte of a multi-byte UTF-8
// sequence. The usual word-at-a-time tests: (v - 0x01..) & ~v & 0x80.. is
// non-zero exactly when some byte of v is zero, and with 0x20.. in place of
// 0x01.. when some byte is below 0x20 (for bytes below 0x80, which the
// first test has covered).
bool EndsPlainRun(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return ((w & kHighs) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
          ((w - kOnes * 0x20) & ~w & kHighs)) != 0;
}

// Walks JSON text token by token. With an output string it appends every
// token (and nothing else) as it goes; without one it only checks.
// Iterative, with an explicit stack of open containers, so that nesting
// depth costs heap, not the calling thread's stack.
class Scanner {
 public:
  Scanner(std::string_view in, std::string* out) : in_(in), out_(out) {}

  std::size_t Pos() const { return pos_; }

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return in_[pos_]; }

  void Advance() { ++pos_; }

  // One complete value starting at the current position (white space first
  // is skipped); depth is the number of containers already open around it.
  Result<void> Value(std::size_t depth = 0) {
    std::vector<char> open;  // '{' or '[' per open container
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Fail(UnexpectedEnd());
      const char c = Peek();
      if (c == '{' || c == '[') {
        if (depth + open.size() >= kMaxDepth) return Fail(Failure("nesting too deep"));
        Emit(c);
        ++pos_;
        SkipSpace();
        const char close = c == '{' ? '}' : ']';
        if (!AtEnd() && Peek() == close) {
          Emit(close);
          ++pos_;
        } else {
          open.push_back(c);
          if (c == '{') {
            if (auto r = MemberKey(); !r) return r;
          }
          continue;  // the first element's value
        }
      } else if (auto r = Scalar(); !r) {
        return r;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (open.empty()) return Ok();
        SkipSpace();
        if (AtEnd()) return Fail(UnexpectedEnd());
        const char d = Peek();
        const char close = open.back() == '{' ? '}' : ']';
        if (d == close) {
          Emit(d);
          ++pos_;
          open.pop_back();
          continue;
        }
        if (d != ',') return Fail(InvalidChar());
        Emit(',');
        ++pos_;
        if (open.back() == '{') {
          if (auto r = MemberKey(); !r) return r;
        }
        break;
      }
    }
  }

  // A string token at the current position.
  Result<void> String() {
    if (AtEnd() || Peek() != '"') return Fail(AtEnd() ? UnexpectedEnd() : InvalidChar());
    Emit('"');
    ++pos_;
    std::size_t run = pos_;  // start of bytes not yet copied
    auto flush = [&] {
      if (out_ != nullptr) out_->append(in_.data() + run, pos_ - run);
    };
    while (pos_ < in_.size()) {
      // Plain printable ASCII is nearly all of a long string (the base64
      // of a data frame): it is passed over eight bytes at a time.
      for (std::uint64_t w; pos_ + 8 <= in_.size(); pos_ += 8) {
        std::memcpy(&w, in_.data() + pos_, 8);
        if (EndsPlainRun(w)) break;
      }
      if (pos_ >= in_.size()) break;
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        flush();
        return Ok();
      }
      if (c == '\\') {
        if (pos_ + 1 >= in_.size()) break;
        const char e = in_[pos_ + 1];
        if (e == 'u') {
          if (pos_ + 6 > in_.size()) break;
          for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
            if (!IsHex(in_[i])) {
              pos_ = i;
              return Fail(Failure("invalid escape"));
            }
          }
          pos_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          pos_ += 2;
        } else {
          ++pos_;
          return Fail(Failure("invalid escape"));
        }
        continue;
      }
      if (c < 0x20) return Fail(Failure("control character in string"));
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const utf8::Rune r = utf8::Decode(in_, pos_);
      if (!r.valid) {
        flush();
        if (out_ != nullptr) utf8::Append(*out_, utf8::kReplacement);
        pos_ += r.size;
        run = pos_;
        continue;
      }
      pos_ += r.size;
    }
    pos_ = in_.size();
    return Fail(UnexpectedEnd());
  }

  Error UnexpectedEnd() const { return Failure("unexpected end of input"); }

  Error InvalidChar() const {
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c >= 0x20 && c < 0x7f) return Failure(fmt::format("invalid character '{}'", static_cast<char>(c)));
    return Failure(fmt::format("invalid character 0x{:02x}", c));
  }

  Error Failure(std::string_view what) const { return Error(fmt::format("json: {} at offset {}", what, pos_)); }

 private:
  void Emit(char c) {
    if (out_ != nullptr) out_->push_back(c);
  }

  // A key and its colon, leaving the position before the member's value.
  Result<void> MemberKey() {
    SkipSpace();
    if (auto r = String(); !r) return r;
    SkipSpace();
    if (AtEnd()) return Fail(UnexpectedEnd());
    if (Peek() != ':') return Fail(InvalidChar());
    Emit(':');
    ++pos_;
    return Ok();
  }

  Result<void> Scalar() {
    const char c = Peek();
    if (c == '"') return String();
    if (c == '-' || IsDigit(c)) return Number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (in_.substr(pos_, word.size()) == word) {
        Copy(word.size());
        return Ok();
      }
    }
    return Fail(InvalidChar());
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, copied as written.
  Result<void> Number() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
      return pos_ > from;
    };
    auto bad = [&]() -> Result<void> { return Fail(AtEnd() ? UnexpectedEnd() : Failure("invalid number")); };
    if (Peek() == '-') ++pos_;
    if (AtEnd()) return bad();
    if (Peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return bad();
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (!digits()) return bad();
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (!digits()) return bad();
    }
    if (out_ != nullptr) out_->append(in_.data() + start, pos_ - start);
    return Ok();
  }

  void Copy(std::size_t n) {
    if (out_ != nullptr) out_->append(in_.data() + pos_, n);
    pos_ += n;
  }

  std::string_view in_;
  std::string* out_;
  std::size_t pos_ = 0;
};

Result<void> ExpectEnd(Scanner& s) {
  s.SkipSpace();
  if (!s.AtEnd()) return Fail(s.InvalidChar());
  return Ok();
}

}  // namespace

Result<std::string> CompactText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Scanner s(text, &out);
  if (auto r = s.Value(); !r) return Fail(r.error());
  if (auto r = ExpectEnd(s); !r) return Fail(r.error());
  return out;
}

Result<std::vector<MemberText>> ObjectMembers(std::string_view text) {
  Scanner s(text, nullptr);
  s.SkipSpace();
  if (s.AtEnd() || s.Peek() != '{') {
    // Say what is wrong with text that is no JSON at all before saying
    // that it is not an object.
    if (auto r = s.Value(); !r) return Fail(r.error());
    if (auto r = ExpectEnd(s); !r) return Fail(r.error());
    return Fail(kErrNotObject);
  }
  s.Advance();  // '{'
  std::vector<MemberText> members;
  s.SkipSpace();
  if (!s.AtEnd() && s.Peek() == '}') {
    s.Advance();
  } else {
    for (;;) {
      s.SkipSpace();
      const std::size_t key_start = s.Pos();
      if (auto r = s.String(); !r) return Fail(r.error());
      const std::size_t key_end = s.Pos();
      s.SkipSpace();
      if (s.AtEnd()) return Fail(s.UnexpectedEnd());
      if (s.Peek() != ':') return Fail(s.InvalidChar());
      s.Advance();
      s.SkipSpace();
      const std::size_t value_start = s.Pos();
      if (auto r = s.Value(1); !r) return Fail(r.error());
      members.push_back(MemberText{text.substr(key_start, key_end - key_start),
                                   text.substr(key_start, s.Pos() - key_start),
                                   text.substr(value_start, s.Pos() - value_start)});
      s.SkipSpace();
      if (s.AtEnd()) return Fail(s.UnexpectedEnd());
      const char c = s.Peek();
      if (c != ',' && c != '}') return Fail(s.InvalidChar());
      s.Advance();
      if (c == '}') break;
    }
  }
  if (auto r = ExpectEnd(s); !r) return Fail(r.error());
  return members;
}

namespace {

// The value of the four hex digits of a "\\u" escape at text[i], if there is
// one.
std::optional<unsigned> UnicodeEscape(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = text[k];
    if (!IsHex(c)) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

bool IsHighSurrogate(unsigned v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; }

}  // namespace

std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    const auto v = UnicodeEscape(text, i);
    if (!v) {
      i = text.find('\\', i + 2);  // any other escape is two characters
      continue;
    }
    std::size_t next = i + 6;
    bool lone = IsLowSurrogate(*v);
    if (IsHighSurrogate(*v)) {
      const auto low = UnicodeEscape(text, next);
      lone = !low || !IsLowSurrogate(*low);
      if (!lone) next += 6;
    }
    if (lone) {
      if (!out) out.emplace(text);
      out->replace(i, 6, "\\ufffd");
    }
    i = text.find('\\', next);
  }
  return out;
}

Result<std::string> KeyText(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) {
    if (quoted.size() < 2) return Fail(Error("json: key is not a string"));
    return std::string(quoted.substr(1, quoted.size() - 2));
  }
  const auto replaced = ReplaceLoneSurrogates(quoted);
  if (replaced) quoted = *replaced;
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // as everywhere else in the decoder
  boost::system::error_code ec;
  auto v = boost::json::parse(quoted, ec, {}, opts);
  if (ec || !v.is_string()) return Fail(Error("json: key is not a string"));
  const auto& s = v.get_string();
  return std::string(s.data(), s.size());
}

}  // namespace halvo::json
