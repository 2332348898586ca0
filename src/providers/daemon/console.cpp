#include "providers/daemon/console.h"

#include <algorithm>
#include <cstring>

#include "core/eof.h"

namespace halvo::daemon {

daemonConsole::daemonConsole(std::shared_ptr<Supervisor> p, const Context& ctx)
    : proc_(std::move(p)), sub_(proc_->buf().subscribe()), closing_(WithCancel(ctx)) {}

daemonConsole::~daemonConsole() { (void)Close(); }

Result<std::size_t> daemonConsole::Read(std::span<char> buf) {
  if (pending_off_ == pending_.size()) {
    auto entry = sub_.queue->Pop(closing_.first);
    if (!entry) return Fail(ErrEOF);
    pending_ = std::move(entry->line.data);
    pending_.push_back('\n');
    pending_off_ = 0;
  }
  const std::size_t n = std::min(buf.size(), pending_.size() - pending_off_);
  std::memcpy(buf.data(), pending_.data() + pending_off_, n);
  pending_off_ += n;
  return n;
}

Result<std::size_t> daemonConsole::Write(std::string_view data) {
  if (auto r = proc_->writeStdin(closing_.first, data); !r) return Fail(r.error());
  return data.size();
}

Result<void> daemonConsole::Close() {
  if (closed_.exchange(true)) return Ok();
  closing_.second();
  proc_->buf().unsubscribe(sub_.id);
  return Ok();
}

}  // namespace halvo::daemon
