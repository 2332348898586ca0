// WebSocket framing reduced to what the load tools need once a connection is
// upgraded: whole frames out of a receive buffer (unmasked in place), and
// frames appended to a send buffer. Both ends of a load run move bytes with
// plain socket reads and writes through these, so that each read or write
// carries every frame that is ready, and neither end's own overhead hides
// the agent's.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "net/ws_frame.h"

namespace halvo::bench {

constexpr std::uint8_t kOpContinuation = 0x0;
constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpClose = 0x8;
constexpr std::uint8_t kOpPing = 0x9;
constexpr std::uint8_t kOpPong = 0xA;

struct Frame {
  std::uint8_t opcode = 0;
  bool fin = true;
  std::string_view payload;  // points into the receive buffer
};

// The frame starting at data[pos], data holding `size` bytes, or nothing
// while it has not wholly arrived. A masked payload is unmasked in place;
// pos moves past the frame.
inline std::optional<Frame> NextFrame(char* data, std::size_t size, std::size_t& pos) {
  const std::size_t avail = size - pos;
  if (avail < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data + pos);
  const bool masked = (p[1] & 0x80) != 0;
  std::uint64_t len = p[1] & 0x7F;
  std::size_t head = 2;
  if (len == 126) {
    if (avail < 4) return std::nullopt;
    len = (std::uint64_t{p[2]} << 8) | p[3];
    head = 4;
  } else if (len == 127) {
    if (avail < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    head = 10;
  }
  const std::size_t key_at = head;
  if (masked) head += 4;
  if (avail < head || avail - head < len) return std::nullopt;
  Frame f;
  f.opcode = p[0] & 0x0F;
  f.fin = (p[0] & 0x80) != 0;
  char* payload = data + pos + head;
  if (masked) {
    std::uint32_t key;
    std::memcpy(&key, p + key_at, 4);
    net::MaskInPlace(payload, static_cast<std::size_t>(len), key);
  }
  f.payload = std::string_view(payload, static_cast<std::size_t>(len));
  pos += head + static_cast<std::size_t>(len);
  return f;
}

inline std::optional<Frame> NextFrame(std::string& buf, std::size_t& pos) {
  return NextFrame(buf.data(), buf.size(), pos);
}

// Appends the header of one final frame whose payload of n bytes the
// caller appends next. A client must mask what it sends; the key may be
// anything, and zero leaves the payload as it is, so a pre-encoded frame can
// be sent again and again unchanged.
inline void AppendFrameHeader(std::string& out, std::uint8_t opcode, std::size_t n, bool masked) {
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
  }
  if (masked) out.append(4, '\0');
}

// Appends one final frame (see AppendFrameHeader).
inline void AppendFrame(std::string& out, std::uint8_t opcode, std::string_view payload, bool masked) {
  AppendFrameHeader(out, opcode, payload.size(), masked);
  out.append(payload);
}

// The socket of one upgraded connection, owned, written with plain calls.
// Every write is a whole batch of frames already, so Nagle's wait would
// only delay it.
class RawSocket {
 public:
  RawSocket(int fd, bool client) : fd_(fd), client_(client) {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket() { ::close(fd_); }

  int Fd() const { return fd_; }
  // Whether this end is the client, which masks what it sends.
  bool Client() const { return client_; }

  // Writes all of bytes; false once the connection is gone.
  bool SendAll(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  bool client_;
};

}  // namespace halvo::bench
