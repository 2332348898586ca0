#include "providers/plugin/response_reader.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/eof.h"

namespace halvo::plugin {

Result<std::string> readResponseLine(const Context& ctx, FdStream& out, std::size_t limit) {
  std::array<char, 64 * 1024> buf;
  // The line being read: its length, and its bytes only when it may be the
  // response, so a long banner costs no memory.
  std::string line;
  std::size_t len = 0;
  bool candidate = false;

  auto finish = [&]() -> std::optional<std::string> {
    if (candidate) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::move(line);
    }
    line.clear();
    len = 0;
    return std::nullopt;
  };

  for (;;) {
    auto n = out.Read(ctx, buf);
    if (!n) {
      if (Is(n.error(), ErrEOF) && len > 0) {
        if (auto resp = finish()) return std::move(*resp);
      }
      return Fail(n.error());
    }
    std::string_view data(buf.data(), *n);
    while (!data.empty()) {
      const auto nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (len == 0 && !piece.empty()) candidate = piece.front() == '{';
      len += piece.size();
      // A carriage return before the line feed is not part of the line.
      const bool cr_pending = nl != std::string_view::npos && !piece.empty() && piece.back() == '\r';
      if (len - (cr_pending ? 1 : 0) > limit) {
        return Fail(Error(fmt::format("response line exceeds {} bytes", limit)));
      }
      if (candidate) line.append(piece);
      if (nl == std::string_view::npos) break;
      if (auto resp = finish()) return std::move(*resp);
      candidate = false;
      data.remove_prefix(nl + 1);
    }
  }
}

}  // namespace halvo::plugin
