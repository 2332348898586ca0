// Named terminal sessions: terminals that outlive the stream that opened
// them, so that a dropped connection does not kill an operator's work.
//
// A session keeps its terminal running while no stream is attached and
// remembers the last 128 KiB of output, which a stream receives first when
// it attaches again. At most one stream receives output: a newer attach
// takes the output over from the older stream, whose keystrokes still
// reach the terminal. A session ends only when its terminal's output ends
// (the shell exited); it then closes the terminal, ends the attached
// stream and leaves the table.
//
// The table belongs to the agent (the composition root), not to a
// control-plane session, so sessions survive reconnects.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/error.h"
#include "core/task_group.h"
#include "platform/logger.h"
#include "runtime/interfaces.h"
#include "terminal/attached_stream.h"

namespace halvo::terminal {

// Terminal output is read (and sent as one data frame) in pieces of this size.
inline constexpr std::size_t kReadChunk = 16 * 1024;
// The output a session keeps for the next attach.
inline constexpr std::size_t kScrollLimit = 128 * 1024;

// One named terminal. Thread-safe.
class terminalSession : public std::enable_shared_from_this<terminalSession> {
 public:
  using OnClose = std::function<void(const std::shared_ptr<terminalSession>&)>;

  terminalSession(std::string id, std::unique_ptr<runtime::Terminal> pty, std::shared_ptr<logger::Logger> log,
                  OnClose on_close);
  terminalSession(const terminalSession&) = delete;
  terminalSession& operator=(const terminalSession&) = delete;

  const std::string& ID() const { return id_; }

  // Makes stream the one that receives output, replacing any other, and
  // returns a copy of the kept output (the replay). nullopt once closed.
  std::optional<std::string> attach(const std::shared_ptr<AttachedStream>& stream);
  // Stops sending output to stream, if it is the attached one.
  void detach(const std::shared_ptr<AttachedStream>& stream);

  // Keystrokes and window sizes go straight to the terminal, from any
  // number of streams, unserialised. They fail once the session closed.
  Result<std::size_t> write(std::string_view bytes) { return pty_->Write(bytes); }
  Result<void> resize(std::uint16_t cols, std::uint16_t rows) { return pty_->Resize(cols, rows); }

  // Ends the session: the attached stream is ended (with why, when the
  // output failed other than by its end), the terminal closed, and
  // on_close called. Only the first call does anything.
  void close(const std::optional<Error>& why = std::nullopt);

  // The output task: reads the terminal until it ends, keeping and sending
  // each piece, then closes the session. Run once, by the table.
  void pump();

 private:
  const std::string id_;
  const std::unique_ptr<runtime::Terminal> pty_;
  const std::shared_ptr<logger::Logger> log_;
  const OnClose on_close_;

  std::mutex mu_;
  std::shared_ptr<AttachedStream> attached_;  // guarded by mu_
  std::string scroll_;                        // guarded by mu_; at most kScrollLimit bytes
  bool closed_ = false;                       // guarded by mu_
};

// The agent's table of sessions by identifier. Thread-safe.
class terminalSessions {
 public:
  // log may be null (nothing is logged).
  explicit terminalSessions(std::shared_ptr<logger::Logger> log);
  // Closes every session (killing its shell) and waits for their output tasks.
  ~terminalSessions();
  terminalSessions(const terminalSessions&) = delete;
  terminalSessions& operator=(const terminalSessions&) = delete;

  // The session registered under id; null when there is none (always for
  // an empty id). It may have closed since: attach tells.
  std::shared_ptr<terminalSession> get(const std::string& id);

  // Registers a session running pty under id and starts its output task.
  // A session registered under id before is closed: two opens racing for
  // one identifier leave one shell, not one nobody can reach. Fails when
  // the output task cannot be started; pty is closed then.
  Result<std::shared_ptr<terminalSession>> add(const std::string& id, std::unique_ptr<runtime::Terminal> pty);

  // Drops the entry of session, but only while the entry under its
  // identifier is that very session (an ended session never removes a newer
  // one with the same identifier).
  void remove(const std::shared_ptr<terminalSession>& session);

  // Sessions registered now.
  std::size_t size();

 private:
  const std::shared_ptr<logger::Logger> log_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<terminalSession>, std::less<>> byID_;  // guarded by mu_
  // Every session not yet closed, registered or not, for the destructor.
  std::set<std::shared_ptr<terminalSession>> live_;  // guarded by mu_
  // Last: destroyed first, waiting for the output tasks while the table
  // they remove themselves from still exists.
  TaskGroup pumps_;
};

}  // namespace halvo::terminal
