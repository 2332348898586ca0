// Exec, terminals, consoles and logs of containers.
#include "providers/docker/streams.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "core/eof.h"
#include "core/line_splitter.h"
#include "platform/fd.h"
#include "platform/output_poller.h"
#include "providers/docker/provider.h"
#include "runtime/errors.h"

namespace halvo::docker {

namespace {

// Fills buf completely; false at a clean end of the source before that.
Result<bool> ReadFull(const ReadFn& read, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = read(buf.subspan(got));
    if (!n) {
      if (Is(n.error(), kErrEof)) return false;
      return Fail(n.error());
    }
    got += *n;
  }
  return true;
}

// The Engine's multiplexed stream: 8 bytes of header (stream, 3 zero bytes,
// big-endian length) before each frame.
constexpr std::size_t kFrameHeaderSize = 8;

std::uint32_t FrameLength(const char* h) {
  return (std::uint32_t(std::uint8_t(h[4])) << 24) | (std::uint32_t(std::uint8_t(h[5])) << 16) |
         (std::uint32_t(std::uint8_t(h[6])) << 8) | std::uint32_t(std::uint8_t(h[7]));
}

}  // namespace

Result<void> Demux(const ReadFn& read, ByteSink* out, ByteSink* err) {
  char header[8];
  char buf[32 * 1024];
  while (true) {
    auto h = ReadFull(read, header);
    if (!h) return Fail(h.error());
    if (!*h) return Ok();
    ByteSink* sink = header[0] == 2 ? err : out;
    std::size_t left = FrameLength(header);
    while (left > 0) {
      auto n = read(std::span<char>(buf, std::min(left, sizeof(buf))));
      if (!n) {
        if (Is(n.error(), kErrEof)) return Ok();
        return Fail(n.error());
      }
      left -= *n;
      if (sink) {
        if (auto w = sink->Write(std::string_view(buf, *n)); !w) return Fail(w.error());
      }
    }
  }
}

runtime::LogEntry ParseLine(const runtime::LogSource& source, std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  runtime::LogEntry e;
  e.source = source;
  const auto blank = raw.find(' ');
  // Most lines start with no time at all (none was asked for): those are
  // told by their shape, without the parser's error for each.
  if (blank != std::string_view::npos && blank > 0 && HasRFC3339Shape(raw.substr(0, blank))) {
    if (auto t = ParseRFC3339(raw.substr(0, blank))) {
      e.timestamp = *t;
      e.line.data = std::string(raw.substr(blank + 1));
      return e;
    }
  }
  e.line.data = std::string(raw);
  return e;
}

namespace {

// Output of a terminal or console: the raw bytes, or with frame headers
// removed (standard output and error merged) when the container has no
// terminal. Demultiplexing happens in Read itself, so no task and no pipe
// sit between the connection and the reader.
class ConnReader {
 public:
  ConnReader(std::unique_ptr<Hijacked> conn, bool framed) : conn_(std::move(conn)), framed_(framed) {}

  // A connection closed by Close is the console's end, not a failure.
  Result<std::size_t> Read(std::span<char> buf) {
    auto n = ReadPayload(buf);
    if (!n && Is(n.error(), kErrClosed)) return Fail(kErrEof);
    return n;
  }
  Result<std::size_t> ReadPayload(std::span<char> buf) {
    if (buf.empty()) return 0;
    auto ctx = Context::Background();
    if (!framed_) return conn_->Read(ctx, buf);
    while (left_ == 0) {
      char header[8];
      auto h = ReadFull([&](std::span<char> b) { return conn_->Read(ctx, b); }, header);
      if (!h) return Fail(h.error());
      if (!*h) return Fail(kErrEof);
      left_ = FrameLength(header);
    }
    auto n = conn_->Read(ctx, buf.first(std::min<std::size_t>(buf.size(), left_)));
    if (n) left_ -= *n;
    return n;
  }
  Result<void> Write(const Context& ctx, std::string_view data) { return conn_->Write(ctx, data); }
  Result<void> Close() {
    std::call_once(closed_, [&] { conn_->Close(); });
    return Ok();
  }
  Hijacked& Conn() { return *conn_; }

 private:
  std::unique_ptr<Hijacked> conn_;
  const bool framed_;
  std::size_t left_ = 0;
  std::once_flag closed_;
};

// The connection outlives the request that opened the console; input is
// written under that request's context (for the console stream, the
// stream's), so a container that does not read its input holds a writer
// only until the stream ends.
class ContainerConsole : public runtime::Console {
 public:
  ContainerConsole(std::unique_ptr<Hijacked> conn, bool tty, Context input_ctx)
      : io_(std::move(conn), !tty), input_ctx_(std::move(input_ctx)) {}
  ~ContainerConsole() override { (void)io_.Close(); }
  Result<std::size_t> Read(std::span<char> buf) override { return io_.Read(buf); }
  Result<std::size_t> Write(std::string_view data) override {
    if (auto r = io_.Write(input_ctx_, data); !r) return Fail(r.error());
    return data.size();
  }
  Result<void> Close() override { return io_.Close(); }

 private:
  ConnReader io_;
  const Context input_ctx_;
};

class ExecTerminal : public runtime::Terminal {
 public:
  ExecTerminal(std::shared_ptr<Client> client, std::string exec_id, std::unique_ptr<Hijacked> conn)
      : client_(std::move(client)), exec_id_(std::move(exec_id)), io_(std::move(conn), false) {}
  ~ExecTerminal() override { (void)io_.Close(); }
  Result<std::size_t> Read(std::span<char> buf) override { return io_.Read(buf); }
  Result<void> Write(const Context& ctx, std::string_view data) override { return io_.Write(ctx, data); }
  // Not tied to any request: a resize from a terminal session has none.
  Result<void> Resize(std::uint16_t cols, std::uint16_t rows) override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto r = client_->ResizeExec(ctx, exec_id_, cols, rows);
    cancel();
    return Wrapped(std::move(r));
  }
  Result<void> Close() override { return io_.Close(); }

 private:
  std::shared_ptr<Client> client_;
  std::string exec_id_;
  ConnReader io_;
};

// A container's log as entries. The body reads under the Context of the
// Next call; the Context given to Logs closes the body when it ends (a
// stop callback, no task), which Next reports as the end of the log.
//
// The end of a frame ends a line, so that reading on never takes the next
// frame's header for text (the Engine splits a long line over several frames
// itself). A line longer than kMaxOutputLine is delivered in pieces: a
// terminal's output has no frames, and a container that prints without a
// line feed must not grow the agent.
//
// With the agent's poller the stream can park (TakeOrPark): it reads what
// the connection holds without waiting and otherwise has the poller wake
// its follower once the connection turns readable. Either way the
// connection is read only when the follower asks, one buffer at a time, so
// a slow follower holds the Engine back.
class LogStreamImpl : public runtime::LogStream {
 public:
  LogStreamImpl(std::unique_ptr<ReplyBody> body, bool tty, OutputPoller* poller, const Context& owner)
      : body_(std::move(body)),
        tty_(tty),
        readable_(poller ? std::make_unique<ReadinessWatch>(*poller) : nullptr),
        on_owner_end_(owner.StopToken(), Closer{body_.get(), readable_.get()}) {}
  ~LogStreamImpl() override { Closer{body_.get(), readable_.get()}(); }

  Result<runtime::LogEntry> Next(const Context& ctx) override {
    if (auto err = ctx.Err()) return Fail(*err);
    while (ready_.empty()) {
      if (auto r = ReadMore(&ctx); !r) return Fail(r.error());
    }
    runtime::LogEntry e = std::move(ready_.front());
    ready_.pop_front();
    return e;
  }
  Result<void> NextBatch(const Context& ctx, std::vector<runtime::LogEntry>& out) override {
    if (auto err = ctx.Err()) return Fail(*err);
    while (ready_.empty()) {
      if (auto r = ReadMore(&ctx); !r) return Fail(r.error());
    }
    HandOver(out);
    return Ok();
  }
  bool CanPark() const override { return readable_ != nullptr; }
  Result<bool> TakeOrPark(std::vector<runtime::LogEntry>& out, std::function<void()> wake) override {
    while (ready_.empty()) {
      auto r = ReadMore(nullptr);
      if (!r) return Fail(r.error());
      if (*r) continue;
      // Nothing without waiting: a descriptor that turned readable since
      // the read above wakes the follower at once.
      if (auto armed = readable_->Arm(body_->Descriptor(), std::move(wake)); !armed) return Fail(armed.error());
      return false;
    }
    HandOver(out);
    return true;
  }
  Result<void> Close() override {
    Closer{body_.get(), readable_.get()}();
    return Ok();
  }

 private:
  // The descriptor leaves the poller before it is closed.
  struct Closer {
    ReplyBody* body;
    ReadinessWatch* readable;
    void operator()() const {
      if (readable) readable->Stop();
      body->Close();
    }
  };

  static Error MapReadErr(const Error& err) {
    if (err.Message().find("closed") != std::string::npos) return kErrEof;
    return err;
  }

  // Moves the lines in hand to out. The rest of what one read brought is
  // split too, but no further read is made: lines in hand go out now. A
  // frame header cut by the end of the buffer waits for the next call.
  void HandOver(std::vector<runtime::LogEntry>& out) {
    while (pos_ < len_ && (tty_ || frame_left_ > 0 || len_ - pos_ >= kFrameHeaderSize)) {
      auto more = ReadMore(nullptr);
      if (!more || !*more) break;
    }
    out.reserve(out.size() + ready_.size());
    for (auto& e : ready_) out.push_back(std::move(e));
    ready_.clear();
  }

  // Up to max bytes from the buffer, refilling it from the body, under
  // *ctx or, without one, only with what is there: empty then when the
  // body has nothing yet.
  Result<std::string_view> Take(const Context* ctx, std::size_t max) {
    if (pos_ == len_) {
      auto n = ctx ? body_->Read(*ctx, buf_) : body_->ReadNow(buf_);
      if (!n) return Fail(n.error());
      pos_ = 0;
      len_ = *n;
    }
    const std::string_view out(buf_ + pos_, std::min(max, len_ - pos_));
    pos_ += out.size();
    return out;
  }

  // Reads the next piece of the body: a frame header, or text, whose
  // completed lines are queued. Fails with the read failure once no line
  // is left to deliver; the end of a line cut short by it is delivered
  // first. False, without ctx, when nothing could be read without waiting
  // (a header may be left half read: the next call goes on with it).
  Result<bool> ReadMore(const Context* ctx) {
    if (!tty_ && frame_left_ == 0) {
      while (header_got_ < kFrameHeaderSize) {
        auto piece = Take(ctx, kFrameHeaderSize - header_got_);
        if (!piece) return Fail(MapReadErr(piece.error()));
        if (piece->empty()) return false;
        std::memcpy(header_ + header_got_, piece->data(), piece->size());
        header_got_ += piece->size();
      }
      header_got_ = 0;
      source_ = header_[0] == 2 ? runtime::kLogSourceStderr : runtime::kLogSourceStdout;
      frame_left_ = FrameLength(header_);
      return true;
    }
    std::vector<std::string_view> lines;
    auto text = Take(ctx, tty_ ? SIZE_MAX : frame_left_);
    if (!text) {
      (void)lines_.Finish(lines);
      Queue(lines);
      if (!ready_.empty()) return true;
      return Fail(MapReadErr(text.error()));
    }
    if (text->empty()) return false;
    (void)lines_.Feed(*text, lines);
    Queue(lines);
    if (!tty_) {
      frame_left_ -= text->size();
      if (frame_left_ == 0) {
        // The views Feed gave live only until the splitter's next call:
        // they are queued (copied) before Finish.
        lines.clear();
        (void)lines_.Finish(lines);
        Queue(lines);
      }
    }
    return true;
  }

  void Queue(const std::vector<std::string_view>& lines) {
    const runtime::LogSource& source = tty_ ? runtime::kLogSourceStdout : source_;
    for (auto line : lines) ready_.push_back(ParseLine(source, line));
  }

  std::unique_ptr<ReplyBody> body_;
  const bool tty_;
  char buf_[4096];
  std::size_t pos_ = 0, len_ = 0;
  char header_[kFrameHeaderSize];
  std::size_t header_got_ = 0;
  std::size_t frame_left_ = 0;
  runtime::LogSource source_ = runtime::kLogSourceStdout;
  // Carriage returns are left to ParseLine, which drops any number of them.
  LineSplitter lines_{kMaxOutputLine, LongLines::kSplit, false};
  std::deque<runtime::LogEntry> ready_;
  // Null without the agent's poller: the stream cannot park then.
  const std::unique_ptr<ReadinessWatch> readable_;
  std::stop_callback<Closer> on_owner_end_;
};

// A sink that discards, for outputs nobody asked for.
class Discard : public ByteSink {
 public:
  Result<std::size_t> Write(std::string_view d) override { return d.size(); }
};

}  // namespace

Result<runtime::ExecResult> ContainerRuntime::Exec(const Context& ctx, const runtime::ExecSpec& spec) {
  if (spec.cmd.empty()) return Fail(WrapSuffix(runtime::kErrInvalidSpec, "cmd is required"));
  ExecCreate cfg;
  cfg.attach_stdin = spec.stdin_source != nullptr;
  cfg.tty = spec.tty;
  cfg.cmd = spec.cmd;
  cfg.env = spec.env;
  cfg.working_dir = spec.working_dir;
  cfg.user = spec.user;
  auto exec_id = client_->CreateExec(ctx, id_, cfg);
  if (!exec_id) return Fail(Wrap(exec_id.error()));
  auto started = client_->StartExec(ctx, *exec_id, spec.tty);
  if (!started) return Fail(Wrap(started.error()));
  std::shared_ptr<Hijacked> conn(std::move(*started));
  struct Closer {
    Hijacked& c;
    ~Closer() { c.Close(); }
  } closer{*conn};

  if (spec.stdin_source) {
    // The copier may outlive this call while its source is still blocked;
    // it holds what it uses and ends when the source ends or the
    // connection is closed.
    auto started_copy = provider_->Tasks().Go([conn, in = spec.stdin_source](const Context& tctx) {
      char buf[32 * 1024];
      while (true) {
        auto n = in->Read(buf);
        if (!n) break;
        if (!conn->Write(tctx, std::string_view(buf, *n))) return;
      }
      conn->CloseWrite();
    });
    if (!started_copy) return Fail(started_copy.error());
  }
  Discard discard;
  ByteSink* out = spec.stdout_sink ? spec.stdout_sink.get() : &discard;
  ReadFn read = [&](std::span<char> b) { return conn->Read(ctx, b); };
  if (spec.tty) {
    char buf[32 * 1024];
    while (true) {
      auto n = read(buf);
      if (!n) {
        if (Is(n.error(), kErrEof)) break;
        return Fail(n.error());
      }
      if (auto w = out->Write(std::string_view(buf, *n)); !w) return Fail(w.error());
    }
  } else if (auto r = Demux(read, out, spec.stderr_sink ? spec.stderr_sink.get() : &discard); !r) {
    return Fail(r.error());
  }
  auto code = client_->ExecExitCode(ctx, *exec_id);
  if (!code) return Fail(Wrap(code.error()));
  return runtime::ExecResult{*code};
}

Result<std::unique_ptr<runtime::Terminal>> ContainerRuntime::Terminal(const Context& ctx,
                                                                      const runtime::TerminalSpec& spec) {
  ExecCreate cfg;
  cfg.attach_stdin = true;
  cfg.tty = true;
  cfg.cmd = spec.cmd.empty() ? std::vector<std::string>{"/bin/sh", "-c",
                                                        "exec $(command -v bash || command -v sh) -l 2>/dev/null || "
                                                        "exec /bin/sh"}
                             : spec.cmd;
  cfg.env.push_back("TERM=xterm-256color");
  cfg.env.insert(cfg.env.end(), spec.env.begin(), spec.env.end());
  cfg.user = spec.user;
  auto exec_id = client_->CreateExec(ctx, id_, cfg);
  if (!exec_id) return Fail(Wrap(exec_id.error()));
  // The terminal outlives the request that opened it: its connection is
  // not bound to that request's Context.
  auto conn = client_->StartExec(Context::Background(), *exec_id, true);
  if (!conn) return Fail(Wrap(conn.error()));
  auto term = std::make_unique<ExecTerminal>(client_, *exec_id, std::move(*conn));
  if (spec.cols != 0 && spec.rows != 0) (void)term->Resize(spec.cols, spec.rows);
  return std::unique_ptr<runtime::Terminal>(std::move(term));
}

Result<std::unique_ptr<runtime::Console>> ContainerRuntime::Console(const Context& ctx) {
  auto d = client_->InspectContainer(ctx, id_);
  if (!d) return Fail(Wrap(d.error()));
  if (!d->config.open_stdin) {
    return Fail(WrapSuffix(runtime::kErrNotSupported,
                           "this container was created without an input stream; recreate it with stdin enabled to "
                           "use the console"));
  }
  auto conn = client_->Attach(Context::Background(), id_);
  if (!conn) return Fail(Wrap(conn.error()));
  return std::unique_ptr<runtime::Console>(std::make_unique<ContainerConsole>(std::move(*conn), d->config.tty, ctx));
}

Result<std::unique_ptr<runtime::LogStream>> ContainerRuntime::Logs(const Context& ctx,
                                                                   const runtime::LogOptions& opts) {
  auto d = client_->InspectContainer(ctx, id_);
  if (!d) return Fail(Wrap(d.error()));
  auto body = client_->Logs(ctx, id_, opts.follow, opts.tail, opts.timestamps);
  if (!body) return Fail(Wrap(body.error()));
  // A stream that cannot have the poller waits in its reader's thread.
  auto poller = OutputPoller::Shared();
  return std::unique_ptr<runtime::LogStream>(
      std::make_unique<LogStreamImpl>(std::move(*body), d->config.tty, poller ? *poller : nullptr, ctx));
}

}  // namespace halvo::docker
