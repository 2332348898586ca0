// Lines of a command's output, for providers that parse a streamed command
// line by line (journal records, compose logs).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/byte_io.h"
#include "core/error.h"
#include "core/line_splitter.h"

namespace halvo::execx {

// A line together with its line feed may take at most this many bytes.
inline constexpr std::size_t kMaxLine = 65536;

// Splits a byte source at line feeds. A longer line than the limit means
// the command is not printing what its parser expects, so it ends the
// reading rather than being cut. Not thread-safe: one reader.
class LineReader {
 public:
  // max_line counts the line feed, and must be at least 1.
  explicit LineReader(ByteSource& src, std::size_t max_line = kMaxLine)
      : src_(src), max_(max_line), splitter_(max_line - 1, LongLines::kFail, false) {}

  // The next line without its line feed (a last line without one is still
  // a line). kErrEof, unwrapped, at the end of the data; the source's failure
  // as it occurs; "line too long (limit N bytes)" for a line that does not
  // fit, after which the reader stays failed.
  Result<std::string> Next();

  // Reads without waiting: up to buf.size() bytes, 0 when none is there.
  using ReadNowFn = std::function<Result<std::size_t>(std::span<char>)>;
  // Without waiting, through read_now instead of the source: appends every
  // line in hand, reading only while none is, and returns true; false when
  // nothing more was there. Fails as Next.
  Result<bool> TakeNow(const ReadNowFn& read_now, std::vector<std::string>& out);

 private:
  // Splits what one read of the source brought (or its failure).
  void Absorb(std::string_view chunk, const Result<std::size_t>& n);

  ByteSource& src_;
  const std::size_t max_;
  LineSplitter splitter_;
  std::deque<std::string> ready_;
  std::optional<Error> failed_;
};

}  // namespace halvo::execx
