#include "terminal/sessions.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/eof.h"
#include "terminal/host_terminal.h"

namespace halvo::terminal {
namespace {

constexpr std::string_view kStorePrefix = "terminal.";

bool Plain(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The memory file's content, at most kScrollLimit bytes of it.
std::string ReadScroll(int fd) {
  std::string out(kScrollLimit, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string StoreName(std::string_view id, std::string_view role) {
  std::string name(kStorePrefix);
  for (unsigned char c : id) {
    if (Plain(c)) {
      name += static_cast<char>(c);
    } else {
      name += fmt::format("%{:02X}", c);
    }
  }
  name += '.';
  name += role;
  return service::ValidFdName(name) ? name : std::string();
}

std::optional<std::string> IdFromStoreName(std::string_view name, std::string_view role) {
  if (!name.starts_with(kStorePrefix)) return std::nullopt;
  name.remove_prefix(kStorePrefix.size());
  if (name.size() < role.size() + 1 || !name.ends_with(role) || name[name.size() - role.size() - 1] != '.') {
    return std::nullopt;
  }
  name.remove_suffix(role.size() + 1);
  std::string id;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      if (!Plain(static_cast<unsigned char>(name[i]))) return std::nullopt;
      id += name[i];
      continue;
    }
    if (i + 2 >= name.size()) return std::nullopt;
    const int hi = HexDigit(name[i + 1]);
    const int lo = HexDigit(name[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const int v = hi * 16 + lo;
    id += static_cast<char>(v);
    i += 2;
  }
  if (id.empty()) return std::nullopt;
  return id;
}

Session::Session(std::string id, std::unique_ptr<runtime::Terminal> pty, std::shared_ptr<logger::Logger> log,
                 OnClose on_close, std::string scroll)
    : id_(std::move(id)),
      pty_(std::move(pty)),
      pollable_(dynamic_cast<PollableOutput*>(pty_.get())),
      log_(std::move(log)),
      on_close_(std::move(on_close)),
      scroll_(kScrollLimit, scroll) {}

std::optional<std::string> Session::Attach(const std::shared_ptr<Viewer>& viewer) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  attached_ = viewer;
  return scroll_.Text();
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
  // Out of the store first: the store's copy of the master would keep the
  // terminal open past the close.
  if (store_) {
    store_->Remove(StoreName(id_, "pty"));
    store_->Remove(StoreName(id_, "scroll"));
  }
  (void)pty_->Close();
  if (on_close_) on_close_(shared_from_this());
}

void Session::SaveScroll() {
  std::lock_guard lock(mu_);
  if (!scroll_dirty_ || !scroll_file_) return;
  scroll_dirty_ = false;
  const int fd = scroll_file_.Get();
  // Rewritten whole: at most 128 KiB into memory, once a second at most.
  const std::string text = scroll_.Text();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  // A file longer than the text would replay stale output after it: a
  // failed truncate leaves the save to be done again at the next one.
  while (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    if (errno == EINTR) continue;
    scroll_dirty_ = true;
    return;
  }
}

void Session::Abandon() {
  if (!store_ || !store_->ServiceManaged()) return Close();
  SaveScroll();
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    attached_.reset();
    if (watching_) {
      poller_->Unwatch(token_, fd_);
      watching_ = false;
    }
  }
  if (auto* a = dynamic_cast<Abandonable*>(pty_.get())) {
    a->Abandon();
  } else {
    (void)pty_->Close();
  }
  if (on_close_) on_close_(shared_from_this());
}

Result<void> Session::Start(OutputPoller& poller, TaskGroup& tasks, FdStore* store, Fd scroll_file) {
  poller_ = &poller;
  tasks_ = &tasks;
  if (pollable_ == nullptr) return tasks.Go([self = shared_from_this()](const Context&) { self->Pump(); });
  // Under the lock: output that comes at once waits in OnOutput until the
  // entry is known, and the master stays open while it is stored.
  std::lock_guard lock(mu_);
  if (closed_) return Fail(kErrClosed);
  fd_ = pollable_->OutputFd();
  if (store) {
    const std::string pty_name = StoreName(id_, "pty");
    const std::string scroll_name = StoreName(id_, "scroll");
    if (!scroll_file) scroll_file = Fd(::memfd_create("halvo-terminal-scroll", MFD_CLOEXEC));
    Result<void> kept = Fail(Error::FromErrno("memfd_create", errno));
    if (pty_name.empty()) {
      kept = Fail(Error("session id too long to keep"));
    } else if (scroll_file) {
      kept = store->Put(pty_name, fd_);
      if (kept) kept = store->Put(scroll_name, scroll_file.Get());
    }
    if (kept) {
      store_ = store;
      scroll_file_ = std::move(scroll_file);
      scroll_dirty_ = !scroll_.Empty();
    } else {
      if (!pty_name.empty()) {
        store->Remove(pty_name);
        store->Remove(scroll_name);
      }
      if (log_) log_->Warn("terminal session not kept across restarts", {{"session", id_}, {"err", kept.error()}});
    }
  }
  auto token = poller.Watch(fd_, [weak = weak_from_this()](std::span<char> scratch) {
    if (auto self = weak.lock()) self->OnOutput(scratch);
  });
  if (!token) return Fail(token.error());
  token_ = *token;
  watching_ = true;
  return Ok();
}

void Session::Describe(std::string target) {
  std::lock_guard lock(mu_);
  target_ = std::move(target);
}

Session::Summary Session::Summarize() {
  std::lock_guard lock(mu_);
  return Summary{
      .id = id_, .target = target_, .started = started_, .attached = attached_ != nullptr, .last_output = last_output_};
}

std::shared_ptr<Viewer> Session::Keep(std::string_view piece) {
  std::lock_guard lock(mu_);
  last_output_ = Time::Now();
  scroll_.Append(piece);
  scroll_dirty_ = true;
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

Sessions::Sessions(std::shared_ptr<logger::Logger> log, std::shared_ptr<FdStore> store, std::size_t max_sessions)
    : log_(std::move(log)), store_(std::move(store)), max_sessions_(max_sessions), tasks_(Context::Background()) {
  // Without a service manager the store lives only as long as the process
  // and its images, which save the kept output before an exec: no need to
  // save it as it comes.
  if (store_ && store_->ServiceManaged()) (void)tasks_.Go([this](const Context& ctx) { SaveLoop(ctx); });
}

void Sessions::SaveLoop(const Context& ctx) {
  while (ctx.SleepFor(kScrollSaveInterval)) SaveAll();
}

void Sessions::SaveAll() {
  std::set<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu_);
    live = live_;
  }
  for (const auto& session : live) session->SaveScroll();
}

void Sessions::Restore() {
  if (!store_) return;
  for (const auto& name : store_->Unclaimed(kStorePrefix)) {
    auto id = IdFromStoreName(name, "pty");
    if (!id) continue;
    Fd master = store_->Take(name);
    Fd scroll_file = store_->Take(StoreName(*id, "scroll"));
    std::string scroll = scroll_file ? ReadScroll(scroll_file.Get()) : std::string();
    auto term = AdoptHostTerminal(std::move(master));
    if (!term) {
      // The shell ended while no agent ran.
      store_->Remove(name);
      store_->Remove(StoreName(*id, "scroll"));
      if (log_) log_->Info("terminal session ended while the agent was away", {{"session", *id}});
      continue;
    }
    auto added = AddKept(*id, std::move(*term), std::move(scroll), std::move(scroll_file));
    if (!added) {
      if (log_) log_->Error("cannot take terminal session back", {{"session", *id}, {"err", added.error()}});
      continue;
    }
    if (log_) log_->Info("terminal session taken back", {{"session", *id}});
  }
}

Sessions::~Sessions() {
  std::set<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu_);
    live = live_;
  }
  for (const auto& session : live) session->Abandon();
  // Each session has left the agent's poller; a callback it had already
  // begun may still hand work to tasks_, so that one is waited for before
  // tasks_ ends and waits for the rest, which end with their terminals.
  if (auto poller = OutputPoller::Shared()) (*poller)->Settle();
}

std::shared_ptr<Session> Sessions::Get(const std::string& id) {
  if (id.empty()) return nullptr;
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Session>> Sessions::Add(const std::string& id, std::unique_ptr<runtime::Terminal> pty) {
  bool full = false;
  {
    std::lock_guard lock(mu_);
    full = by_id_.size() >= max_sessions_ && !by_id_.contains(id);
  }
  if (full) {
    (void)pty->Close();
    return Fail(Error(fmt::format("agent: terminal session: too many sessions (limit {})", max_sessions_)));
  }
  return AddKept(id, std::move(pty), {}, Fd());
}

Result<std::shared_ptr<Session>> Sessions::AddKept(const std::string& id, std::unique_ptr<runtime::Terminal> pty,
                                                   std::string scroll, Fd scroll_file) {
  auto session = std::make_shared<Session>(
      id, std::move(pty), log_,
      [this](const std::shared_ptr<Session>& s) {
        Remove(s);
        std::lock_guard lock(mu_);
        live_.erase(s);
      },
      std::move(scroll));
  auto poller = OutputPoller::Shared();
  std::shared_ptr<Session> replaced;
  Result<void> ready = Ok();
  if (!poller) {
    ready = Fail(poller.error());
  } else {
    std::lock_guard lock(mu_);
    replaced = std::exchange(by_id_[id], session);
    live_.insert(session);
  }
  if (replaced) replaced->Close();
  if (ready) ready = session->Start(**poller, tasks_, store_.get(), std::move(scroll_file));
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

std::vector<Session::Summary> Sessions::List() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : by_id_) sessions.push_back(s);
  }
  // Each session's own lock is taken without the table's: the two are
  // never held together.
  std::vector<Session::Summary> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) out.push_back(s->Summarize());
  return out;
}

bool Sessions::Close(const std::string& id) {
  auto session = Get(id);
  if (!session) return false;
  session->Close();
  return true;
}

}  // namespace halvo::terminal
