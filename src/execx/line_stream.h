// A host command whose standard output is read line by line while it runs
// (a followed journal, compose logs), and that ends when the reader is done
// with it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "execx/execx.h"
#include "execx/line_reader.h"
#include "platform/output_poller.h"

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

  // Whether TakeOrPark can be used: the agent's poller could be had.
  bool CanPark() const { return readable_ != nullptr; }
  // Without waiting: appends every line in hand (reading the output only
  // while none is, as Next does) and returns true; fails as Next; or, when
  // nothing is there, returns false after arranging one call of wake, from
  // the poller's thread, once the output turns readable or ends. One
  // caller at a time, and never beside Next.
  Result<bool> TakeOrPark(std::vector<std::string>& out, std::function<void()> wake);

  // Kills the command and its process group, waits for it and releases its
  // output; a Next blocked in another thread returns, and a parked reader
  // is no longer woken (whoever closes it ends its follow). Idempotent.
  void Close();

 private:
  LineStream(Context ctx, CancelFunc cancel, StreamOutput out, OutputPoller* poller)
      : ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        out_(std::move(out)),
        lines_(*out_.out),
        readable_(poller ? std::make_unique<ReadinessWatch>(*poller) : nullptr) {}

  // Why reading stopped, as Next and TakeOrPark report it.
  Error Ended(const Error& err, const Context* ctx) const;

  Context ctx_;
  CancelFunc cancel_;
  StreamOutput out_;
  LineReader lines_;
  // Null without the agent's poller.
  const std::unique_ptr<ReadinessWatch> readable_;
  std::once_flag closed_;
};

}  // namespace halvo::execx
