#include "core/json_text.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "core/utf8.h"

namespace halvo::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Walks JSON text token by token. With an output string it appends every
// token (and nothing else) as it goes; without one it only checks.
// Iterative, with an explicit stack of open containers, so that nesting
// depth costs heap, not the calling thread's stack.
class Scanner {
 public:
  Scanner(std::string_view in, std::string* out) : in_(in), out_(out) {}

  std::size_t pos() const { return pos_; }

  void skipSpace() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  }

  bool atEnd() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  void advance() { ++pos_; }

  // One complete value starting at the current position (white space first
  // is skipped); depth is the number of containers already open around it.
  Result<void> value(std::size_t depth = 0) {
    std::vector<char> open;  // '{' or '[' per open container
    for (;;) {
      skipSpace();
      if (atEnd()) return Fail(unexpectedEnd());
      const char c = peek();
      if (c == '{' || c == '[') {
        if (depth + open.size() >= kMaxDepth) return Fail(failure("nesting too deep"));
        emit(c);
        ++pos_;
        skipSpace();
        const char close = c == '{' ? '}' : ']';
        if (!atEnd() && peek() == close) {
          emit(close);
          ++pos_;
        } else {
          open.push_back(c);
          if (c == '{') {
            if (auto r = memberKey(); !r) return r;
          }
          continue;  // the first element's value
        }
      } else if (auto r = scalar(); !r) {
        return r;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (open.empty()) return Ok();
        skipSpace();
        if (atEnd()) return Fail(unexpectedEnd());
        const char d = peek();
        const char close = open.back() == '{' ? '}' : ']';
        if (d == close) {
          emit(d);
          ++pos_;
          open.pop_back();
          continue;
        }
        if (d != ',') return Fail(invalidChar());
        emit(',');
        ++pos_;
        if (open.back() == '{') {
          if (auto r = memberKey(); !r) return r;
        }
        break;
      }
    }
  }

  // A string token at the current position.
  Result<void> string() {
    if (atEnd() || peek() != '"') return Fail(atEnd() ? unexpectedEnd() : invalidChar());
    emit('"');
    ++pos_;
    std::size_t run = pos_;  // start of bytes not yet copied
    auto flush = [&] {
      if (out_ != nullptr) out_->append(in_.data() + run, pos_ - run);
    };
    while (pos_ < in_.size()) {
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
            if (!isHex(in_[i])) {
              pos_ = i;
              return Fail(failure("invalid escape"));
            }
          }
          pos_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          pos_ += 2;
        } else {
          ++pos_;
          return Fail(failure("invalid escape"));
        }
        continue;
      }
      if (c < 0x20) return Fail(failure("control character in string"));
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
    return Fail(unexpectedEnd());
  }

  Error unexpectedEnd() const { return failure("unexpected end of input"); }

  Error invalidChar() const {
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c >= 0x20 && c < 0x7f) return failure(fmt::format("invalid character '{}'", static_cast<char>(c)));
    return failure(fmt::format("invalid character 0x{:02x}", c));
  }

  Error failure(std::string_view what) const { return Error(fmt::format("json: {} at offset {}", what, pos_)); }

 private:
  void emit(char c) {
    if (out_ != nullptr) out_->push_back(c);
  }

  // A key and its colon, leaving the position before the member's value.
  Result<void> memberKey() {
    skipSpace();
    if (auto r = string(); !r) return r;
    skipSpace();
    if (atEnd()) return Fail(unexpectedEnd());
    if (peek() != ':') return Fail(invalidChar());
    emit(':');
    ++pos_;
    return Ok();
  }

  Result<void> scalar() {
    const char c = peek();
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (in_.substr(pos_, word.size()) == word) {
        copy(word.size());
        return Ok();
      }
    }
    return Fail(invalidChar());
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, copied as written.
  Result<void> number() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
      return pos_ > from;
    };
    auto bad = [&]() -> Result<void> {
      return Fail(atEnd() ? unexpectedEnd() : failure("invalid number"));
    };
    if (peek() == '-') ++pos_;
    if (atEnd()) return bad();
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return bad();
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digits()) return bad();
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return bad();
    }
    if (out_ != nullptr) out_->append(in_.data() + start, pos_ - start);
    return Ok();
  }

  void copy(std::size_t n) {
    if (out_ != nullptr) out_->append(in_.data() + pos_, n);
    pos_ += n;
  }

  std::string_view in_;
  std::string* out_;
  std::size_t pos_ = 0;
};

Result<void> expectEnd(Scanner& s) {
  s.skipSpace();
  if (!s.atEnd()) return Fail(s.invalidChar());
  return Ok();
}

}  // namespace

Result<std::string> CompactText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Scanner s(text, &out);
  if (auto r = s.value(); !r) return Fail(r.error());
  if (auto r = expectEnd(s); !r) return Fail(r.error());
  return out;
}

Result<std::vector<MemberText>> ObjectMembers(std::string_view text) {
  Scanner s(text, nullptr);
  s.skipSpace();
  if (s.atEnd() || s.peek() != '{') {
    // Say what is wrong with text that is no JSON at all before saying
    // that it is not an object.
    if (auto r = s.value(); !r) return Fail(r.error());
    if (auto r = expectEnd(s); !r) return Fail(r.error());
    return Fail(ErrNotObject);
  }
  s.advance();  // '{'
  std::vector<MemberText> members;
  s.skipSpace();
  if (!s.atEnd() && s.peek() == '}') {
    s.advance();
  } else {
    for (;;) {
      s.skipSpace();
      const std::size_t key_start = s.pos();
      if (auto r = s.string(); !r) return Fail(r.error());
      const std::size_t key_end = s.pos();
      s.skipSpace();
      if (s.atEnd()) return Fail(s.unexpectedEnd());
      if (s.peek() != ':') return Fail(s.invalidChar());
      s.advance();
      s.skipSpace();
      const std::size_t value_start = s.pos();
      if (auto r = s.value(1); !r) return Fail(r.error());
      members.push_back(MemberText{text.substr(key_start, key_end - key_start),
                                   text.substr(key_start, s.pos() - key_start),
                                   text.substr(value_start, s.pos() - value_start)});
      s.skipSpace();
      if (s.atEnd()) return Fail(s.unexpectedEnd());
      const char c = s.peek();
      if (c != ',' && c != '}') return Fail(s.invalidChar());
      s.advance();
      if (c == '}') break;
    }
  }
  if (auto r = expectEnd(s); !r) return Fail(r.error());
  return members;
}

Result<std::string> KeyText(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) {
    if (quoted.size() < 2) return Fail(Error("json: key is not a string"));
    return std::string(quoted.substr(1, quoted.size() - 2));
  }
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // as everywhere else in the decoder
  boost::system::error_code ec;
  auto v = boost::json::parse(quoted, ec, {}, opts);
  if (ec || !v.is_string()) return Fail(Error("json: key is not a string"));
  const auto& s = v.get_string();
  return std::string(s.data(), s.size());
}

}  // namespace halvo::json
