// A checker of the JSON grammar (RFC 8259) alone, as the reference the
// targets judge the agent's JSON output by. Boost cannot be that reference:
// it refuses valid text it cannot represent (numbers beyond a double's
// range, escapes of lone surrogates).
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace halvo::fuzz {

// Recursive-descent check that one cursor, advanced over the text, can read a single JSON value
// and nothing else. Value picks a reader from the next byte, and Object and Array call back into
// it for what they hold. Each reader returns false at the first mismatch and the failure passes
// straight up, so the cursor is never rewound. Nothing is built or converted, so a number's size
// does not matter.
class JsonGrammar {
 public:
  // Whether text is one JSON value with optional white space around it,
  // nested at most max_depth deep, and valid UTF-8.
  static bool Valid(std::string_view text, std::size_t max_depth) {
    JsonGrammar g(text, max_depth);
    g.Space();
    if (!g.Value(0)) return false;
    g.Space();
    return g.pos_ == text.size();
  }

 private:
  JsonGrammar(std::string_view s, std::size_t max_depth) : s_(s), max_depth_(max_depth) {}

  bool At(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Eat(char c) {
    if (!At(c)) return false;
    ++pos_;
    return true;
  }
  void Space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool Digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  // substr shortens at the end of the text, so a cut-off word such as "tru" compares unequal
  // instead of reading past it.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // depth counts the containers around this value. With max_depth 1, "[1]" passes but "[[1]]"
  // fails as the inner Array gets depth 2; the limit also bounds the recursion.
  bool Value(std::size_t depth) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{': return Object(depth + 1);
      case '[': return Array(depth + 1);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  bool Object(std::size_t depth) {
    if (depth > max_depth_) return false;
    ++pos_;
    Space();
    if (Eat('}')) return true;
    while (true) {
      Space();
      if (!At('"') || !String()) return false;
      Space();
      if (!Eat(':')) return false;
      Space();
      if (!Value(depth)) return false;
      Space();
      if (Eat('}')) return true;
      // After a comma the loop demands another key, so {"a":1,} fails.
      if (!Eat(',')) return false;
    }
  }

  bool Array(std::size_t depth) {
    if (depth > max_depth_) return false;
    ++pos_;
    Space();
    if (Eat(']')) return true;
    while (true) {
      Space();
      if (!Value(depth)) return false;
      Space();
      if (Eat(']')) return true;
      if (!Eat(',')) return false;
    }
  }

  bool Number() {
    Eat('-');
    // A leading zero ends the integer part: for "01" this returns true at the "1", which the
    // caller then rejects as stray text.
    if (Eat('0')) {
    } else if (Digit()) {
      while (Digit()) ++pos_;
    } else {
      return false;
    }
    if (Eat('.')) {
      if (!Digit()) return false;
      while (Digit()) ++pos_;
    }
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digit()) return false;
      while (Digit()) ++pos_;
    }
    return true;
  }

  bool String() {
    ++pos_;
    while (pos_ < s_.size()) {
      // Unsigned, so that bytes from 0x80 up don't compare as negative and fail as control
      // characters.
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return false;
        const char e = s_[pos_++];
        if (e == 'u') {
          // Only the hex digits are checked, so an escaped lone surrogate passes.
          for (int i = 0; i < 4; ++i, ++pos_) {
            if (pos_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_]))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      if (!Utf8()) return false;
    }
    return false;
  }

  // One multi-byte UTF-8 sequence: no overlong form, no surrogate, at most
  // U+10FFFF.
  bool Utf8() {
    // b does no bounds check; cont tests the position first, and String has already checked byte
    // 0.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s_[pos_ + i]); };
    const auto cont = [&](std::size_t i) { return pos_ + i < s_.size() && (b(i) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    std::size_t n;
    char32_t v;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2, v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, v = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t i = 1; i < n; ++i) {
      if (!cont(i)) return false;
      v = (v << 6) | (b(i) & 0x3F);
    }
    // E0 80 80 gives 0, an overlong form; ED A0 80 gives 0xD800, a surrogate.
    if ((n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
      return false;
    }
    pos_ += n;
    return true;
  }

  std::string_view s_;
  std::size_t max_depth_;
  // Never passes s_.size(), which keeps the substr in Literal from throwing.
  std::size_t pos_ = 0;
};

}  // namespace halvo::fuzz
