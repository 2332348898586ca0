// Descriptors: owned, and waited on so that a context or a close from
// another thread ends the wait.
//
// Closing a descriptor in one thread does not wake another thread blocked in
// read() on it, and a closed number may be reused at once by an unrelated
// open(). FdStream therefore never blocks in read() or write(): the
// descriptor is non-blocking, waits are poll() on it together with an
// eventfd that a context's end or Close() signals, and the descriptor is
// closed only once no thread is inside a call on it.
//
// Every descriptor the agent opens is close-on-exec, so that a child process
// inherits only the ones it is given.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "core/byte_io.h"
#include "core/context.h"
#include "core/error.h"

namespace halvo {

// An owned descriptor, closed on destruction. Move-only; not thread-safe.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  // The descriptor, or -1.
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership: returns the descriptor (or -1) without closing it.
  int Release() noexcept;
  // Closes the owned descriptor, if any, and owns `fd` instead.
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A new pipe, both ends close-on-exec. Fails with the system error ("pipe: ...").
Result<Pipe> OpenPipe();

// Wrapped by every failure on a stream that Close() has ended, including
// waits that Close() interrupted.
inline const Error kErrClosed{"file already closed"};

// A byte stream over one descriptor (a pipe end, a pseudo-terminal master,
// a socket) whose every wait ends when the descriptor is ready, when the
// caller's context ends, or when Close() is called from another thread.
//
// Thread safety: one thread may read and another write at the same time;
// Close() and CloseWrite() may be called from any thread at any time. Two
// threads must not read (or write) at once.
class FdStream {
 public:
  // Takes `fd`, makes it non-blocking (on its open file description, which
  // a dup shares). Fails with the system error; `fd` is closed then.
  //
  // The wake-up eventfds are made by the first wait in each direction, so
  // that a stream nobody waits on (a terminal that a poller watches, a
  // pidfd that is only looked at) holds one descriptor, not three. A wait
  // that cannot make its eventfd fails with "eventfd: ...".
  static Result<std::unique_ptr<FdStream>> Open(Fd fd);

  ~FdStream();
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  // Waits until the descriptor is readable (or hung up: the next Read tells
  // what happened). Fails with ctx's error when ctx ends first, kErrClosed
  // when the stream is closed.
  Result<void> WaitReadable(const Context& ctx);
  // Waits until the descriptor takes more bytes (or failed: the next write
  // tells). Fails like WaitReadable.
  Result<void> WaitWritable(const Context& ctx);

  // Reads up to buf.size() bytes, waiting for at least one; returns how many
  // (0 only for an empty buf). Fails with kErrEof, unwrapped, at end of file.
  // Fails with ctx's error when ctx has ended (checked before every read, so
  // a source that is never empty still stops), kErrClosed once closed, or the
  // system error ("read: ..."). A pseudo-terminal master whose other side
  // every holder has closed reports "read: Input/output error" (errno EIO),
  // the way Linux tells that a terminal ended: its owner decides what that
  // means, so it is not passed off as an end of file here.
  Result<std::size_t> Read(const Context& ctx, std::span<char> buf);

  // Reads what is there without waiting: up to buf.size() bytes, 0 when
  // nothing is there yet, or the failures of Read (but never a context's).
  // For a caller that waits for readiness itself, on many descriptors at
  // once.
  Result<std::size_t> ReadNow(std::span<char> buf);

  // The descriptor, for what the stream does not do itself (a terminal's
  // window size, registering with a poller); -1 once closed. The caller
  // must not close it, and must stop using it before it closes the stream.
  int Descriptor();

  // Writes all of data, waiting for room as often as needed. Fails with
  // ctx's error, kErrClosed, or the system error ("write: Broken pipe" when
  // the reader is gone; the agent ignores SIGPIPE); an unknown prefix may
  // have been written then.
  Result<void> WriteAll(const Context& ctx, std::string_view data);

  // Ends the writing direction: a socket is shut down for writing and can
  // still be read; any other descriptor (the write end of a pipe) is closed
  // as by Close(), which is how its reader learns that the data ended.
  void CloseWrite();

  // Ends the stream: pending and later calls fail with kErrClosed, and the
  // descriptor is closed as soon as no other thread is inside a call on it
  // (at once when none is). Idempotent.
  void Close();

 private:
  struct Waker;
  FdStream(Fd fd, bool is_socket);
  Result<void> Wait(const Context& ctx, short events, Fd& wake_fd);
  // The eventfd of wake_fd's direction, made on first use.
  Result<int> WakeFd(Fd& wake_fd);
  // Marks the descriptor in use and returns it; kErrClosed once closed.
  Result<int> Acquire();
  void Release();

  const bool is_socket_;

  std::mutex mu_;
  // One eventfd per direction, so that a reader and a writer waiting at the
  // same time never consume each other's wake-up. Made on first use, then
  // kept (and never changed) until destruction.
  Fd read_wake_;         // guarded by mu_
  Fd write_wake_;        // guarded by mu_
  Fd fd_;                // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  int users_ = 0;        // guarded by mu_: threads inside a call on fd_
};

// A ByteSource over a stream, reading under the context given here (the
// ByteSource interface carries none). Shares ownership of the stream, so
// another holder can Close() it to end a blocked Read.
class FdSource : public ByteSource {
 public:
  FdSource(std::shared_ptr<FdStream> stream, Context ctx) : stream_(std::move(stream)), ctx_(std::move(ctx)) {}
  // FdStream::Read under the bound context.
  Result<std::size_t> Read(std::span<char> buf) override { return stream_->Read(ctx_, buf); }

 private:
  std::shared_ptr<FdStream> stream_;
  Context ctx_;
};

// A ByteSink over a stream, writing under the context given here.
class FdSink : public ByteSink {
 public:
  FdSink(std::shared_ptr<FdStream> stream, Context ctx) : stream_(std::move(stream)), ctx_(std::move(ctx)) {}
  // FdStream::WriteAll under the bound context; takes all of data or fails.
  Result<std::size_t> Write(std::string_view data) override;

 private:
  std::shared_ptr<FdStream> stream_;
  Context ctx_;
};

}  // namespace halvo
