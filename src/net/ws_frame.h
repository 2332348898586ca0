// The one WebSocket frame the agent writes itself: a whole text message as
// a client sends it (final, masked).
//
// Beast frames a message through a chain of asynchronous operations, a cost
// paid per message however small; a session writing thousands of log lines
// or replies a second paid it for each. The connection's writer frames the
// envelopes it has ready with this instead and hands them to the batching
// layer in one go; Beast keeps the handshake, the reading, and its own
// control frames (ping, pong, close), which reach the same layer in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvo::net {

// Appends one final text frame carrying payload, masked with key (the
// four bytes as they appear on the wire).
void AppendMaskedTextFrame(std::string& out, std::string_view payload, std::uint32_t key);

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
