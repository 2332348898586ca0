/*
 * Send borrows the stream pointer under the lock and counts itself in sending_, so that Release
 * can clear the pointer and then wait until no borrowed copy is in use.
 */
#include "terminal/attached_stream.h"

#include "platform/fd.h"

namespace halvo::terminal {

Result<void> AttachedStream::Send(std::string_view bytes) {
  rpc::AgentStream* stream;
  {
    std::lock_guard lock(mu_);
    if (stream_ == nullptr) return Fail(ErrClosed);
    stream = stream_;
    ++sending_;
  }
  // Not under the lock: the send may wait for room in the connection's queue.
  auto r = stream->Send(bytes);
  {
    std::lock_guard lock(mu_);
    --sending_;
  }
  done_.notify_all();
  return r;
}

void AttachedStream::End(const std::optional<protocol::Error>& err) {
  std::lock_guard lock(mu_);
  if (stream_ == nullptr) return;
  if (err) {
    stream_->fail(*err);
  } else {
    stream_->cancel();
  }
}

void AttachedStream::Release() {
  std::unique_lock lock(mu_);
  if (stream_ == nullptr) return;
  stream_->cancel();
  // Cleared before the wait, which gives up mu_: a Send arriving meanwhile fails instead of
  // raising sending_ again.
  stream_ = nullptr;
  done_.wait(lock, [&] { return sending_ == 0; });
}

}  // namespace halvo::terminal
