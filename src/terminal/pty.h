// Pseudo-terminals: a new terminal pair, its window size, and a program
// started as the leader of a new session with the terminal as its
// controlling terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/fd.h"
#include "platform/process.h"

namespace halvo::terminal {

// A program running on a pseudo-terminal: the controlling (master) side,
// close-on-exec, and the child, whose controlled side the agent no longer
// holds, so reading the master fails once every holder of that side ended.
struct PtyChild {
  Fd master;
  process::Process process;
};

// Starts `path` with `argv` (argv[0] included) and exactly `env` on a new
// pseudo-terminal sized cols x rows (zeros are passed on as they are). The
// child gets default signal dispositions, an empty signal mask and no
// descriptor of the agent but the terminal as 0, 1 and 2; it runs in the
// agent's working directory as the agent's user. Fails with the system
// error of opening or sizing the terminal, of fork, or of exec ("exec
// /bin/zsh: No such file or directory"); nothing is left running then.
Result<PtyChild> StartOnPty(const std::string& path, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, std::uint16_t cols, std::uint16_t rows);

// Sets the window size (pixel sizes 0) through a descriptor of either side;
// the kernel then signals the terminal's foreground process group.
Result<void> SetWindowSize(int fd, std::uint16_t cols, std::uint16_t rows);

}  // namespace halvo::terminal
