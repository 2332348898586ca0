/*
 * Keeps named duplicates of descriptors and mirrors changes to the service manager when there is a
 * notifier. held_ has every stored name, while unclaimed_ marks those inherited at start and not
 * yet taken, replaced or removed. Both change under mu_, and notifications go out after it is
 * unlocked. PrepareExec returns with mu_ locked, so unless the exec succeeds the same thread must
 * call UnprepareExec.
 */
#include "platform/fd_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace halvo {

FdStore::FdStore(std::unique_ptr<service::Notifier> notifier, std::vector<std::pair<std::string, Fd>> inherited)
    : notifier_(std::move(notifier)) {
  // If two inherited descriptors share a name, the move assignment closes the earlier one and the
  // last stays.
  for (auto& [name, fd] : inherited) {
    unclaimed_.insert(name);
    held_[name] = std::move(fd);
  }
}

Result<void> FdStore::Put(std::string_view name, int fd) {
  if (!service::ValidFdName(name)) return Fail(Error(fmt::format("fd store: invalid name {}", name)));
  // The copy gets the lowest free number at or above kListenFdsStart; the caller still owns fd.
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, service::kListenFdsStart));
  if (!copy) return Fail(Error::FromErrno("fd store: dup", errno));
  const int raw = copy.Get();
  bool replaced = false;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = held_.try_emplace(std::string(name));
    replaced = !inserted;
    it->second = std::move(copy);
    // A name stored anew no longer counts as inherited: Take will not return it and DropUnclaimed
    // will not remove it.
    unclaimed_.erase(it->first);
  }
  if (!notifier_) return Ok();
  // The manager keeps every descriptor given under a name; a name reused
  // must not leave the older one behind.
  if (replaced) NotifyRemove(name);
  const int fds[] = {raw};
  if (auto r = notifier_->Send(fmt::format("FDSTORE=1\nFDNAME={}", name), fds); !r) return Fail(r.error());
  return Ok();
}

void FdStore::NotifyRemove(std::string_view name) {
  if (notifier_) (void)notifier_->Send(fmt::format("FDSTOREREMOVE=1\nFDNAME={}", name));
}

void FdStore::Remove(std::string_view name) {
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(name);
    if (it == held_.end()) return;
    // Goes first because it->first dies with the held_ entry.
    unclaimed_.erase(it->first);
    held_.erase(it);
  }
  NotifyRemove(name);
}

Fd FdStore::Take(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = unclaimed_.find(name);
  if (it == unclaimed_.end()) return Fd();
  unclaimed_.erase(it);
  auto held = held_.find(name);
  if (held == held_.end()) return Fd();
  return Fd(::fcntl(held->second.Get(), F_DUPFD_CLOEXEC, service::kListenFdsStart));
}

std::vector<std::string> FdStore::Unclaimed(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& n : unclaimed_) {
    if (n.starts_with(prefix)) names.push_back(n);
  }
  return names;
}

void FdStore::DropUnclaimed() {
  std::set<std::string, std::less<>> drop;
  {
    std::lock_guard lock(mu_);
    // Remove locks mu_ itself and erases from unclaimed_, so the names are moved out and the lock
    // released before the loop.
    drop.swap(unclaimed_);
  }
  for (const auto& name : drop) Remove(name);
}

std::size_t FdStore::Size() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

std::vector<std::string> FdStore::PrepareExec() {
  mu_.lock();
  std::string names, numbers;
  for (const auto& [name, fd] : held_) {
    (void)::fcntl(fd.Get(), F_SETFD, 0);
    // Both lists follow the map's order, so positions match: a at 5 and b at 7 give "a:b" and
    // "5,7".
    if (!names.empty()) {
      names += ':';
      numbers += ',';
    }
    names += name;
    numbers += std::to_string(fd.Get());
  }
  if (held_.empty()) return {};
  // An exec keeps the process id, so this pid is also the new image's.
  return {
      fmt::format("LISTEN_PID={}", ::getpid()),
      fmt::format("LISTEN_FDS={}", held_.size()),
      "LISTEN_FDNAMES=" + names,
      fmt::format("{}={}", service::kListenFdsAtVariable, numbers),
  };
}

void FdStore::UnprepareExec() {
  for (const auto& [name, fd] : held_) (void)::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC);
  mu_.unlock();
}

}  // namespace halvo
