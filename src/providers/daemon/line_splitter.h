// Cuts a daemon's output into lines.
//
// Lines end at a line feed, which is dropped together with a carriage
// return just before it; a last line without a line feed is delivered by
// finish(). A line is at most kMaxLineBytes long (512 KiB with its line
// feed): a longer one is delivered in pieces of that size, so the reader
// never stops reading the pipe and the daemon never blocks on a full one,
// and no byte of its output is lost.
//
// Not thread-safe: one splitter per output stream.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::daemon {

inline constexpr std::size_t kMaxLineBytes = 512 * 1024 - 1;

class lineSplitter {
 public:
  // Appends the lines that data completes to out. The views point into data
  // or into the splitter and stay valid until the next call.
  void feed(std::string_view data, std::vector<std::string_view>& out);
  // Appends the unterminated last line, if any.
  void finish(std::vector<std::string_view>& out);

 private:
  // Moves pending_ into held_ and returns a view of it.
  std::string_view hold();

  std::string pending_;
  // Lines assembled across reads; a deque so that views into earlier ones
  // survive later pushes.
  std::deque<std::string> held_;
};

}  // namespace halvo::daemon
