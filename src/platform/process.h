// The agent's one way to start and control child processes: host commands,
// supervised daemons, plugins, Compose and systemd tools, host shells.
//
// Children are started with posix_spawn (the agent is multithreaded, so
// nothing but exec may run between fork and exec), with default signal
// dispositions and an empty signal mask whatever the agent has, and with
// only the three standard descriptors they are given (every other
// descriptor of the agent is close-on-exec). Waits go through a pidfd, so a
// context can interrupt them, and every child is reaped: a Process that is
// dropped while its child runs kills and reaps it, unless it was released.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/fd.h"

namespace halvo::process {

// Where a child runs relative to the agent's process group.
enum class Group {
  kSame,        // the agent's group: signals go to the child alone
  kNew,         // a new group led by the child: a group signal reaches all it starts
  kNewSession,  // a new session and group (a daemon that outlives the agent)
};

// One of a child's standard descriptors.
struct Stdio {
  enum class Kind { kNull, kInherit, kPipe, kFd };
  Kind kind = Kind::kNull;
  int fd = -1;  // for kFd: borrowed, the caller keeps it open until Start returns

  static Stdio Null() { return {Kind::kNull}; }        // /dev/null
  static Stdio Inherit() { return {Kind::kInherit}; }  // the agent's own
  static Stdio Pipe() { return {Kind::kPipe}; }        // a new pipe; the agent's end is a stream
  // A descriptor the caller owns; it must not be 0, 1 or 2 unless it is the
  // same slot (they are replaced in the order stdin, stdout, stderr).
  static Stdio FromFd(int fd) { return {Kind::kFd, fd}; }
};

struct Options {
  // A name without "/" is looked up on the agent's PATH; it is also argv[0].
  std::string program;
  // The arguments after argv[0].
  std::vector<std::string> args;
  // "NAME=value" entries; unset: the agent's own environment without its
  // secrets (ChildEnvironment).
  std::optional<std::vector<std::string>> env;
  // Working directory; empty: the agent's.
  std::string dir;
  Group group = Group::kSame;
  Stdio in = Stdio::Null();
  Stdio out = Stdio::Null();
  Stdio err = Stdio::Null();
};

// How a child ended: an exit code or a signal.
class ExitStatus {
 public:
  static ExitStatus Exited(int code) { return ExitStatus(code, 0, false); }
  static ExitStatus Signaled(int sig, bool core_dumped = false) { return ExitStatus(-1, sig, core_dumped); }

  bool Success() const { return signal_ == 0 && code_ == 0; }
  // The exit code, or -1 when a signal ended the child.
  int Code() const { return code_; }
  // The signal that ended the child, or 0 when it exited.
  int Signal() const { return signal_; }
  bool CoreDumped() const { return core_dumped_; }

  // "exit status 2", "signal: killed", "signal: terminated",
  // "signal: segmentation fault (core dumped)".
  std::string String() const;

 private:
  ExitStatus(int code, int sig, bool core_dumped) : code_(code), signal_(sig), core_dumped_(core_dumped) {}
  int code_;
  int signal_;
  bool core_dumped_;
};

// Signal() on a child that has been reaped, SignalGroup() on a group with
// no member left.
inline const Error kErrFinished{"process already finished"};

// A started child. Move-only; moving it while another thread uses it is not
// allowed. Signal and SignalGroup may be called from any thread while one
// other thread waits; two threads must not wait at once.
class Process {
 public:
  // Starts a child as `opts` describe. Fails with "start <program>: <reason>",
  // for example "start nope: executable file not found in $PATH" or
  // "start sh: chdir /missing: No such file or directory"; no child is left
  // behind then.
  static Result<Process> Start(const Options& opts);

  // Takes charge of a child that the agent started some other way (the
  // pseudo-terminal's fork), so it is waited for, signalled and reaped like
  // any other. Fails with the system error when pid is gone.
  static Result<Process> Adopt(pid_t pid, Group group);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  // A child that was neither reaped nor released is killed with SIGKILL
  // (its whole group unless it shares the agent's) and reaped.
  ~Process();

  pid_t Pid() const;

  // The agent's end of a kPipe descriptor (stdin to write, stdout/stderr to
  // read); nullptr when it was not a pipe or was taken already.
  std::unique_ptr<FdStream> TakeStdin();
  std::unique_ptr<FdStream> TakeStdout();
  std::unique_ptr<FdStream> TakeStderr();

  // Sends sig to the child. Fails with kErrFinished once it was reaped.
  Result<void> Signal(int sig);
  // Sends sig to the child's whole process group. Fails for a child in the
  // agent's own group, with kErrFinished when no member is left, and with
  // kErrFinished once the child was reaped: from then on its pid, and so
  // its group id, may name an unrelated group. To clear out what a child
  // left behind, WaitExited, signal the group, then Wait.
  Result<void> SignalGroup(int sig);

  // Sends SIGKILL to the child, and to its whole group unless it shares the
  // agent's (the child too when it left that group). Fails with kErrFinished once the child was reaped, so it is safe
  // to call from a context's stop callback at any time.
  Result<void> Kill();

  // Waits until the child ends, reaps it and returns how it ended (at once
  // when it was reaped already). Fails with ctx's error when ctx ends
  // first, leaving the child running (a supervisor then runs its stop
  // sequence), or with the system error.
  Result<ExitStatus> Wait(const Context& ctx);

  // Waits until the child has ended without reaping it. Until Wait reaps
  // it, the ended child keeps its pid and its group id from being reused,
  // so SignalGroup and Kill still reach only its own group. Fails like
  // Wait, leaving the child running.
  Result<void> WaitExited(const Context& ctx);

  // Like Wait, but when ctx ends first the child is killed with SIGKILL
  // (its whole group unless it shares the agent's), reaped, and its status
  // ("signal: killed") returned.
  Result<ExitStatus> WaitOrKill(const Context& ctx);

  // Hands the child off, still running, to survive this object (a daemon
  // that outlives the agent) and returns its pid. A released child that
  // ends while the agent runs stays a zombie until someone reaps that pid:
  // release only children the agent no longer waits for, on its way out.
  pid_t Release();

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state);
  Result<std::optional<ExitStatus>> Reap(bool block);

  std::unique_ptr<State> state_;
};

}  // namespace halvo::process
