// A child process with its standard output and error read through pipes,
// for tests that drive real executables (the agent, fake tools).
//
// Not thread-safe: one test thread owns a ChildProcess.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace halvo::testsupport {

// How a child ended: exited with a code, or killed by a signal.
struct ExitStatus {
  bool exited = false;
  int code = 0;    // when exited
  int signal = 0;  // when killed
  bool Success() const { return exited && code == 0; }
  // "exit 1", "signal 9": for assertion messages.
  std::string String() const;
};

struct ChildResult {
  ExitStatus status;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

class ChildProcess {
 public:
  // Starts `path` with `args` (argv[0] is path) and exactly `env`
  // ("NAME=value" entries) as its environment. Standard input is
  // /dev/null; the signal mask is empty and SIGINT, SIGTERM and SIGPIPE
  // have their default actions, whatever the test process has.
  static Result<ChildProcess> Start(const std::string& path, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Kills (SIGKILL) and reaps a child that is still running.
  ~ChildProcess();

  pid_t Pid() const { return pid_; }

  Result<void> Signal(int sig);

  // The next line of standard output, without its newline. Fails when the
  // output ends or `timeout` passes first; standard error is collected
  // meanwhile and appears in the failure's text.
  Result<std::string> ReadLine(Duration timeout);

  // Waits for the child to end and returns its status with the output not
  // yet consumed by ReadLine. After `timeout` the child is killed and the
  // call fails, quoting what it wrote.
  Result<ChildResult> Wait(Duration timeout);

 private:
  ChildProcess(pid_t pid, int pidfd, int out_fd, int err_fd);
  // Reads whatever is available, waiting up to `timeout_ms` (0
  // means only what is there now). Returns true when the child has exited.
  bool Pump(int timeout_ms);
  void Drain();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  std::string out_;
  std::string err_;
};

// Start, then Wait.
Result<ChildResult> RunChild(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, Duration timeout);

}  // namespace halvo::testsupport
