#include "terminal/sessions.h"

#include <utility>
#include <vector>

#include "core/eof.h"

namespace halvo::terminal {

Session::Session(std::string id, std::unique_ptr<runtime::Terminal> pty, std::shared_ptr<logger::Logger> log,
                 OnClose on_close)
    : id_(std::move(id)),
      pty_(std::move(pty)),
      pollable_(dynamic_cast<PollableOutput*>(pty_.get())),
      log_(std::move(log)),
      on_close_(std::move(on_close)) {}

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
    if (watching_) {
      poller_->Unwatch(token_, fd_);
      watching_ = false;
    }
  }
  // The operator learns at once that the shell is gone instead of at their
  // next keystroke.
  if (attached) attached->End(why);
  (void)pty_->Close();
  if (on_close_) on_close_(shared_from_this());
}

Result<void> Session::Start(OutputPoller& poller, TaskGroup& tasks) {
  poller_ = &poller;
  tasks_ = &tasks;
  if (pollable_ == nullptr) return tasks.Go([self = shared_from_this()](const Context&) { self->Pump(); });
  // Under the lock: output that comes at once waits in OnOutput until the
  // entry is known.
  std::lock_guard lock(mu_);
  fd_ = pollable_->OutputFd();
  auto token = poller.Watch(fd_, [weak = weak_from_this()](std::span<char> scratch) {
    if (auto self = weak.lock()) self->OnOutput(scratch);
  });
  if (!token) return Fail(token.error());
  token_ = *token;
  watching_ = true;
  return Ok();
}

std::shared_ptr<Viewer> Session::Keep(std::string_view piece) {
  std::lock_guard lock(mu_);
  scroll_.append(piece);
  if (scroll_.size() > kScrollLimit) scroll_.erase(0, scroll_.size() - kScrollLimit);
  return attached_;
}

void Session::SendTo(const std::shared_ptr<Viewer>& to, std::string_view piece) {
  // Outside the lock: a slow connection slows the output down, never an
  // attach.
  if (!to->Send(piece)) Detach(to);
}

void Session::OnOutput(std::span<char> scratch) {
  // A pseudo-terminal hands out at most its line buffer (4 KiB) per read,
  // while a piece may hold the whole scratch: what is waiting is taken in
  // one go, so that a flood costs one hand-over to the sender per piece
  // rather than per read. A failure after some output is seen again by the
  // next read, once that output has gone.
  std::size_t got = 0;
  while (got < scratch.size()) {
    auto n = pollable_->ReadNow(scratch.subspan(got));
    if (!n) {
      if (got > 0) break;
      Ended(n.error());
      return;
    }
    if (*n == 0) break;
    got += *n;
  }
  if (got == 0) {
    Rearm();
    return;
  }
  const std::string_view piece(scratch.data(), got);
  auto to = Keep(piece);
  if (!to) {
    Rearm();
    return;
  }
  // The send may wait for the connection: it runs on a task, and the
  // terminal is watched again only once it is done, so pieces go out in
  // order and the shell's writes wait for a slow viewer, not the poller.
  auto sent = tasks_->Go([self = shared_from_this(), to, copy = std::string(piece)](const Context&) {
    self->SendTo(to, copy);
    self->Rearm();
  });
  if (!sent) {
    // No task to send with: this viewer misses the piece (it is kept for the
    // next attach), so it is ended rather than shown a gap.
    Detach(to);
    to->End(sent.error());
    Rearm();
  }
}

void Session::Rearm() {
  Result<void> r = Ok();
  {
    std::lock_guard lock(mu_);
    if (closed_ || !watching_) return;
    r = poller_->Rearm(token_, fd_);
  }
  if (!r) Ended(r.error());
}

void Session::Ended(const Error& err) {
  std::optional<Error> why;
  {
    std::lock_guard lock(mu_);
    // A read that lost the race with Close has nothing to report.
    if (closed_) return;
  }
  if (!Is(err, kErrEof)) {
    why = err;
    if (log_) log_->Debug("terminal session ended", {{"session", id_}, {"err", err}});
  }
  // Closing reaps the shell, which may take a moment: not on the poller's
  // thread, unless no task can be had.
  if (!tasks_->Go([self = shared_from_this(), why](const Context&) { self->Close(why); })) Close(why);
}

void Session::Pump() {
  std::vector<char> buf(kReadChunk);
  for (;;) {
    auto n = pty_->Read(buf);
    if (!n) {
      Ended(n.error());
      return;
    }
    if (*n == 0) continue;
    const std::string_view piece(buf.data(), *n);
    if (auto to = Keep(piece)) SendTo(to, piece);
  }
}

Sessions::Sessions(std::shared_ptr<logger::Logger> log) : log_(std::move(log)), tasks_(Context::Background()) {}

Sessions::~Sessions() {
  std::set<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu_);
    live = live_;
  }
  for (const auto& session : live) session->Close();
  // tasks_ then ends the poller's thread and waits for it and the other
  // tasks, which end with their terminals.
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
  OutputPoller* poller = nullptr;
  std::shared_ptr<Session> replaced;
  Result<void> ready = Ok();
  {
    std::lock_guard lock(mu_);
    if (!poller_) {
      auto opened = OutputPoller::Open(tasks_, kReadChunk);
      if (opened) {
        poller_ = std::move(*opened);
      } else {
        ready = Fail(opened.error());
      }
    }
    poller = poller_.get();
    if (ready) {
      replaced = std::exchange(by_id_[id], session);
      live_.insert(session);
    }
  }
  if (replaced) replaced->Close();
  if (ready) ready = session->Start(*poller, tasks_);
  if (!ready) {
    session->Close();
    return Fail(Wrap("agent: terminal session", ready.error()));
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
