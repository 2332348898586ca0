/*
 * Read serves queued log entries as bytes, one line possibly spread over several calls, and Close
 * cancels the context that Read and Write wait under.
 */
#include "providers/daemon/console.h"

#include <algorithm>
#include <cstring>

#include "core/eof.h"

namespace halvo::daemon {

DaemonConsole::DaemonConsole(std::shared_ptr<Supervisor> p, const Context& ctx)
    : proc_(std::move(p)), sub_(proc_->Buf().Subscribe()), closing_(WithCancel(ctx)) {}

DaemonConsole::~DaemonConsole() { (void)Close(); }

Result<std::size_t> DaemonConsole::Read(std::span<char> buf) {
  if (pending_off_ == pending_.size()) {
    auto entry = sub_.queue->Pop(closing_.first);
    // Any failed Pop, a cancelled context included, reads as end of stream.
    if (!entry) return Fail(kErrEof);
    pending_ = std::move(entry->line.data);
    pending_.push_back('\n');
    pending_off_ = 0;
  }
  // With room for 2 bytes, "abc" comes out as "ab", then "c" and the line feed.
  const std::size_t n = std::min(buf.size(), pending_.size() - pending_off_);
  std::memcpy(buf.data(), pending_.data() + pending_off_, n);
  pending_off_ += n;
  return n;
}

Result<std::size_t> DaemonConsole::Write(std::string_view data) {
  if (auto r = proc_->WriteStdin(closing_.first, data); !r) return Fail(r.error());
  return data.size();
}

Result<void> DaemonConsole::Close() {
  // Makes the destructor's call a no-op after an explicit Close.
  if (closed_.exchange(true)) return Ok();
  closing_.second();
  proc_->Buf().Unsubscribe(sub_.id);
  return Ok();
}

}  // namespace halvo::daemon
