// The reader against a server that writes raw frames, plain and over TLS,
// with its frames in the same write as the handshake's answer or trickling
// in a byte at a time: plain messages, control frames, fragments and
// frames the protocol forbids arrive (or end the connection) in the order
// they were sent, and a ping is answered.
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "net/net_fixture.h"
#include "net/ws_connection.h"
#include "net/ws_frame.h"
#include "support/loopback_server.h"

namespace halvo::net {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadLimit = 100'000;

// A frame as a server writes it: the first byte as given, the length in
// its shortest form unless width (2 or 8) asks for a longer one, the
// payload masked only when asked.
std::string Frame(unsigned char first, std::string_view payload, std::size_t width = 0, bool masked = false) {
  std::string out(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  if (width == 0) width = n < 126 ? 0 : n <= 0xFFFF ? 2 : 8;
  const unsigned char mask_bit = masked ? 0x80 : 0;
  if (width == 0) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else {
    out.push_back(static_cast<char>(mask_bit | (width == 2 ? 126 : 127)));
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  std::string body(payload);
  if (masked) {
    const std::uint32_t key = 0x5A5A1234;
    out.append(reinterpret_cast<const char*>(&key), 4);
    MaskInPlace(body.data(), body.size(), key);
  }
  return out + body;
}
std::string Text(std::string_view p) { return Frame(0x81, p); }
std::string Binary(std::string_view p) { return Frame(0x82, p); }
std::string Ping(std::string_view p) { return Frame(0x89, p); }
const std::string kClose = Frame(0x88, "\x03\xe8");  // 1000, normal

struct SentFrame {
  std::uint8_t opcode;
  std::string payload;
};

// The whole frames a client sent (masked), unmasked.
std::vector<SentFrame> SentFrames(std::string_view sent) {
  std::vector<SentFrame> frames;
  while (auto head = ReadFrameHead(sent)) {
    if (sent.size() < head->size + head->payload_size) break;
    std::string payload(sent.substr(head->size, head->payload_size));
    if (head->masked) {
      std::uint32_t key;
      std::memcpy(&key, sent.data() + head->size - 4, 4);
      MaskInPlace(payload.data(), payload.size(), key);
    }
    frames.push_back({head->opcode, std::move(payload)});
    sent.remove_prefix(head->size + head->payload_size);
  }
  return frames;
}

std::vector<std::string> Pongs(std::string_view sent) {
  std::vector<std::string> pongs;
  for (auto& f : SentFrames(sent)) {
    if (f.opcode == kOpPong) pongs.push_back(std::move(f.payload));
  }
  return pongs;
}

bool SentClose(std::string_view sent) {
  for (const auto& f : SentFrames(sent)) {
    if (f.opcode == 0x8) return true;
  }
  return false;
}

enum class Pace { kWithTheAnswer, kByteByByte };

// A server that answers the upgrade and then writes frames as a test says,
// keeping what the client sends back.
class RawServer {
 public:
  RawServer(bool tls, std::string frames, Pace pace, bool hang_up)
      : tls_(tls), frames_(std::move(frames)), pace_(pace), hang_up_(hang_up) {
    testsupport::LoopbackServer::Options opts;
    if (tls) {
      opts.tls_cert_file = TestCert().cert;
      opts.tls_key_file = TestCert().key;
    }
    auto server = testsupport::LoopbackServer::Start(opts, [this](testsupport::ServerConn& conn) { Serve(conn); });
    if (!server) throw std::runtime_error(server.error().Message());
    server_ = std::move(*server);
    url_ = fmt::format("{}://localhost:{}/ws", tls ? "wss" : "ws", server_->Port());
  }

  const std::string& URL() const { return url_; }
  // What the client sent after its request, once it has closed.
  std::string Received() {
    std::unique_lock lock(mu_);
    done_cv_.wait_for(lock, 10s, [&] { return done_; });
    return received_;
  }

 private:
  void Serve(testsupport::ServerConn& conn) {
    std::string rest;
    auto header = testsupport::ReadHTTPHeader(conn, rest);
    if (!header) return;
    const std::string answer = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n\r\n",
        AcceptKey(testsupport::HeaderValue(*header, "Sec-WebSocket-Key")));
    std::string got = rest;
    char buf[4096];
    if (pace_ == Pace::kWithTheAnswer) {
      if (!conn.Write(answer + frames_)) return;
    } else {
      if (!conn.Write(answer)) return;
      // A client that has given up sends its close: a server writes nothing
      // after that.
      for (std::size_t i = 0; i < frames_.size() && !SentClose(got); ++i) {
        if (!conn.Write(std::string_view(&frames_[i], 1))) return;
        if (i < 512) std::this_thread::sleep_for(200us);
        if (const long n = conn.ReadNow(buf, sizeof buf); n > 0) got.append(buf, static_cast<std::size_t>(n));
      }
    }
    // Once the client has sent its close, the server hangs up: at once
    // over TCP, after the client's own TLS close over TLS.
    while (!hang_up_ && (tls_ || !SentClose(got))) {
      const std::size_t n = conn.Read(buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
    }
    std::lock_guard lock(mu_);
    received_ = std::move(got);
    done_ = true;
    done_cv_.notify_all();
  }

  bool tls_;
  std::string frames_;
  Pace pace_;
  bool hang_up_;
  std::unique_ptr<testsupport::LoopbackServer> server_;
  std::string url_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::string received_;
  bool done_ = false;
};

// What a reader got: its messages in order, and how reading ended.
struct Reading {
  std::vector<std::string> messages;
  std::string end;
};

class Reader {
 public:
  explicit Reader(WsConnection& conn) {
    conn.StartReading({
        .on_message =
            [this](std::string_view m) {
              std::lock_guard lock(mu_);
              got_.messages.emplace_back(m);
              return true;
            },
        .on_error =
            [this](const Error& err) {
              std::lock_guard lock(mu_);
              got_.end = err.Message();
              ended_ = true;
              cv_.notify_all();
            },
    });
  }
  Reading Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return ended_; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Reading got_;
  bool ended_ = false;
};

Result<std::unique_ptr<WsConnection>> DialRaw(const RawServer& server) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  return WsConnection::Dial(ctx, DialOptions{.url = server.URL(), .read_limit = kReadLimit});
}

TEST(WsRead, FramesArriveOrEndTheConnectionInTheOrderSent) {
  const std::string big(70'000, 'y');  // a 64-bit length
  const std::string cut = Text("bcdef");
  const struct Case {
    std::string name;
    std::string frames;                 // what the server writes after its answer
    std::vector<std::string> messages;  // what the reader gets, in order
    std::string end;                    // part of the error reading ends with
    std::vector<std::string> pongs;     // the pongs the server gets back
    bool hang_up = false;               // the server closes the socket after writing
  } cases[] = {
      {"plain messages of every length form",
       Text("one") + Binary(std::string("\0\xff two", 6)) + Text(std::string(300, 'x')) + Text(big) + kClose,
       {"one", std::string("\0\xff two", 6), std::string(300, 'x'), big},
       "gracefully closed"},
      {"a ping between messages is answered",
       Text("a") + Ping("hi") + Text("b") + kClose,
       {"a", "b"},
       "gracefully closed",
       {"hi"}},
      {"a fragmented message around a ping, then a plain one",
       Frame(0x01, "ab") + Ping("p") + Frame(0x00, "c") + Frame(0x80, "d") + Text("ef") + kClose,
       {"abcd", "ef"},
       "gracefully closed",
       {"p"}},
      {"binary holds any bytes", Binary("\xc0\x80") + kClose, {"\xc0\x80"}, "gracefully closed"},
      {"nothing is read after a close", Text("a") + kClose + Text("after"), {"a"}, "gracefully closed"},
      {"a masked frame", Text("a") + Frame(0x81, "b", 0, true) + Text("c"), {"a"}, "was masked"},
      {"reserved bits", Text("a") + Frame(0xC1, "b") + Text("c"), {"a"}, "reserved bits"},
      {"an opcode that means nothing", Text("a") + Frame(0x83, "x"), {"a"}, "illegal opcode"},
      {"text that is not UTF-8", Text("a") + Text("\xc0\x80") + Text("c"), {"a"}, "not valid utf8"},
      {"a length not in its shortest form", Text("a") + Frame(0x81, "abc", 2), {"a"}, "not canonical"},
      {"a message over the limit", Text("a") + Text(std::string(kReadLimit + 1, 'z')), {"a"}, "exceeded"},
      {"a continuation with nothing to continue", Frame(0x80, "x"), {}, "continuation frame was unexpected"},
      {"a new message inside a fragmented one", Frame(0x01, "ab") + Text("cd"), {}, "data frame was unexpected"},
      {"the server hangs up inside a frame", Text("a") + cut.substr(0, 4), {"a"}, "End of file", {}, true},
  };
  for (const bool tls : {false, true}) {
    for (const Pace pace : {Pace::kWithTheAnswer, Pace::kByteByByte}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", c.name, tls ? "wss" : "ws",
                                 pace == Pace::kByteByByte ? "byte by byte" : "with the answer"));
        RawServer server(tls, c.frames, pace, c.hang_up);
        auto conn = DialRaw(server);
        ASSERT_TRUE(conn) << conn.error().Message();
        Reader reader(**conn);
        const Reading got = reader.Wait();
        EXPECT_EQ(got.messages, c.messages);
        // Over TLS, a server still writing when the client closes makes
        // the client's TLS close fail, and that failure is what reading
        // reports; it must end all the same.
        if (tls) {
          EXPECT_FALSE(got.end.empty());
        } else {
          EXPECT_NE(got.end.find(c.end), std::string::npos) << got.end;
        }
        conn->reset();
        EXPECT_EQ(Pongs(server.Received()), c.pongs);
      }
    }
  }
}

// The first message is read on its own, before the reading proper starts:
// what came with it in the same write waits, in order.
TEST(WsRead, WhatFollowsTheFirstMessageWaitsForTheReader) {
  RawServer server(false, Text("welcome") + Text("1") + Ping("x") + Text("2") + kClose, Pace::kWithTheAnswer, false);
  auto conn = DialRaw(server);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto first = (*conn)->ReadOne(Context::Background(), 5s);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "welcome");
  std::this_thread::sleep_for(50ms);
  Reader reader(**conn);
  const Reading got = reader.Wait();
  EXPECT_EQ(got.messages, (std::vector<std::string>{"1", "2"}));
  EXPECT_NE(got.end.find("gracefully closed"), std::string::npos) << got.end;
  conn->reset();
  EXPECT_EQ(Pongs(server.Received()), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace halvo::net
