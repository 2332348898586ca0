// Cuts a stream of bytes into lines, with a limit on a line's length and a
// policy, named by each user, for a line that exceeds it.
//
// A line ends at a line feed, which is not part of it; with drop_cr, a
// carriage return just before the line feed (or at the very end of the
// data) is dropped too, and does not count against the limit. A carriage
// return anywhere else is content. Finish() delivers a last line without a
// line feed; after it the splitter starts afresh, so a caller whose data
// comes in records (the Docker Engine's frames) can end a line at each
// record's end.
//
// The limit is on a line's content, without its terminator. What happens
// to a longer line is the policy:
//   kSplit  delivered in pieces of the limit (the last piece ending where
//           the line ends), so no byte is lost and a reader never stops
//           reading: for output that must flow whatever it holds.
//   kFail   Feed or Finish fails with kErrLineTooLong, and the splitter
//           stays failed: for input where such a line means the source is
//           not what it should be.
// A limit of SIZE_MAX keeps lines whole however long they are.
//
// Not thread-safe: one splitter per stream.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace halvo {

// A line longer than the limit under LongLines::kFail. Callers say which
// limit was exceeded in a message of their own.
inline const Error kErrLineTooLong{"line too long"};

enum class LongLines { kSplit, kFail };

// The longest line of a program's output that the agent keeps whole (512 KiB
// with its line feed); longer ones are split (LongLines::kSplit). Output is
// written by programs the agent does not control, and one that prints
// gigabytes without a line feed must not grow the agent with it.
inline constexpr std::size_t kMaxOutputLine = 512 * 1024 - 1;

class LineSplitter {
 public:
  LineSplitter(std::size_t max_line, LongLines long_lines, bool drop_cr)
      : max_line_(max_line), long_lines_(long_lines), drop_cr_(drop_cr) {}

  // Appends to out the lines that data completes, in order. The views point
  // into data or into the splitter and stay valid until the next call.
  // Fails with kErrLineTooLong (kFail only) when a line exceeds the limit;
  // out then holds the lines that came before it.
  Result<void> Feed(std::string_view data, std::vector<std::string_view>& out);

  // The end of the data: appends the last line when it had no line feed.
  // Fails with kErrLineTooLong once the splitter has failed.
  Result<void> Finish(std::vector<std::string_view>& out);

 private:
  // Delivers line under the policy; false when it is too long to deliver.
  bool Deliver(std::string_view line, std::vector<std::string_view>& out);
  // Moves pending_ into held_ and returns a view of it.
  std::string_view Hold();
  std::string_view DropCr(std::string_view line) const;

  const std::size_t max_line_;
  const LongLines long_lines_;
  const bool drop_cr_;
  bool failed_ = false;
  // The start of a line whose end has not come yet.
  std::string pending_;
  // Lines assembled across calls; a deque so that views into earlier ones
  // survive later pushes. Emptied at the start of every call.
  std::deque<std::string> held_;
};

}  // namespace halvo
