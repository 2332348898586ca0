#include "execx/line_stream.h"

namespace halvo::execx {

Result<std::unique_ptr<LineStream>> LineStream::Start(const Context& ctx, const std::string& name,
                                                      const std::vector<std::string>& args) {
  auto [child, cancel] = WithCancel(ctx);
  auto out = Stream(child, name, args);
  if (!out) {
    cancel();
    return Fail(out.error());
  }
  return std::unique_ptr<LineStream>(new LineStream(child, cancel, std::move(*out)));
}

Result<std::string> LineStream::Next(const Context& ctx) {
  if (auto ended = ctx.Err()) return Fail(*ended);
  auto line = lines_.Next();
  if (line) return line;
  // Reading stops with the stream's context error when Close or the
  // caller's context ended it: for the reader that is the end of the log.
  if (line.error().SameAs(kErrEof) || ctx.Done() || ctx_.Done()) return Fail(kErrEof);
  return Fail(line.error());
}

void LineStream::Close() {
  std::call_once(closed_, [this] {
    cancel_();
    // The exit status of a command we killed says nothing of interest.
    if (out_.wait) (void)out_.wait();
  });
}

}  // namespace halvo::execx
