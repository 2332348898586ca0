#include "terminal/scrollback.h"

#include <algorithm>

namespace halvo::terminal {

Scrollback::Scrollback(std::size_t limit, std::string_view text) : limit_(limit) { Append(text); }

void Scrollback::Append(std::string_view piece) {
  if (limit_ == 0) return;
  if (piece.size() >= limit_) {
    ring_.assign(piece.substr(piece.size() - limit_));
    oldest_ = 0;
    return;
  }
  const std::size_t room = limit_ - ring_.size();
  if (room > 0) {
    const std::size_t n = std::min(room, piece.size());
    if (ring_.size() + n > ring_.capacity() && 2 * ring_.capacity() > limit_) {
      // Doubling would pass the limit: the ring takes its final size once.
      std::string whole;
      whole.reserve(limit_);
      whole = ring_;
      ring_.swap(whole);
    }
    ring_.append(piece.substr(0, n));
    piece.remove_prefix(n);
  }
  // Full: the piece overwrites the oldest bytes, wrapping at the end.
  while (!piece.empty()) {
    const std::size_t n = std::min(piece.size(), limit_ - oldest_);
    ring_.replace(oldest_, n, piece.substr(0, n));
    piece.remove_prefix(n);
    oldest_ = (oldest_ + n) % limit_;
  }
}

std::string Scrollback::Text() const {
  std::string out;
  out.reserve(ring_.size());
  out.append(std::string_view(ring_).substr(oldest_));
  out.append(std::string_view(ring_).substr(0, oldest_));
  return out;
}

}  // namespace halvo::terminal
