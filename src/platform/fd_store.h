// Descriptors that must outlive the agent's process: the pipes of the
// daemons it supervises and the terminals of named sessions.
//
// While the agent runs, the store holds a close-on-exec copy of each under
// a name. With a service manager (a notifier) every copy is also handed to
// the manager's descriptor store, which keeps it while no agent runs (a
// crash, a restart) and hands it to the next agent at start; that agent
// takes its descriptors back by name. When the agent replaces its own image
// (self-update), the copies pass to the new image by inheritance, with or
// without a service manager.
//
// Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/fd.h"
#include "platform/service_notify.h"

namespace halvo {

class FdStore {
 public:
  // notifier may be null: the store then lasts as long as the process (and
  // its exec'd images). inherited are the descriptors handed over at start
  // (TakeListenFds); they count as stored until taken or dropped.
  FdStore(std::unique_ptr<service::Notifier> notifier, std::vector<std::pair<std::string, Fd>> inherited);
  FdStore(const FdStore&) = delete;
  FdStore& operator=(const FdStore&) = delete;

  bool ServiceManaged() const { return notifier_ != nullptr; }
  const service::Notifier* Notifier() const { return notifier_.get(); }

  // Keeps a copy of fd under name, replacing what the name held. Fails
  // with "fd store: invalid name <name>", the system error of the copy, or
  // the notifier's error (the copy is then kept in this process only).
  Result<void> Put(std::string_view name, int fd);
  // Forgets name here and in the service manager's store.
  void Remove(std::string_view name);
  // A descriptor handed over at start under name, now the caller's (the
  // store keeps its own copy); invalid when there is none.
  Fd Take(std::string_view name);
  // Names handed over at start that start with prefix and were not taken.
  std::vector<std::string> Unclaimed(std::string_view prefix) const;
  // Removes every descriptor handed over at start that nobody took: what
  // it belonged to is gone.
  void DropUnclaimed();
  // Names held now.
  std::size_t Size() const;

  // For replacing the process image: clears close-on-exec on every held
  // descriptor and returns the environment entries that announce them
  // (LISTEN_FDS, LISTEN_FDNAMES, LISTEN_PID and their numbers) to the new
  // image. Keeps the store locked until Unprepare: nothing may change
  // between here and the exec.
  std::vector<std::string> PrepareExec();
  // After a failed exec: sets close-on-exec again and unlocks.
  void UnprepareExec();

 private:
  void NotifyRemove(std::string_view name);

  const std::unique_ptr<service::Notifier> notifier_;
  mutable std::mutex mu_;
  std::map<std::string, Fd, std::less<>> held_;   // guarded by mu_
  std::set<std::string, std::less<>> unclaimed_;  // guarded by mu_
};

}  // namespace halvo
