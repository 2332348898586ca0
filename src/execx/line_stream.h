// A host command whose standard output is read line by line while it runs
// (a followed journal, compose logs), and that ends when the reader is done
// with it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "execx/execx.h"
#include "execx/line_reader.h"

namespace halvo::execx {

class LineStream {
 public:
  // Starts `name` with `args` (through Stream) under a cancellable child of
  // ctx. Fails with the start failure unchanged; nothing is left running.
  static Result<std::unique_ptr<LineStream>> Start(const Context& ctx, const std::string& name,
                                                   const std::vector<std::string>& args);
  ~LineStream() { Close(); }

  // The next line of output, waiting for it. ctx's error when ctx has
  // already ended; kErrEof when the output ended, or when ctx or the stream
  // ended while waiting; otherwise the read failure (a line longer than
  // kMaxLine ends the stream with one). One caller at a time.
  Result<std::string> Next(const Context& ctx);

  // Kills the command and its process group, waits for it and releases its
  // output; a Next blocked in another thread returns. Idempotent.
  void Close();

 private:
  LineStream(Context ctx, CancelFunc cancel, StreamOutput out)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), out_(std::move(out)), lines_(*out_.out) {}

  Context ctx_;
  CancelFunc cancel_;
  StreamOutput out_;
  LineReader lines_;
  std::once_flag closed_;
};

}  // namespace halvo::execx
