#include "terminal/sessions.h"

#include <utility>
#include <vector>

#include "core/eof.h"

namespace halvo::terminal {

Session::Session(std::string id, std::unique_ptr<runtime::Terminal> pty, std::shared_ptr<logger::Logger> log,
                 OnClose on_close)
    : id_(std::move(id)), pty_(std::move(pty)), log_(std::move(log)), on_close_(std::move(on_close)) {}

std::optional<std::string> Session::Attach(const std::shared_ptr<Viewer>& viewer) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  attached_ = viewer;
  return scroll_;
}

void Session::Detach(const std::shared_ptr<Viewer>& viewer) {
  std::lock_guard lock(mu_);
  if (attached_ == viewer) attached_.reset();
}

void Session::Close(const std::optional<Error>& why) {
  std::shared_ptr<Viewer> attached;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    attached = std::move(attached_);
  }
  // The operator learns at once that the shell is gone instead of at their
  // next keystroke.
  if (attached) attached->End(why);
  (void)pty_->Close();
  if (on_close_) on_close_(shared_from_this());
}

void Session::Pump() {
  std::vector<char> buf(kReadChunk);
  std::optional<Error> why;
  for (;;) {
    auto n = pty_->Read(buf);
    if (!n) {
      if (!Is(n.error(), kErrEof)) {
        why = n.error();
        if (log_) log_->Debug("terminal session ended", {{"session", id_}, {"err", n.error()}});
      }
      break;
    }
    if (*n == 0) continue;
    const std::string_view piece(buf.data(), *n);
    std::shared_ptr<Viewer> to;
    {
      std::lock_guard lock(mu_);
      scroll_.append(piece);
      if (scroll_.size() > kScrollLimit) scroll_.erase(0, scroll_.size() - kScrollLimit);
      to = attached_;
    }
    // Sent outside the lock: a slow connection slows this task (and through
    // the terminal the shell) down, never an attach.
    if (to && !to->Send(piece)) Detach(to);
  }
  Close(why);
}

Sessions::Sessions(std::shared_ptr<logger::Logger> log) : log_(std::move(log)), pumps_(Context::Background()) {}

Sessions::~Sessions() {
  std::set<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu_);
    live = live_;
  }
  for (const auto& session : live) session->Close();
  // pumps_ waits for the output tasks, which end with their terminals.
}

std::shared_ptr<Session> Sessions::Get(const std::string& id) {
  if (id.empty()) return nullptr;
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Session>> Sessions::Add(const std::string& id, std::unique_ptr<runtime::Terminal> pty) {
  auto session = std::make_shared<Session>(id, std::move(pty), log_, [this](const std::shared_ptr<Session>& s) {
    Remove(s);
    std::lock_guard lock(mu_);
    live_.erase(s);
  });
  std::shared_ptr<Session> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(by_id_[id], session);
    live_.insert(session);
  }
  if (replaced) replaced->Close();
  if (auto r = pumps_.Go([session](const Context&) { session->Pump(); }); !r) {
    session->Close();
    return Fail(Wrap("agent: terminal session", r.error()));
  }
  return session;
}

void Sessions::Remove(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mu_);
  if (auto it = by_id_.find(session->ID()); it != by_id_.end() && it->second == session) by_id_.erase(it);
}

std::size_t Sessions::Size() {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

}  // namespace halvo::terminal
