// The WebSocket framing the agent does itself: the one frame it writes (a
// whole text message as a client sends it, final and masked), and the head
// of the frames it reads.
//
// Beast frames and reads a message through a chain of asynchronous
// operations, a cost paid per message however small; a session writing or
// answering thousands of messages a second paid it for each. The
// connection's writer frames the envelopes it has ready with this instead
// and hands them to the batching layer in one go; its reader takes the
// plain messages off the wire itself (inbound_frames.h). Beast keeps the
// handshake, its own control frames (ping, pong, close) and every frame out
// of the ordinary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::net {

// Appends one final text frame carrying payload, masked with key (the
// four bytes as they appear on the wire).
void AppendMaskedTextFrame(std::string& out, std::string_view payload, std::uint32_t key);

// The head of a frame as it arrived, before its payload.
struct FrameHead {
  bool fin = false;
  std::uint8_t rsv = 0;  // the three reserved bits
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t payload_size = 0;
  // The length took no more bytes than it needed and, written in 64 bits,
  // has its top bit clear, as the protocol demands.
  bool valid_length = false;
  std::size_t size = 0;  // bytes of the head itself, mask key included
};

inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::uint8_t kOpPing = 0x9;
inline constexpr std::uint8_t kOpPong = 0xA;

// The head at the start of bytes, or nothing while bytes do not hold all of
// it yet.
std::optional<FrameHead> ReadFrameHead(std::string_view bytes);

// Whether a frame with this head is a whole message as a server plainly
// sends it: final, a text or binary frame, no reserved bit, not masked, its
// length in the shortest form and no larger than limit. Such a message needs
// nothing of the protocol's state but a check of its text.
bool IsPlainMessage(const FrameHead& head, std::uint64_t limit);

// XORs n bytes at data with key (the four bytes as they appear on the
// wire), the first byte with the key's first: masking and unmasking are the
// same operation.
void MaskInPlace(char* data, std::size_t n, std::uint32_t key);

// Writes the n bytes at src, masked as MaskInPlace would, to dst (which may
// be src): a frame's payload is copied and masked in one pass.
void MaskCopy(char* dst, const char* src, std::size_t n, std::uint32_t key);

// Masking keys from the kernel's random source, fetched a few hundred at a
// time. A client's keys must be unpredictable to whoever sees the traffic
// (RFC 6455 10.3). One owner; not thread-safe.
class MaskKeys {
 public:
  std::uint32_t Next();

 private:
  static constexpr std::size_t kPoolKeys = 128;
  std::uint32_t pool_[kPoolKeys];
  std::size_t next_ = kPoolKeys;
};

}  // namespace halvo::net
