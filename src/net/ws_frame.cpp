#include "net/ws_frame.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace halvo::net {

void AppendMaskedTextFrame(std::string& out, std::string_view payload, std::uint32_t key) {
  const std::size_t n = payload.size();
  // Largest header: 2 fixed bytes, 8 of extended length, 4 of key.
  unsigned char head[14];
  std::size_t h = 0;
  head[h++] = 0x80 | 0x1;  // final, text
  if (n < 126) {
    head[h++] = static_cast<unsigned char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    // Lengths go high byte first: 300 gives 0xFE, 0x01, 0x2C.
    head[h++] = 0x80 | 126;
    head[h++] = static_cast<unsigned char>(n >> 8);
    head[h++] = static_cast<unsigned char>(n);
  } else {
    head[h++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) head[h++] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (8 * i));
  }
  std::memcpy(head + h, &key, 4);
  h += 4;

  const std::size_t old = out.size();
  // Keeps the first old bytes and skips zero-filling the rest; payload must not point into out,
  // which may reallocate here.
  out.resize_and_overwrite(old + h + n, [&](char* p, std::size_t) {
    std::memcpy(p + old, head, h);
    MaskCopy(p + old + h, payload.data(), n, key);
    return old + h + n;
  });
}

std::optional<FrameHead> ReadFrameHead(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  FrameHead head;
  head.fin = (p[0] & 0x80) != 0;
  head.rsv = static_cast<std::uint8_t>((p[0] >> 4) & 0x7);
  head.opcode = static_cast<std::uint8_t>(p[0] & 0xF);
  head.masked = (p[1] & 0x80) != 0;
  const unsigned short7 = p[1] & 0x7F;
  std::size_t at = 2;
  if (short7 < 126) {
    head.payload_size = short7;
    head.valid_length = true;
  } else {
    const std::size_t width = short7 == 126 ? 2 : 8;
    if (bytes.size() < at + width) return std::nullopt;
    for (std::size_t i = 0; i < width; ++i) head.payload_size = (head.payload_size << 8) | p[at + i];
    at += width;
    head.valid_length =
        width == 2 ? head.payload_size >= 126 : head.payload_size > 0xFFFF && (head.payload_size >> 63) == 0;
  }
  if (head.masked) at += 4;
  if (bytes.size() < at) return std::nullopt;
  head.size = at;
  return head;
}

bool IsPlainMessage(const FrameHead& head, std::uint64_t limit) {
  return head.fin && head.rsv == 0 && (head.opcode == kOpText || head.opcode == kOpBinary) && !head.masked &&
         head.valid_length && head.payload_size <= limit;
}

void MaskInPlace(char* data, std::size_t n, std::uint32_t key) { MaskCopy(data, data, n, key); }

void MaskCopy(char* dst, const char* src, std::size_t n, std::uint32_t key) {
  // Eight bytes at a time: the key repeats every four.
  std::uint64_t key64;
  std::memcpy(&key64, &key, 4);
  std::memcpy(reinterpret_cast<char*>(&key64) + 4, &key, 4);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= key64;
    std::memcpy(dst + i, &w, 8);
  }
  const auto* k = reinterpret_cast<const unsigned char*>(&key);
  // i is a multiple of 8 on entry, so i % 4 continues the key in phase.
  for (; i < n; ++i) dst[i] = static_cast<char>(static_cast<unsigned char>(src[i]) ^ k[i % 4]);
}

std::uint32_t MaskKeys::Next() {
  // Also true on the first call, since next_ starts at kPoolKeys.
  if (next_ == kPoolKeys) {
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(pool_);
    while (got < sizeof pool_) {
      const ssize_t r = ::getrandom(bytes + got, sizeof pool_ - got, 0);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
      } else if (errno != EINTR) {
        break;
      }
    }
    // getrandom does not fail on a kernel that has it (3.17 on); should it
    // anyway, the keys still differ from frame to frame.
    if (got < sizeof pool_) {
      std::random_device rd;
      for (auto& k : pool_) k = rd();
    }
    next_ = 0;
  }
  return pool_[next_++];
}

}  // namespace halvo::net
