// The layer above the socket (or TLS), under the WebSocket stream and its
// reading layer (inbound_frames.h), that turns many frames into one socket
// write.
//
// Writing each message with a system call of its own (and, with TLS, a
// record of its own) would have the agent spend its time in the kernel
// rather than on the envelopes. This layer gathers what is written into a
// buffer; the buffer goes to the socket in one write as soon as nobody
// holds it back. The connection's writer holds it while it frames every
// envelope that is ready into it (AppendFrames, ws_frame.h), then releases
// it: what was ready together leaves together, and a lone envelope leaves
// at once, never waiting for company. Writes Beast makes on its own (pongs,
// pings, the close frame) arrive through async_write_some, which completes
// at once, and go out the same way, in order with the messages, since
// everything passes through the one buffer.
//
// While a socket write is in flight, further writes gather in the buffer for
// the next one. The writer asks Pending() before taking more, so that a
// slow peer holds back the send queue (and with it the producers) instead of
// this buffer growing. The deadline is on progress: a write fails once no
// byte has moved for that long (into the socket, or out of the kernel's
// buffer to the peer), however long the whole batch takes, since a peer
// that takes nothing for that long is gone while a slow one is not.
//
// I/O thread only, like the stream above it.
#pragma once

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace halvo::net {

template <class Next>
class WriteBatcher {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using error_code = boost::system::error_code;

  // What the owner learns of the socket writes: each one's end (ec set on
  // failure).
  struct Hooks {
    std::function<void(error_code)> on_flushed;
    // A socket write moved no byte for the deadline; the owner closes the
    // connection, which fails the write.
    std::function<void()> on_stalled;
    // What waits for the next socket write went over the backlog limit
    // (true) or back under it (false).
    std::function<void(bool over)> on_backlog;
    // Bytes the kernel still holds for the peer (sent and not acknowledged,
    // or not sent yet), or nothing when it cannot tell.
    std::function<std::optional<std::size_t>()> unacknowledged;
  };

  explicit WriteBatcher(Next&& next) : next_(std::move(next)), timer_(next_.get_executor()) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // Takes effect at once, also for a write in flight (the handshake's ran
  // under the default).
  void SetDeadline(std::chrono::steady_clock::duration d) {
    deadline_ = d;
    if (!timer_armed_) return;
    rewatch_ = true;
    timer_.cancel();
  }
  void SetBacklogLimit(std::size_t bytes) { backlog_limit_ = bytes; }

  // While held, writes gather without being sent; Release sends them.
  void Hold() { held_ = true; }
  void Release() {
    held_ = false;
    Flush();
  }
  // Bytes waiting for the next socket write (not counting the one in flight).
  std::size_t Pending() const { return pending_.size(); }
  // Bytes written here since the start, and of them those the socket took.
  std::uint64_t Appended() const { return appended_; }
  std::uint64_t Sent() const { return sent_; }
  bool Flushing() const { return flushing_; }

  // Has fill append whole frames, framed by the caller, to what goes out
  // next: in order with Beast's own writes, since both go through here.
  template <class Fill>
  void AppendFrames(Fill&& fill) {
    if (failed_) return;
    const std::size_t before = pending_.size();
    fill(pending_);
    appended_ += pending_.size() - before;
    if (!held_) Flush();
    WatchBacklog();
  }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return next_.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          error_code ec = failed_;
          std::size_t n = 0;
          if (!ec) {
            for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs);
                 ++it) {
              const boost::asio::const_buffer b(*it);
              pending_.append(static_cast<const char*>(b.data()), b.size());
              n += b.size();
              appended_ += b.size();
            }
            if (!held_) Flush();
            WatchBacklog();
          }
          // Completion handlers never run inside their initiating call.
          boost::asio::post(next_.get_executor(), boost::beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

  // Passes the WebSocket close on to the layer below.
  friend void teardown(boost::beast::role_type role, WriteBatcher& s, error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_, ec);
  }
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, WriteBatcher& s, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_, std::forward<TeardownHandler>(handler));
  }

 private:
  // Buffers larger than this are let go at the first small write after a
  // burst, so that one burst does not stay resident for the rest of the
  // connection.
  static constexpr std::size_t kKeptBuffer = 64 * 1024;

  void WatchBacklog() {
    const bool over = pending_.size() > backlog_limit_;
    if (over == backlogged_) return;
    backlogged_ = over;
    if (hooks_.on_backlog) hooks_.on_backlog(over);
  }

  void Flush() {
    if (flushing_ || held_ || pending_.empty() || failed_) return;
    flushing_ = true;
    inflight_.swap(pending_);
    pending_.clear();
    WatchBacklog();
    written_ = 0;
    progress_at_ = std::chrono::steady_clock::now();
    if (!timer_armed_) {
      acked_seen_ = Unacknowledged();
      Watch(deadline_);
    }
    WriteSome();
  }

  // The batch goes out a socket write at a time, so that every write that
  // moves bytes counts as progress: a peer reading at 40 KB/s takes longer
  // than the deadline for a batch of 512 KiB, yet is not gone.
  void WriteSome() {
    next_.async_write_some(boost::asio::buffer(inflight_.data() + written_, inflight_.size() - written_),
                           [this](error_code ec, std::size_t n) {
                             written_ += n;
                             sent_ += n;
                             if (n > 0) {
                               progress_at_ = std::chrono::steady_clock::now();
                               // The count to measure from: this write added to it.
                               // Small writes never wait, and are not worth the call.
                               if (inflight_.size() > kKeptBuffer) acked_seen_ = Unacknowledged();
                             }
                             if (!ec && written_ < inflight_.size()) {
                               WriteSome();
                               return;
                             }
                             Flushed(ec);
                           });
  }

  void Flushed(error_code ec) {
    flushing_ = false;
    // A small write means the burst is over. After a large one the next
    // batch is likely large too: freeing the buffers then would have every
    // batch of a transfer grow its buffer again from nothing, copying and
    // faulting in its pages each time.
    const bool small = inflight_.size() <= kKeptBuffer;
    inflight_.clear();
    if (ec) {
      failed_ = ec;
      pending_.clear();
      WatchBacklog();
    } else if (pending_.empty() && small) {
      Trim();
    }
    if (hooks_.on_flushed) hooks_.on_flushed(ec);
    Flush();
  }

  // The deadline on progress. Setting and cancelling a timer for every
  // write would cost two system calls per batch; instead one timer, armed
  // only while writes go on, looks at when bytes last moved when it fires
  // and waits for the rest of the deadline counted from then.
  void Watch(std::chrono::steady_clock::duration d) {
    timer_armed_ = true;
    timer_.expires_after(d);
    timer_.async_wait([this](error_code ec) {
      timer_armed_ = false;
      if (std::exchange(rewatch_, false)) {
        if (flushing_) Watch(deadline_);
        return;
      }
      if (ec || !flushing_) return;  // quiet now: the next write arms it again
      // A socket buffer of megabytes tells the writer it has room only once
      // a third of it is free, which takes a slow peer far longer than the
      // deadline: what the kernel holds going down counts as progress too.
      const auto unacked = Unacknowledged();
      if (unacked && acked_seen_ && *unacked < *acked_seen_) progress_at_ = std::chrono::steady_clock::now();
      acked_seen_ = unacked;
      const auto idle = std::chrono::steady_clock::now() - progress_at_;
      if (idle < deadline_) {
        // Not sooner than a quarter of the deadline: the kernel's count
        // moves in steps (an acknowledgement per window update), and a look
        // a moment after the last one would find no step.
        Watch(std::max<std::chrono::steady_clock::duration>(deadline_ - idle, deadline_ / 4));
      } else if (hooks_.on_stalled) {
        hooks_.on_stalled();
      }
    });
  }

  std::optional<std::size_t> Unacknowledged() const {
    return hooks_.unacknowledged ? hooks_.unacknowledged() : std::nullopt;
  }

  void Trim() {
    if (inflight_.capacity() > kKeptBuffer) std::string().swap(inflight_);
    if (pending_.capacity() > kKeptBuffer) std::string().swap(pending_);
  }

  Next next_;
  boost::asio::steady_timer timer_;
  Hooks hooks_;
  std::chrono::steady_clock::duration deadline_ = std::chrono::seconds(15);
  std::string pending_;   // gathered for the next socket write
  std::string inflight_;  // the socket write in progress
  std::size_t backlog_limit_ = static_cast<std::size_t>(-1);
  bool backlogged_ = false;
  std::size_t written_ = 0;                // of inflight_
  std::uint64_t appended_ = 0;             // every byte written here
  std::uint64_t sent_ = 0;                 // every byte the socket took
  std::optional<std::size_t> acked_seen_;  // Unacknowledged() at the deadline's last look
  // When the last socket write moved a byte (or the batch started).
  std::chrono::steady_clock::time_point progress_at_;
  bool held_ = false;
  bool flushing_ = false;
  bool timer_armed_ = false;
  bool rewatch_ = false;  // the timer was cancelled to be armed with a new deadline
  error_code failed_;     // a socket write failed: every later write fails too
};

}  // namespace halvo::net
