#include "execx/execx.h"

#include <signal.h>

#include <algorithm>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/task_group.h"
#include "platform/fd.h"
#include "platform/process.h"

namespace halvo::execx {

Result<std::size_t> LimitWriter::Write(std::string_view data) {
  if (left_ > 0) {
    const auto forward = std::min<std::size_t>(data.size(), static_cast<std::size_t>(left_));
    if (auto written = w_.Write(data.substr(0, forward)); !written) return Fail(written.error());
    left_ -= static_cast<std::int64_t>(forward);
  }
  return data.size();
}

namespace {

class StringSink : public ByteSink {
 public:
  explicit StringSink(std::string& into) : into_(into) {}
  Result<std::size_t> Write(std::string_view data) override {
    into_.append(data);
    return data.size();
  }

 private:
  std::string& into_;
};

// Reads src to its end into dst. Ok at the end of the data, else the read's
// failure (the context's error when it ended).
Result<void> Copy(const Context& ctx, FdStream& src, ByteSink& dst) {
  char buf[32 * 1024];
  for (;;) {
    auto n = src.Read(ctx, buf);
    if (!n) {
      if (n.error().SameAs(kErrEof)) return Ok();
      return Fail(n.error());
    }
    if (auto written = dst.Write({buf, *n}); !written) return Fail(written.error());
  }
}

process::Options Command(const std::string& name, const std::vector<std::string>& args) {
  process::Options o;
  o.program = name;
  o.args = args;
  // A group of its own, so a kill on cancellation also reaches whatever the
  // command started.
  o.group = process::Group::kNew;
  o.in = process::Stdio::Null();
  o.out = process::Stdio::Pipe();
  o.err = process::Stdio::Null();
  return o;
}

}  // namespace

RunOutput Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  RunOutput result;
  std::string errors;
  const auto fail = [&](std::string_view detail) {
    if (auto diagnostic = TrimSpace(errors); !diagnostic.empty()) detail = diagnostic;
    result.err = Error(fmt::format("{} {}: {}", name, fmt::join(args, " "), detail));
    return std::move(result);
  };

  if (auto ended = ctx.Err()) return fail(ended->Message());
  auto opts = Command(name, args);
  opts.err = process::Stdio::Pipe();
  auto p = process::Process::Start(opts);
  if (!p) return fail(p.error().Message());
  auto out = p->TakeStdout();
  auto err = p->TakeStderr();

  // Standard error is read on a task of its own while this thread reads
  // standard output: a command that fills one pipe while the other is not
  // being read would otherwise never finish.
  StringSink error_sink(errors);
  LimitWriter error_limit(error_sink, kMaxStderr);
  Result<void> err_copied = Ok();
  TaskGroup copier(ctx);
  // If no task can start, the process is killed and reaped on return.
  if (auto started = copier.Go([&](const Context& c) { err_copied = Copy(c, *err, error_limit); }); !started) {
    return fail(started.error().Message());
  }
  StringSink out_sink(result.out);
  LimitWriter out_limit(out_sink, kMaxStdout);
  const Result<void> out_copied = Copy(ctx, *out, out_limit);
  const auto status = p->WaitOrKill(ctx);
  copier.Wait(Context::Background());

  if (!status) return fail(status.error().Message());
  if (!status->Success()) return fail(status->String());
  // The command succeeded but its output was cut short (ctx ended while
  // reading it): not a success.
  if (!out_copied) return fail(out_copied.error().Message());
  if (!err_copied) return fail(err_copied.error().Message());
  return result;
}

Result<StreamOutput> Stream(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  if (auto ended = ctx.Err()) return Fail(*ended);
  auto p = process::Process::Start(Command(name, args));
  if (!p) return Fail(p.error());

  // Shared by the source and the wait operation; destroyed with the last of
  // them, which kills and reaps a command nobody waited for.
  struct Running {
    struct Killer {
      process::Process* p;
      void operator()() const { (void)p->Kill(); }  // a no-op once reaped
    };
    Running(process::Process proc, const Context& c) : p(std::move(proc)), out(p.TakeStdout()), ctx(c) {}
    process::Process p;
    std::shared_ptr<FdStream> out;
    Context ctx;
    std::optional<std::stop_callback<Killer>> on_cancel;  // last: gone before p
  };
  auto running = std::make_shared<Running>(std::move(*p), ctx);
  running->on_cancel.emplace(ctx.StopToken(), Running::Killer{&running->p});

  StreamOutput result;
  result.out = std::make_unique<FdSource>(running->out, ctx);
  result.pipe = running->out;
  result.wait = [running]() -> Result<void> {
    auto status = running->p.WaitOrKill(running->ctx);
    running->out->Close();
    if (!status) return Fail(status.error());
    if (!status->Success()) return Fail(Error(status->String()));
    return Ok();
  };
  return result;
}

}  // namespace halvo::execx
