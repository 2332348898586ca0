// The layer between the WebSocket stream and the one below it that takes
// plain messages off the wire itself.
//
// Beast completes every message it reads through a handler of its own, run
// on a later turn of the I/O loop, and each turn asks the kernel for events
// first: a peer with many calls in flight cost the agent an epoll_wait and a
// chain of composed operations for every message. This layer reads the
// socket into a buffer of its own and, once the reader has asked for it
// (Deliver), hands every whole plain message in that buffer (a final,
// unmasked text or binary frame, within the size limit, text that is
// UTF-8; IsPlainMessage) straight to the reader, one after another in one
// turn, without a copy.
//
// Everything else goes to Beast, byte for byte as it came: the handshake's
// answer, control frames (ping, pong, close), fragmented messages, and every
// frame the protocol forbids, which Beast refuses as it always did. Beast
// keeps a read waiting on this layer all along, and is only ever handed
// whole frames, so that between them it stands at a frame boundary and
// never learns of the messages read past it. Order holds: a frame becomes
// Beast's only while Beast waits for one, and once Beast has one that may
// end in a message or in the end of the connection (anything but a
// well-formed ping or pong), plain messages wait until the reader has had
// Beast's read of it (Resume).
//
// Until the handshake's answer has been read, the layer only passes bytes
// on, up to the end of the answer's header: Beast must not receive the
// frames behind it in its own buffer. An answer other than "101" leaves the
// layer passing everything through.
//
// I/O thread only, like the stream above it.
#pragma once

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/utf8.h"
#include "net/ws_frame.h"

namespace halvo::net {

template <class Next>
class InboundFrames {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using error_code = boost::system::error_code;
  // Takes one plain message, valid only during the call. Returns false to
  // have no more delivered (the reader is about to close the connection).
  using Sink = std::function<bool(std::string_view message)>;

  explicit InboundFrames(Next&& next) : next_(std::move(next)) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // Plain messages larger than this go to Beast, which refuses them.
  void SetMessageLimit(std::uint64_t limit) { limit_ = limit; }

  // From now on plain messages go to sink.
  void Deliver(Sink sink) {
    sink_ = std::move(sink);
    Pump();
  }

  // While held, nothing more is handed on (to the reader or to Beast) and
  // the socket is not read, beyond the rest of a frame Beast already has.
  void Hold(bool hold) {
    held_ = hold;
    if (!hold) Pump();
  }

  // Beast's read for a message has ended: plain messages may go on.
  void Resume() {
    beast_owns_ = false;
    Pump();
  }

  // The connection is closing: nothing more is delivered, and a read Beast
  // has waiting fails as one on the closed socket would.
  void Abort() {
    stopped_ = true;
    if (!failed_) failed_ = boost::asio::error::operation_aborted;
    Pump();
  }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          beast_want_count_ = 0;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs) && beast_want_count_ < beast_want_.size(); ++it) {
            const boost::asio::mutable_buffer b(*it);
            if (b.size() > 0) beast_want_[beast_want_count_++] = b;
          }
          beast_read_ = std::make_unique<BeastReadOf<decltype(handler)>>(std::move(handler));
          if (beast_want_count_ == 0) {
            CompleteBeast({}, 0);  // nothing asked for: nothing to wait for
            return;
          }
          Pump();
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return next_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

  friend void teardown(boost::beast::role_type role, InboundFrames& s, error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_, ec);
  }
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, InboundFrames& s, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_, std::forward<TeardownHandler>(handler));
  }

 private:
  // What one socket read asks for at least: enough for a burst of small
  // messages, or a good piece of a large one.
  static constexpr std::size_t kReadChunk = 64 * 1024;
  // What the buffer may keep reserved once a large message has gone.
  static constexpr std::size_t kKeptBuffer = 1024 * 1024;
  static constexpr std::uint64_t kEverything = std::numeric_limits<std::uint64_t>::max();

  enum class Phase { kAnswer, kFrames, kPassThrough };

  // A read Beast has waiting: its handler, of whichever operation asked.
  struct BeastRead {
    virtual ~BeastRead() = default;
    virtual void Complete(executor_type ex, error_code ec, std::size_t n) = 0;
  };
  template <class Handler>
  struct BeastReadOf final : BeastRead {
    explicit BeastReadOf(Handler&& h) : handler(std::move(h)) {}
    void Complete(executor_type ex, error_code ec, std::size_t n) override {
      // Completion handlers never run inside their initiating call.
      boost::asio::post(ex, boost::beast::bind_front_handler(std::move(handler), ec, n));
    }
    Handler handler;
  };

  std::string_view Buffered() const {
    const auto data = buf_.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // Hands out whatever can go now, and reads the socket when that takes
  // more bytes. Runs again from every event that may let more go.
  void Pump() {
    if (pumping_) return;  // a sink's call may end in here: the loop below goes on
    if (stopped_ && failed_) {
      if (beast_read_) CompleteBeast(failed_, 0);
      return;
    }
    pumping_ = true;
    // Bytes the socket must give before anything more can go; 0: none asked.
    std::size_t missing = 0;
    for (;;) {
      if (for_beast_ > 0) {
        if (!beast_read_) break;
        if (buf_.size() == 0) {
          missing = 1;
          break;
        }
        ServeBeast();
        continue;
      }
      if (phase_ == Phase::kPassThrough) {
        for_beast_ = kEverything;
        continue;
      }
      if (phase_ == Phase::kAnswer) {
        if (!beast_read_) break;
        if (!EndOfAnswer()) {
          missing = 1;
          break;
        }
        continue;
      }
      if (stopped_ || held_) break;
      const std::string_view buffered = Buffered();
      const auto head = ReadFrameHead(buffered);
      const bool direct = sink_ && !beast_owns_;
      if (!head) {
        if (direct || beast_read_) missing = 1;
        break;
      }
      if (direct && IsPlainMessage(*head, limit_)) {
        const std::size_t total = head->size + static_cast<std::size_t>(head->payload_size);
        const bool whole = buffered.size() >= total;
        const std::string_view payload = buffered.substr(head->size, (whole ? total : buffered.size()) - head->size);
        // Text is checked as it comes, as Beast does: a frame whose text can
        // no longer be UTF-8 is refused at once, not once all of it is in.
        bool text_ok = true;
        if (head->opcode == kOpText) {
          const auto checked = utf8::ValidSoFar(payload, text_checked_);
          text_ok = checked && (!whole || *checked == payload.size());
          if (text_ok) text_checked_ = *checked;
        }
        if (text_ok && !whole) {
          missing = total - buffered.size();
          break;
        }
        if (text_ok) {
          text_checked_ = 0;
          const bool more = sink_(payload);
          buf_.consume(total);
          if (!more) stopped_ = true;
          continue;
        }
        // Text that is not UTF-8: Beast fails the connection as it should.
      }
      // A frame becomes Beast's only while Beast waits for one: whatever
      // it was given before has then been seen through, and only then is
      // it known whether plain messages must wait behind this one.
      if (!beast_read_) break;
      text_checked_ = 0;
      for_beast_ = head->payload_size > kEverything - head->size ? kEverything : head->size + head->payload_size;
      if (!IsPlainPingOrPong(*head)) beast_owns_ = true;
    }
    if (buf_.size() == 0 && buf_.capacity() > kKeptBuffer) buf_.shrink_to_fit();
    pumping_ = false;
    if (missing > 0) ReadSocket(missing);
  }

  // Passes on the answer's bytes up to the end of its header ("\r\n\r\n");
  // returns whether there were any. The answer's first line decides what
  // the bytes after it are.
  bool EndOfAnswer() {
    const std::string_view buffered = Buffered();
    std::size_t n = 0;
    while (n < buffered.size() && phase_ == Phase::kAnswer) {
      const char c = buffered[n++];
      if (status_line_.size() < kSwitching.size()) status_line_.push_back(c);
      matched_ = c == kEndOfHeader[matched_] ? matched_ + 1 : (c == kEndOfHeader[0] ? 1 : 0);
      if (matched_ == kEndOfHeader.size()) {
        phase_ = status_line_ == kSwitching ? Phase::kFrames : Phase::kPassThrough;
      }
    }
    for_beast_ = n;
    return n > 0;
  }

  // A ping or pong Beast answers or reports and goes on reading: anything
  // else it is handed may end in a message or in the end of the
  // connection, and must be seen through before the next plain message.
  static bool IsPlainPingOrPong(const FrameHead& head) {
    return (head.opcode == kOpPing || head.opcode == kOpPong) && head.fin && head.rsv == 0 && !head.masked &&
           head.payload_size <= 125;
  }

  // Copies what Beast may have of the buffered bytes into its read.
  void ServeBeast() {
    const std::string_view buffered = Buffered();
    std::size_t n = buffered.size();
    if (for_beast_ < n) n = static_cast<std::size_t>(for_beast_);
    std::size_t given = 0;
    for (std::size_t i = 0; i < beast_want_count_ && given < n; ++i) {
      given += boost::asio::buffer_copy(beast_want_[i], boost::asio::buffer(buffered.data() + given, n - given));
    }
    buf_.consume(given);
    if (for_beast_ != kEverything) for_beast_ -= given;
    CompleteBeast({}, given);
  }

  void CompleteBeast(error_code ec, std::size_t n) {
    auto read = std::move(beast_read_);
    read->Complete(next_.get_executor(), ec, n);
  }

  void ReadSocket(std::size_t missing) {
    if (reading_) return;
    if (failed_) {
      // Whatever was left to deliver is gone; a read Beast has waiting
      // learns why.
      if (beast_read_) CompleteBeast(failed_, 0);
      return;
    }
    reading_ = true;
    next_.async_read_some(buf_.prepare(missing > kReadChunk ? missing : kReadChunk),
                          [this](error_code ec, std::size_t n) {
                            reading_ = false;
                            if (ec) {
                              if (!failed_) failed_ = ec;
                            } else {
                              buf_.commit(n);
                            }
                            Pump();
                          });
  }

  static constexpr std::string_view kEndOfHeader = "\r\n\r\n";
  static constexpr std::string_view kSwitching = "HTTP/1.1 101";

  Next next_;
  boost::beast::flat_buffer buf_;  // read from the socket, not yet handed on
  Sink sink_;
  std::uint64_t limit_ = kEverything;
  Phase phase_ = Phase::kAnswer;
  std::string status_line_;  // the answer's first bytes
  std::size_t matched_ = 0;  // bytes of kEndOfHeader just passed
  // Bytes at the front of the buffer (and after it) that are Beast's: the
  // rest of the answer, or of a frame Beast was given.
  std::uint64_t for_beast_ = 0;
  // Bytes of the text of the plain message at the front already checked.
  std::size_t text_checked_ = 0;
  // Beast was given a frame that may end in a message it has not yet
  // completed: plain messages wait behind it.
  bool beast_owns_ = false;
  // Beast's waiting read: its handler and where the bytes go.
  std::unique_ptr<BeastRead> beast_read_;
  std::array<boost::asio::mutable_buffer, 4> beast_want_;
  std::size_t beast_want_count_ = 0;
  bool reading_ = false;
  bool pumping_ = false;
  bool stopped_ = false;
  bool held_ = false;  // Hold
  error_code failed_;  // the socket read failed: nothing more comes
};

}  // namespace halvo::net
