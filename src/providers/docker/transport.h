// Inside the Docker module only: the byte transport under the Engine client.
// Includes Beast; never include it from a public header.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/context.h"
#include "core/eof.h"
#include "core/error.h"
#include "platform/fd.h"
#include "runtime/errors.h"

namespace halvo::docker::transport {

namespace http = boost::beast::http;
namespace asio = boost::asio;

// Beast's synchronous stream concept over an FdStream, reading and writing
// under one Context. The last failure is kept as an Error so that a
// cancellation or a closed stream keeps its identity in the chain.
struct SyncStream {
  // Writes of at most this many bytes in all are gathered into one.
  static constexpr std::size_t kGatherLimit = 4096;

  FdStream* stream;
  const Context* ctx;
  std::optional<Error> failure;
  std::size_t bytes_read = 0;
  // Reads only what is there: a read that would wait fails with
  // would_block instead, and the parser keeps its state for the next try.
  bool now = false;

  template <class Buffers>
  std::size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      const std::span<char> into(static_cast<char*>(b.data()), b.size());
      auto n = now ? stream->ReadNow(into) : stream->Read(*ctx, into);
      if (n && *n == 0) {
        ec = asio::error::would_block;
        return 0;
      }
      if (!n) {
        if (Is(n.error(), kErrEof)) {
          ec = asio::error::eof;
        } else {
          failure = n.error();
          ec = asio::error::operation_aborted;
        }
        return 0;
      }
      bytes_read += *n;
      return *n;
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& bufs) {
    boost::system::error_code ec;
    auto n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    // A request's head comes as a dozen small pieces (method, target,
    // each field): sent as one write, not a system call and a wake-up of
    // the Engine's reader per piece.
    if (const std::size_t size = asio::buffer_size(bufs); size > 0 && size <= kGatherLimit) {
      char gathered[kGatherLimit];
      asio::buffer_copy(asio::buffer(gathered, size), bufs);
      if (auto r = stream->WriteAll(*ctx, std::string_view(gathered, size)); !r) {
        failure = r.error();
        ec = asio::error::operation_aborted;
        return 0;
      }
      return size;
    }
    std::size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = stream->WriteAll(*ctx, std::string_view(static_cast<const char*>(b.data()), b.size()));
      if (!r) {
        failure = r.error();
        ec = asio::error::operation_aborted;
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& bufs) {
    boost::system::error_code ec;
    auto n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The failure behind ec: the stream's own, else Beast's text.
  Error Explain(const boost::system::error_code& ec) const {
    if (failure) return *failure;
    if (ec == asio::error::eof || ec == http::error::end_of_stream) return kErrEof;
    return Error(ec.message());
  }
};

// One connection to the Engine with the bytes read past the last message.
struct Conn {
  std::shared_ptr<FdStream> stream;
  boost::beast::flat_buffer buffer;
  Clock::time_point idle_since{};
  bool reused = false;
};

inline Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& path) {
  if (auto err = ctx.Err()) return Fail(*err);
  // A refused or missing socket means the Engine is down; callers report
  // that as the provider being unavailable, not as an internal fault.
  auto unavailable = [&](int err) {
    return Error("dial unix " + path + ": " + std::strerror(err), runtime::kErrUnavailable);
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Fail(Error("dial unix " + path + ": path too long"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno("socket", errno));
  // A local connect completes or fails at once; only a full listen backlog
  // could make it wait, and then briefly.
  int rc;
  do {
    rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(unavailable(errno));
  auto stream = FdStream::Open(std::move(fd));
  if (!stream) return Fail(stream.error());
  auto c = std::make_unique<Conn>();
  c->stream = std::shared_ptr<FdStream>(std::move(*stream));
  return c;
}

}  // namespace halvo::docker::transport
