// Counting the log lines of a follow as they arrive, and what that
// counting reaches alone: shared by the log benchmarks.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "control_wire.h"
#include "core/base64.h"
#include "core/json.h"
#include "protocol/runtime_records.h"

namespace halvo::bench {

// Counts the log lines of one follow as they arrive: each data frame's
// base64 is decoded (into one reused buffer) and the daemon's counter read
// from the start of its "line". Everything else that arrives is skipped.
class LineCounter {
 public:
  explicit LineCounter(std::string_view stream_id) : id_field_(fmt::format("\"id\":\"{}\"", stream_id)) {}

  // Takes one message; false once the stream has ended.
  bool Take(std::string_view m) {
    const StreamMessage msg = ReadStreamMessage(m, id_field_);
    if (msg.kind == StreamMessage::Kind::kNotOurs) return true;
    if (msg.kind == StreamMessage::Kind::kOther) return false;
    bytes_.clear();
    if (auto r = Base64DecodeTo(msg.data, bytes_); !r) Die(r.error().Message());
    auto line = StringField(bytes_, "line");
    if (!line) return true;
    ++delivered;
    long long seq = 0;
    std::from_chars(line->data(), line->data() + line->size(), seq);
    if (first_seq < 0) first_seq = seq;
    last_seq = seq;
    return true;
  }

  // Takes what arrives on wire for `window`; false when the stream ended
  // first or nothing came for 5 s.
  bool Follow(Wire& wire, Duration window) {
    const auto until = Clock::now() + window;
    bool open = true;
    const bool read = wire.ReadUntil(
        [&](std::string_view m) {
          open = Take(m);
          return open && Clock::now() < until;
        },
        std::chrono::seconds(5));
    return read && open;
  }

  std::uint64_t delivered = 0;
  long long first_seq = -1, last_seq = -1;

 private:
  const std::string id_field_;
  std::string bytes_;
};

// What a LineCounter reaches alone: a stand-in peer replays pre-encoded log
// frames, as the agent sends them, as fast as the socket takes them.
inline double LinesPerSecondAlone(Listener& listener, int seconds) {
  std::string block;
  for (int i = 0; i < 20000; ++i) {
    protocol::Envelope env;
    env.type = protocol::kTypeStream;
    env.id = "l1";
    env.op = protocol::kOpData;
    protocol::LogLine line{
        .timestamp = {}, .source = "stdout", .line = fmt::format("{} GET /api/v1/items 200 3ms user=alice", i)};
    env.data.data = *json::Encode(line);
    AppendFrame(block, kOpText, protocol::EncodeEnvelope(env), true);
  }
  auto [wire, peer] = listener.AcceptPeer();
  std::thread replay([&] {
    while (peer->Send(block)) {
    }
  });
  LineCounter counter("l1");
  const auto t0 = Clock::now();
  (void)counter.Follow(*wire, std::chrono::seconds(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  wire.reset();  // the replay's next send fails
  replay.join();
  return static_cast<double>(counter.delivered) / elapsed;
}

}  // namespace halvo::bench
