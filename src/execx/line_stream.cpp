#include "execx/line_stream.h"

#include "core/eof.h"

namespace halvo::execx {

Result<std::unique_ptr<LineStream>> LineStream::Start(const Context& ctx, const std::string& name,
                                                      const std::vector<std::string>& args) {
  auto [child, cancel] = WithCancel(ctx);
  auto out = Stream(child, name, args);
  if (!out) {
    cancel();
    return Fail(out.error());
  }
  // Without the poller the stream is read by a waiting thread only.
  auto poller = OutputPoller::Shared();
  return std::unique_ptr<LineStream>(new LineStream(child, cancel, std::move(*out), poller ? *poller : nullptr));
}

Error LineStream::Ended(const Error& err, const Context* ctx) const {
  // Reading stops with the stream's context error when Close or the
  // caller's context ended it: for the reader that is the end of the log.
  if (err.SameAs(kErrEof) || (ctx && ctx->Done()) || ctx_.Done()) return kErrEof;
  return err;
}

Result<std::string> LineStream::Next(const Context& ctx) {
  if (auto ended = ctx.Err()) return Fail(*ended);
  auto line = lines_.Next();
  if (line) return line;
  return Fail(Ended(line.error(), &ctx));
}

Result<bool> LineStream::TakeOrPark(std::vector<std::string>& out, std::function<void()> wake) {
  auto got = lines_.TakeNow([pipe = out_.pipe.get()](std::span<char> buf) { return pipe->ReadNow(buf); }, out);
  if (!got) return Fail(Ended(got.error(), nullptr));
  if (*got) return true;
  // A pipe that turned readable since the read above wakes at once.
  if (auto armed = readable_->Arm(out_.pipe->Descriptor(), std::move(wake)); !armed) return Fail(armed.error());
  return false;
}

void LineStream::Close() {
  std::call_once(closed_, [this] {
    // The pipe leaves the poller before wait closes it.
    if (readable_) readable_->Stop();
    cancel_();
    // The exit status of a command we killed says nothing of interest.
    if (out_.wait) (void)out_.wait();
  });
}

}  // namespace halvo::execx
