/*
 * Keeps terminals running independently of the streams that show them. Adding a session starts its
 * pump, which copies output into the scroll and to the attached stream until a read fails, then
 * closes the session. Closing calls back into the table, which drops its references. Session and
 * table have separate mutexes, and neither is held while the other is taken.
 */
#include "terminal/session.h"

#include <vector>

#include "rpc/rpc.h"

namespace halvo::terminal {

terminalSession::terminalSession(std::string id, std::unique_ptr<runtime::Terminal> pty,
                                 std::shared_ptr<logger::Logger> log, OnClose on_close)
    : id_(std::move(id)), pty_(std::move(pty)), log_(std::move(log)), on_close_(std::move(on_close)) {}

std::optional<std::string> terminalSession::attach(const std::shared_ptr<AttachedStream>& stream) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  attached_ = stream;
  // Copied under the same lock that switched the stream, so a piece pump handles concurrently
  // lands either in this replay or in the live output, not both.
  return scroll_;
}

void terminalSession::detach(const std::shared_ptr<AttachedStream>& stream) {
  std::lock_guard lock(mu_);
  if (attached_ == stream) attached_.reset();
}

void terminalSession::close(const std::optional<Error>& why) {
  std::shared_ptr<AttachedStream> attached;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    attached = std::move(attached_);
  }
  // The operator learns at once that the shell is gone instead of at their
  // next keystroke.
  if (attached) attached->End(why ? std::optional(rpc::perr(*why)) : std::nullopt);
  (void)pty_->Close();
  if (on_close_) on_close_(shared_from_this());
}

void terminalSession::pump() {
  std::vector<char> buf(kReadChunk);
  std::optional<Error> why;
  for (;;) {
    auto n = pty_->Read(buf);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) {
        why = n.error();
        if (log_) log_->Debug("terminal session ended", {{"session", id_}, {"err", n.error()}});
      }
      break;
    }
    if (*n == 0) continue;
    const std::string_view piece(buf.data(), *n);
    std::shared_ptr<AttachedStream> to;
    {
      std::lock_guard lock(mu_);
      scroll_.append(piece);
      // Drops the oldest bytes: 131000 kept plus a 16384-byte piece is 147384, so the first 16312
      // go and 131072 stay.
      if (scroll_.size() > kScrollLimit) scroll_.erase(0, scroll_.size() - kScrollLimit);
      to = attached_;
    }
    // Sent outside the lock: a slow connection slows this task (and through
    // the terminal the shell) down, never an attach.
    if (to && !to->Send(piece)) detach(to);
  }
  close(why);
}

terminalSessions::terminalSessions(std::shared_ptr<logger::Logger> log)
    : log_(std::move(log)), pumps_(Context::Background()) {}

terminalSessions::~terminalSessions() {
  std::set<std::shared_ptr<terminalSession>> live;
  {
    std::lock_guard lock(mu_);
    // Iterating a copy is required: close calls back into the table, which locks mu_ and erases
    // from live_.
    live = live_;
  }
  for (const auto& session : live) session->close();
  // pumps_ waits for the output tasks, which end with their terminals.
}

std::shared_ptr<terminalSession> terminalSessions::get(const std::string& id) {
  if (id.empty()) return nullptr;
  std::lock_guard lock(mu_);
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<terminalSession>> terminalSessions::add(const std::string& id,
                                                               std::unique_ptr<runtime::Terminal> pty) {
  auto session = std::make_shared<terminalSession>(
      id, std::move(pty), log_, [this](const std::shared_ptr<terminalSession>& s) {
        // Must come before the lock below, since remove takes the same non-recursive mutex.
        remove(s);
        std::lock_guard lock(mu_);
        live_.erase(s);
      });
  std::shared_ptr<terminalSession> replaced;
  {
    std::lock_guard lock(mu_);
    // For a new id, operator[] creates a null entry, so replaced stays null.
    replaced = std::exchange(byID_[id], session);
    live_.insert(session);
  }
  // Closed after unlocking because its callback locks mu_; the id already maps to the new session,
  // so remove leaves that entry alone.
  if (replaced) replaced->close();
  // The task's own reference keeps the session alive until pump returns, even after the table has
  // dropped it.
  if (auto r = pumps_.Go([session](const Context&) { session->pump(); }); !r) {
    session->close();
    return Fail(Wrap("agent: terminal session", r.error()));
  }
  return session;
}

void terminalSessions::remove(const std::shared_ptr<terminalSession>& session) {
  std::lock_guard lock(mu_);
  if (auto it = byID_.find(session->ID()); it != byID_.end() && it->second == session) byID_.erase(it);
}

std::size_t terminalSessions::size() {
  std::lock_guard lock(mu_);
  return byID_.size();
}

}  // namespace halvo::terminal
