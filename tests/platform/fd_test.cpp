#include "platform/fd.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "support/matchers.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Like the agent, the tests take a vanished reader as a write error, not a signal.
const bool kSigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// A pipe whose read end is an FdStream.
struct PipeReader {
  std::unique_ptr<FdStream> stream;
  Fd write;
};

PipeReader ReaderOfPipe() {
  auto p = OpenPipe();
  EXPECT_THAT(p, IsOk());
  auto stream = FdStream::Open(std::move(p->read));
  EXPECT_THAT(stream, IsOk());
  return {std::move(*stream), std::move(p->write)};
}

// Reads until the end or a failure; returns the bytes and the final error.
std::pair<std::string, Error> ReadAll(ByteSource& src) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return {out, n.error()};
    out.append(buf, *n);
  }
}

TEST(Fd, OwnsItsDescriptor) {
  auto p = OpenPipe();
  ASSERT_THAT(p, IsOk());
  const int r = p->read.Get();
  const int w = p->write.Get();
  EXPECT_EQ(fcntl(r, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(w, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  Fd moved = std::move(p->read);
  EXPECT_FALSE(p->read.Valid());
  EXPECT_EQ(moved.Get(), r);
  moved = Fd();  // assignment closes what it held
  EXPECT_FALSE(IsOpen(r));

  const int released = p->write.Release();
  EXPECT_EQ(released, w);
  EXPECT_FALSE(p->write.Valid());
  EXPECT_TRUE(IsOpen(w));
  { Fd again(released); }
  EXPECT_FALSE(IsOpen(w));
}

TEST(FdStream, ReadsWhatWasWrittenThenEndOfFile) {
  auto pipe = ReaderOfPipe();
  ASSERT_EQ(write(pipe.write.Get(), "abc", 3), 3);
  pipe.write.Reset();
  FdSource src(std::move(pipe.stream), Context::Background());
  auto [out, err] = ReadAll(src);
  EXPECT_EQ(out, "abc");
  EXPECT_TRUE(err.SameAs(kErrEof)) << err.Message();
}

TEST(FdStream, ContextEndWakesABlockedRead) {
  struct Case {
    const char* name;
    bool deadline;
    const Error& want;
  };
  const Case cases[] = {{"cancel", false, kErrCanceled}, {"deadline", true, kErrDeadlineExceeded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = ReaderOfPipe();
    auto [ctx, cancel] = c.deadline ? WithTimeout(Context::Background(), 30ms) : WithCancel(Context::Background());
    auto reading = std::async(std::launch::async, [&, ctx = ctx] {
      char buf[16];
      return pipe.stream->Read(ctx, buf);
    });
    if (!c.deadline) {
      std::this_thread::sleep_for(20ms);
      cancel();
    }
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    EXPECT_THAT(reading.get(), ErrorIs(c.want));

    // The stream still works under another context.
    ASSERT_EQ(write(pipe.write.Get(), "x", 1), 1);
    char buf[16];
    EXPECT_THAT(pipe.stream->Read(Context::Background(), buf), IsOk());
  }
}

TEST(FdStream, CloseFromAnotherThreadWakesABlockedReadAndClosesTheDescriptor) {
  auto pipe = ReaderOfPipe();
  auto shared = std::shared_ptr<FdStream>(std::move(pipe.stream));
  FdSource src(shared, Context::Background());
  auto reading = std::async(std::launch::async, [&] { return ReadAll(src); });
  std::this_thread::sleep_for(20ms);
  shared->Close();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto [out, err] = reading.get();
  EXPECT_THAT(err, ErrorIs(kErrClosed));
  shared->Close();  // twice is harmless

  // The read end is gone: the writer now sees a broken pipe.
  EXPECT_EQ(write(pipe.write.Get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(FdStream, WriteAllCompletesPartialWritesOnAFullPipe) {
  auto p = OpenPipe();
  ASSERT_THAT(p, IsOk());
  auto writer = FdStream::Open(std::move(p->write));
  ASSERT_THAT(writer, IsOk());
  auto reader = FdStream::Open(std::move(p->read));
  ASSERT_THAT(reader, IsOk());

  // 1 MiB of a pattern through a 64 KiB pipe, read slowly from the other end.
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  auto reading = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);  // let the pipe fill up first
    FdSource src(std::move(*reader), Context::Background());
    return ReadAll(src);
  });
  std::shared_ptr<FdStream> w = std::move(*writer);
  FdSink sink(w, Context::Background());
  auto written = sink.Write(data);
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(*written, data.size());
  w->CloseWrite();  // a pipe's write end: closed, so the reader sees the end

  auto [out, err] = reading.get();
  EXPECT_TRUE(err.SameAs(kErrEof)) << err.Message();
  EXPECT_TRUE(out == data) << "got " << out.size() << " bytes, want " << data.size();
}

TEST(FdStream, WriteFailsWhenTheReaderIsGoneOrTheContextEnds) {
  auto p = OpenPipe();
  ASSERT_THAT(p, IsOk());
  auto writer = FdStream::Open(std::move(p->write));
  ASSERT_THAT(writer, IsOk());

  // Blocked on a full pipe: the context ends the wait.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_THAT((*writer)->WriteAll(ctx, std::string(1 << 20, 'x')), ErrorIs(kErrDeadlineExceeded));

  p->read.Reset();
  EXPECT_THAT((*writer)->WriteAll(Context::Background(), "more"), IsError("write: Broken pipe"));
}

TEST(FdStream, PseudoTerminalMasterFailsWithIoErrorWhenTheTerminalSideCloses) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << "openpty: " << strerror(errno);
  Fd slave_fd(slave);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  auto stream = FdStream::Open(Fd(master));
  ASSERT_THAT(stream, IsOk());

  // Nothing written yet: a read blocks until cancelled.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  char buf[64];
  EXPECT_THAT((*stream)->Read(ctx, buf), ErrorIs(kErrDeadlineExceeded));

  // The terminal turns "\n" into "\r\n" on output.
  ASSERT_EQ(write(slave_fd.Get(), "hello\n", 6), 6);
  tcdrain(slave_fd.Get());
  slave_fd.Reset();
  FdSource src(std::move(*stream), Context::Background());
  auto [out, err] = ReadAll(src);
  EXPECT_EQ(out, "hello\r\n");
  // Not an end of file: a terminal's owner tells its end from a failure.
  EXPECT_TRUE(IsErrno(err, EIO)) << err.Message();
  EXPECT_EQ(err.Message(), "read: Input/output error");
}

}  // namespace
}  // namespace halvo
