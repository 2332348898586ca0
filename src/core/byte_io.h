// Byte streams as runtimes exchange them: the input and outputs of a
// command run inside a runtime, and the two directions of a console or a
// terminal.
//
// Deliberately minimal (one virtual call each way) so that a buffer, a pipe,
// a socket or a stream frame queue can each sit behind them with a few lines.
// Whether one object may be used from several threads is up to the
// implementation and says so where it matters.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/eof.h"
#include "core/error.h"

namespace halvo {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Blocks until at least one byte is available and copies up to buf.size()
  // bytes into buf, returning how many (at least 1 for a non-empty buf).
  // Returns kErrEof, unwrapped, once no byte will ever come again, and any
  // other failure as it occurs. Bytes delivered before a failure are never
  // lost: a source that hits the end or an error after copying some bytes
  // returns the count now and the error on the next call.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;

  // Takes data and returns how many bytes it took; a sink that succeeds
  // takes all of data. A failure means the sink took an unknown prefix and
  // will most likely fail again: callers stop writing to it.
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

}  // namespace halvo
