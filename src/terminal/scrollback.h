// The last output of a terminal, kept for the next attach and across
// restarts: at most a fixed number of bytes, the oldest dropped first.
//
// Kept as a ring: a flood of output appends a piece per read, and cutting
// the oldest bytes off the front of a string moved the whole kept output
// for every piece.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvo::terminal {

class Scrollback {
 public:
  // Starts with the last `limit` bytes of text.
  Scrollback(std::size_t limit, std::string_view text);

  void Append(std::string_view piece);
  // What is kept, oldest byte first.
  std::string Text() const;
  bool Empty() const { return ring_.empty(); }

 private:
  const std::size_t limit_;
  std::string ring_;        // grows to limit_, then is written over from oldest_ on
  std::size_t oldest_ = 0;  // where the oldest byte is; 0 until ring_ is full
};

}  // namespace halvo::terminal
