// Lines of a command's output, for providers that parse a streamed command
// line by line (journal records, compose logs).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/byte_io.h"
#include "core/error.h"

namespace halvo::execx {

// A line together with its line feed may take at most this many bytes.
inline constexpr std::size_t kMaxLine = 65536;

// Splits a byte source at line feeds. Not thread-safe: one reader.
class LineReader {
 public:
  explicit LineReader(ByteSource& src, std::size_t max_line = kMaxLine) : src_(src), max_(max_line) {}

  // The next line without its line feed (a last line without one is still
  // a line). ErrEOF, unwrapped, at the end of the data; the source's failure
  // as it occurs; "line too long (limit N bytes)" for a line that does not
  // fit, after which the reader stays failed.
  Result<std::string> Next();

 private:
  ByteSource& src_;
  const std::size_t max_;
  std::string buf_;
  std::optional<Error> failed_;
};

}  // namespace halvo::execx
