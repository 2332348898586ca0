// Named terminal sessions: terminals that outlive the stream that opened
// them, so that a dropped connection does not kill an operator's work.
//
// A session keeps its terminal running while no viewer is attached and
// remembers the last 128 KiB of output, which a viewer receives first when
// it attaches again. At most one viewer receives output: a newer attach
// takes the output over from the older viewer, whose keystrokes still
// reach the terminal. A session ends only when its terminal's output ends
// (the shell exited) or it is replaced; it then closes the terminal, ends
// the attached viewer and leaves the table.
//
// The table belongs to the agent (the composition root), not to a
// control-plane session, so sessions survive reconnects. Both classes are
// thread-safe.
//
// Sessions may be many and are mostly idle, so an idle one holds no thread:
// one poller thread waits on the output of every terminal that allows it
// (host shells) and reads each piece into the session's scroll. Only a
// piece for an attached viewer goes out on a task, one at a time per
// session, and the terminal is watched again once it has gone: a slow
// connection slows down its own terminal's output, never another's. A
// terminal that cannot be polled (a container's) gets a reading task of its
// own.
//
// With a descriptor store, a host shell's session outlives the agent: the
// terminal's master waits in the store, beside a memory file holding the
// session's kept output, while no agent runs, and the next agent lists the
// session again and replays that output at the first attach. The memory
// file is rewritten at most once a second, and only after output came, so
// an idle session costs nothing; an agent killed outright loses at most the
// last second of kept output (the terminal itself loses nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task_group.h"
#include "core/time.h"
#include "platform/fd.h"
#include "platform/fd_store.h"
#include "platform/logger.h"
#include "platform/output_poller.h"
#include "runtime/interfaces.h"
#include "terminal/pollable_output.h"
#include "terminal/scrollback.h"
#include "terminal/viewer.h"

namespace halvo::terminal {

// Terminal output is read (and sent as one piece) in chunks of this size:
// the scratch of the agent's poller, which reads it.
inline constexpr std::size_t kReadChunk = OutputPoller::kSharedScratch;
// The output a session keeps for the next attach.
inline constexpr std::size_t kScrollLimit = 128 * 1024;
// How often the kept output of sessions that had output is written to
// their memory files.
inline constexpr Duration kScrollSaveInterval = std::chrono::seconds(1);

// The names under which a session's terminal and kept output wait in the
// descriptor store: "terminal.<id>.pty" and "terminal.<id>.scroll", the
// identifier with every byte other than a letter, digit, '-' or '_'
// written as %XX. Empty when the name would be too long for the store.
std::string StoreName(std::string_view id, std::string_view role);
// The identifier in a name StoreName made for role; nullopt for any other.
std::optional<std::string> IdFromStoreName(std::string_view name, std::string_view role);

// One named terminal.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using OnClose = std::function<void(const std::shared_ptr<Session>&)>;

  // scroll is output kept from before (a session taken back from the
  // store).
  Session(std::string id, std::unique_ptr<runtime::Terminal> pty, std::shared_ptr<logger::Logger> log, OnClose on_close,
          std::string scroll = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const { return id_; }

  // What a listing shows of a session.
  struct Summary {
    std::string id;
    // "host", or "runtime <type>/<id>"; a session taken back from the
    // store is a host shell.
    std::string target;
    Time started;  // when this agent opened (or took back) the session
    bool attached = false;
    Time last_output;  // zero when none came
  };
  // Names the session's terminal for listings; set once, right after Add.
  void Describe(std::string target);
  Summary Summarize();

  // Makes viewer the one that receives output, replacing any other, and
  // returns a copy of the kept output (the replay), which the caller hands
  // to the viewer itself. nullopt once closed.
  std::optional<std::string> Attach(const std::shared_ptr<Viewer>& viewer);
  // Stops sending output to viewer, if it is the attached one.
  void Detach(const std::shared_ptr<Viewer>& viewer);

  // Keystrokes and window sizes go straight to the terminal, from any
  // number of viewers, unserialised. They fail once the session closed. A
  // write waits for the terminal to take the keystrokes only as long as the
  // writer's ctx lasts: the viewer's stream ending must not leave it stuck
  // behind a program that does not read its input.
  Result<void> Write(const Context& ctx, std::string_view bytes) { return pty_->Write(ctx, bytes); }
  Result<void> Resize(std::uint16_t cols, std::uint16_t rows) { return pty_->Resize(cols, rows); }

  // Ends the session: the attached viewer is ended (with why, when the
  // output failed other than by its end), the terminal closed, and
  // on_close called. Only the first call does anything.
  void Close(const std::optional<Error>& why = std::nullopt);

  // Starts reading the output: through poller when the terminal allows
  // that, else on a reading task of tasks. Sends to viewers and the final
  // close run on tasks too. Run once, by the table; both must outlive the
  // session's work (the table's destructor sees to that). With a store, a
  // terminal that can be polled is handed to it with a memory file for the
  // kept output (scroll_file, or a new one); failing that the session just
  // ends with the agent.
  Result<void> Start(OutputPoller& poller, TaskGroup& tasks, FdStore* store, Fd scroll_file = Fd());

  // Writes the kept output to the memory file when output came since the
  // last time.
  void SaveScroll();
  // Lets go of the session for the next agent: the kept output saved, the
  // terminal and its shell left running in the store. A session that is
  // not in a store is closed instead.
  void Abandon();

 private:
  // The poller's callback: one read of what is there.
  void OnOutput(std::span<char> scratch);
  // The reading task of a terminal that cannot be polled.
  void Pump();
  // Keeps a piece of output; the viewer to send it to, if any.
  std::shared_ptr<Viewer> Keep(std::string_view piece);
  void SendTo(const std::shared_ptr<Viewer>& to, std::string_view piece);
  // Watches the terminal again after a piece was handled.
  void Rearm();
  // The output failed or ended: logs a failure, then closes the session.
  void Ended(const Error& err);

  const std::string id_;
  const std::unique_ptr<runtime::Terminal> pty_;
  // pty_ as a terminal the poller can wait on, or null.
  PollableOutput* const pollable_;
  const std::shared_ptr<logger::Logger> log_;
  const OnClose on_close_;
  // Set by Start, before any output is read.
  OutputPoller* poller_ = nullptr;
  TaskGroup* tasks_ = nullptr;

  std::mutex mu_;
  std::string target_ = "host";  // guarded by mu_
  const Time started_ = Time::Now();
  Time last_output_;                  // guarded by mu_
  std::shared_ptr<Viewer> attached_;  // guarded by mu_
  Scrollback scroll_;                 // guarded by mu_; at most kScrollLimit bytes
  bool closed_ = false;               // guarded by mu_
  // The poller's entry while watched; dropped before the terminal closes,
  // so the descriptor number is never used after that.
  bool watching_ = false;        // guarded by mu_
  OutputPoller::Token token_{};  // guarded by mu_
  int fd_ = -1;                  // guarded by mu_
  // In the store: the memory file of the kept output, and whether the kept
  // output changed since it was last written there.
  FdStore* store_ = nullptr;   // set by Start
  Fd scroll_file_;             // guarded by mu_
  bool scroll_dirty_ = false;  // guarded by mu_
};

// Named sessions one agent keeps at most. Each costs five descriptors (the
// terminal, the shell's pidfd, the memory file of its kept output, and the
// store's copies of the terminal and of that file) and its shell; 256 serve
// a host shared by many operators while keeping the agent's descriptors for
// them near a thousand.
inline constexpr std::size_t kMaxSessions = 256;

// The agent's table of sessions by identifier.
class Sessions {
 public:
  // log may be null (nothing is logged). With store (may be null) host
  // shell sessions are kept there and outlive the agent.
  // At most max_sessions are registered by Add (sessions taken back by
  // Restore always are).
  explicit Sessions(std::shared_ptr<logger::Logger> log, std::shared_ptr<FdStore> store = nullptr,
                    std::size_t max_sessions = kMaxSessions);
  // Closes every session (killing its shell) and waits for their output
  // tasks; a session the service manager's store keeps is left running for
  // the next agent instead.
  ~Sessions();

  // Takes back the sessions that an earlier agent left in the store, each
  // under its identifier with its kept output. A terminal whose shell is
  // gone is dropped from the store. Call once, before serving.
  void Restore();
  // Writes the kept output of every session to its memory file (before
  // the agent replaces its image).
  void SaveAll();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // The session registered under id; null when there is none (always for
  // an empty id). It may have closed since: Attach tells.
  std::shared_ptr<Session> Get(const std::string& id);

  // Registers a session running pty under id and starts reading its
  // output. A session registered under id before is closed: two opens
  // racing for one identifier leave one shell, not one nobody can reach.
  // Fails when the output cannot be watched, or with "agent: terminal
  // session: too many sessions (limit N)" when as many are registered and
  // none has this id; pty is closed then.
  Result<std::shared_ptr<Session>> Add(const std::string& id, std::unique_ptr<runtime::Terminal> pty);

  // Drops the entry of session, but only while the entry under its
  // identifier is that very session (an ended session never removes a newer
  // one with the same identifier).
  void Remove(const std::shared_ptr<Session>& session);

  // Sessions registered now.
  std::size_t Size();
  // What each registered session looks like now, by identifier.
  std::vector<Session::Summary> List();
  // Ends the session registered under id (its shell killed, its viewer
  // ended); false when there is none.
  bool Close(const std::string& id);

 private:
  Result<std::shared_ptr<Session>> AddKept(const std::string& id, std::unique_ptr<runtime::Terminal> pty,
                                           std::string scroll, Fd scroll_file);
  // Saves the kept output of sessions once a second, while there is a store.
  void SaveLoop(const Context& ctx);

  const std::shared_ptr<logger::Logger> log_;
  const std::shared_ptr<FdStore> store_;
  const std::size_t max_sessions_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> by_id_;  // guarded by mu_
  // Every session not yet closed, registered or not, for the destructor.
  std::set<std::shared_ptr<Session>> live_;  // guarded by mu_
  // Last: destroyed first, waiting for the reading tasks and the sends
  // while the table they use still exists.
  TaskGroup tasks_;
};

}  // namespace halvo::terminal
