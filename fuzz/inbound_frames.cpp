// The layer that takes plain messages off the wire under Beast
// (net/inbound_frames.h), against Beast alone. Whatever a server sends after
// its handshake, a client built as the connection builds it (Beast over the
// layer, plain messages to a sink, Beast's read waiting all along, Resume
// after each message Beast completes) sees the same messages in the same
// order, and ends the same way, as a plain Beast client fed the same bytes
// cut at the same places; and both write back the same frames (pongs, the
// close Beast answers with), compared unmasked since each client masks with
// keys of its own.
//
// Both clients are compared at every point where they have done all they
// can with what has arrived, not only at the end: a layer that holds a
// message back until more bytes come, or hands Beast what it should not
// have yet, shows there.
//
// Input: a byte of settings, a byte seeding where the bytes are cut, then
// what the server sends after its handshake answer.
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "net/inbound_frames.h"
#include "support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;
using Socket = beast::test::stream;
using halvo::fuzz::AsText;

// Small enough that inputs reach it, so that both ways of refusing a message
// that is too large are compared.
constexpr std::size_t kLimit = 4096;

// The largest piece the server's bytes are cut into, picked by the input.
constexpr std::size_t kPieces[] = {1, 2, 3, 5, 9, 17, 200, SIZE_MAX};

struct Settings {
  std::size_t piece = SIZE_MAX;
  std::uint32_t seed = 1;
  // Messages read through Beast alone (the session's first reads) before
  // plain messages go to the sink.
  std::size_t beast_first = 0;
  // The answer is cut from the frames behind it, rather than arriving with
  // them.
  bool answer_alone = false;
  // The reader stops taking messages once it has had this many (0: never),
  // as a session about to close does.
  std::size_t stop_after = 0;
};

struct Message {
  std::string payload;
  std::optional<bool> text;  // unknown for what the sink took: it only has the bytes
  bool operator==(const Message& o) const { return payload == o.payload && (!text || !o.text || *text == *o.text); }
};

// What a client has seen so far.
struct Seen {
  bool open = false;  // the handshake succeeded
  std::vector<Message> messages;
  std::optional<error_code> end;
  bool stopped = false;  // the reader stopped taking messages
};

// The message count at which a reader stops: never among the first reads,
// which go to the session's caller rather than to the message handler.
std::size_t StopAt(const Settings& s) {
  if (s.stop_after == 0) return SIZE_MAX;
  return std::max(s.stop_after, s.beast_first + 1);
}

// The agent's client: Beast over the layer, driven as the connection drives
// it (ws_connection.cpp).
class LayeredClient {
 public:
  LayeredClient(Socket socket, const Settings& settings) : ws_(std::move(socket)), settings_(settings) {
    ws_.read_message_max(kLimit);
    ws_.next_layer().SetMessageLimit(kLimit);
    ws_.auto_fragment(false);
  }

  void Start() {
    ws_.async_handshake("agent.test", "/", [this](error_code ec) {
      if (ec) {
        End(ec);
        return;
      }
      seen.open = true;
      ReadOne();
    });
  }

  Seen seen;

 private:
  using Frames = halvo::net::InboundFrames<Socket>;
  Frames& Layer() { return ws_.next_layer(); }

  // The session's first reads, one message each, asked for from elsewhere.
  void ReadOne() {
    if (seen.messages.size() >= settings_.beast_first) {
      StartReading();
      return;
    }
    ws_.async_read(buf_, [this](error_code ec, std::size_t) {
      if (ec) {
        End(ec);
        return;
      }
      seen.messages.push_back({beast::buffers_to_string(buf_.data()), ws_.got_text()});
      buf_.consume(buf_.size());
      Layer().Resume();
      asio::post(ws_.get_executor(), [this] { ReadOne(); });
    });
  }

  void StartReading() {
    ReadNext();
    Layer().Deliver([this](std::string_view message) { return OnMessage(message, std::nullopt); });
  }

  void ReadNext() {
    ws_.async_read(buf_, [this](error_code ec, std::size_t) {
      if (ec) {
        End(ec);
        return;
      }
      const bool more = OnMessage(beast::buffers_to_string(buf_.data()), ws_.got_text());
      buf_.consume(buf_.size());
      // In the connection's order: the plain messages behind Beast's first,
      // then Beast's next read.
      if (more) {
        Layer().Resume();
        ReadNext();
      }
    });
  }

  bool OnMessage(std::string_view message, std::optional<bool> text) {
    FUZZ_CHECK(!seen.stopped && !seen.end);
    seen.messages.push_back({std::string(message), text});
    if (seen.messages.size() < StopAt(settings_)) return true;
    // The session closes the connection on a later turn.
    seen.stopped = true;
    asio::post(ws_.get_executor(), [this] { Layer().Abort(); });
    return false;
  }

  // A failed read closes the connection.
  void End(error_code ec) {
    FUZZ_CHECK(!seen.end);
    seen.end = ec;
    Layer().Abort();
  }

  websocket::stream<Frames> ws_;
  const Settings& settings_;
  beast::flat_buffer buf_;
};

// Beast alone, reading one message after another.
class PlainClient {
 public:
  PlainClient(Socket socket, const Settings& settings) : ws_(std::move(socket)), settings_(settings) {
    ws_.read_message_max(kLimit);
    ws_.auto_fragment(false);
  }

  void Start() {
    ws_.async_handshake("agent.test", "/", [this](error_code ec) {
      if (ec) {
        seen.end = ec;
        return;
      }
      seen.open = true;
      Read();
    });
  }

  Seen seen;

 private:
  void Read() {
    ws_.async_read(buf_, [this](error_code ec, std::size_t) {
      if (ec) {
        seen.end = ec;
        return;
      }
      seen.messages.push_back({beast::buffers_to_string(buf_.data()), ws_.got_text()});
      buf_.consume(buf_.size());
      if (seen.messages.size() >= StopAt(settings_)) {
        seen.stopped = true;
        return;
      }
      Read();
    });
  }

  websocket::stream<Socket> ws_;
  const Settings& settings_;
  beast::flat_buffer buf_;
};

// Runs whatever is ready until nothing is: every byte written so far has
// been read and acted on.
void Settle(asio::io_context& io) {
  for (;;) {
    io.restart();
    if (io.poll() == 0) return;
  }
}

// Prints what a client saw, for a failure's report.
void Print(const char* who, const Seen& seen) {
  std::fprintf(stderr, "%s: open %d, stopped %d, end %s\n", who, seen.open, seen.stopped,
               seen.end ? seen.end->message().c_str() : "none");
  for (const auto& m : seen.messages) {
    std::fprintf(stderr, "  %s %zu bytes:", !m.text ? "sink" : *m.text ? "text" : "binary", m.payload.size());
    for (std::size_t i = 0; i < m.payload.size() && i < 32; ++i) {
      std::fprintf(stderr, " %02x", static_cast<unsigned char>(m.payload[i]));
    }
    std::fprintf(stderr, "\n");
  }
}

// Compares the two clients as they go. Messages only ever grow, so each is
// compared once: an input of many small messages cut into single bytes
// stays fast.
class Comparison {
 public:
  void Check(const Seen& layered, const Seen& plain) {
    bool same = layered.open == plain.open && layered.stopped == plain.stopped &&
                layered.messages.size() == plain.messages.size();
    for (std::size_t i = checked_; same && i < layered.messages.size(); ++i) {
      same = layered.messages[i] == plain.messages[i];
    }
    // A stopped reader was closed by its owner, which a plain client does
    // not model: the layered client's read ends aborted, the plain one's
    // never.
    if (same && !layered.stopped) same = layered.end == plain.end;
    if (!same) {
      Print("layered", layered);
      Print("plain", plain);
    }
    FUZZ_CHECK(same);
    checked_ = layered.messages.size();
  }

 private:
  std::size_t checked_ = 0;
};

// The answer to a client's upgrade request, which is all the server has
// read of it.
std::string Answer(std::string_view request) {
  static constexpr std::string_view kKeyField = "Sec-WebSocket-Key: ";
  const auto at = request.find(kKeyField);
  FUZZ_CHECK(at != std::string_view::npos);
  const auto start = at + kKeyField.size();
  const auto end = request.find("\r\n", start);
  FUZZ_CHECK(end != std::string_view::npos);
  const std::string keyed = std::string(request.substr(start, end - start)) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  FUZZ_CHECK(EVP_Digest(keyed.data(), keyed.size(), digest, &digest_size, EVP_sha1(), nullptr) == 1);
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         halvo::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), digest_size)) + "\r\n\r\n";
}

// The frames a client wrote after its request, unmasked: what its peer
// reads. Each entry is the frame's first byte, then its payload.
std::vector<std::string> Unmasked(std::string_view bytes) {
  std::vector<std::string> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    FUZZ_CHECK(bytes.size() - at >= 2);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    FUZZ_CHECK((p[1] & 0x80) != 0);  // a client masks every frame
    std::uint64_t size = p[1] & 0x7F;
    std::size_t head = 2;
    if (size >= 126) {
      const std::size_t width = size == 126 ? 2 : 8;
      FUZZ_CHECK(bytes.size() - at >= head + width);
      size = 0;
      for (std::size_t i = 0; i < width; ++i) size = (size << 8) | p[head + i];
      head += width;
    }
    FUZZ_CHECK(bytes.size() - at >= head + 4 && bytes.size() - at - head - 4 >= size);
    const unsigned char* key = p + head;
    std::string frame(1, static_cast<char>(p[0]));
    for (std::size_t i = 0; i < size; ++i) frame.push_back(static_cast<char>(p[head + 4 + i] ^ key[i % 4]));
    frames.push_back(std::move(frame));
    at += head + 4 + static_cast<std::size_t>(size);
  }
  return frames;
}

// Where the server's bytes are cut: pieces of 1 to settings.piece bytes.
class Cutter {
 public:
  explicit Cutter(const Settings& s) : max_(s.piece), state_(s.seed | 1) {}
  std::size_t Next() {
    if (max_ == SIZE_MAX) return SIZE_MAX;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % max_;
  }

 private:
  std::size_t max_;
  std::uint32_t state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Settings settings;
  if (size >= 1) {
    settings.piece = kPieces[data[0] & 7];
    settings.beast_first = (data[0] >> 3) & 3;
    settings.answer_alone = (data[0] & 0x20) != 0;
    settings.stop_after = data[0] >> 6;
  }
  if (size >= 2) settings.seed = data[1];
  const std::string_view sent = size > 2 ? AsText(data + 2, size - 2) : std::string_view();

  asio::io_context io;
  Socket server_a(io), server_b(io);
  LayeredClient layered(beast::test::connect(server_a), settings);
  PlainClient plain(beast::test::connect(server_b), settings);
  layered.Start();
  plain.Start();
  Settle(io);

  // Both requests are in; what each client writes from here on is frames.
  const std::string answer_a = Answer(server_a.str());
  const std::string answer_b = Answer(server_b.str());
  server_a.clear();
  server_b.clear();
  FUZZ_CHECK(answer_a.size() == answer_b.size());
  const std::string to_a = answer_a + std::string(sent);
  const std::string to_b = answer_b + std::string(sent);

  Comparison comparison;
  Cutter cutter(settings);
  for (std::size_t at = 0; at < to_a.size();) {
    std::size_t n = std::min(cutter.Next(), to_a.size() - at);
    if (settings.answer_alone && at < answer_a.size()) n = std::min(n, answer_a.size() - at);
    asio::write(server_a, asio::buffer(to_a.data() + at, n));
    asio::write(server_b, asio::buffer(to_b.data() + at, n));
    at += n;
    Settle(io);
    comparison.Check(layered.seen, plain.seen);
  }
  FUZZ_CHECK(layered.seen.open);

  // The server goes away: both reads end, each the same way.
  server_a.close();
  server_b.close();
  Settle(io);
  comparison.Check(layered.seen, plain.seen);
  FUZZ_CHECK(layered.seen.stopped || layered.seen.end);
  const auto written_a = Unmasked(server_a.str());
  const auto written_b = Unmasked(server_b.str());
  if (written_a != written_b) {
    for (const auto& [who, frames] : {std::pair{"layered", &written_a}, std::pair{"plain", &written_b}}) {
      for (const auto& f : *frames) {
        std::fprintf(stderr, "%s wrote:", who);
        for (const char c : f) std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
        std::fprintf(stderr, "\n");
      }
    }
  }
  FUZZ_CHECK(written_a == written_b);
  return 0;
}
