// Whether a process the test knows by pid still runs.
//
// A process that has ended but is not reaped yet (a zombie) does not run,
// though kill(pid, 0) still finds it. Orphans that a test's agent left
// behind are reaped by whatever leads the pid namespace, and inside a
// namespace whose first process reaps nothing they stay zombies.
#pragma once

#include <sys/types.h>

namespace halvo::testsupport {

bool Running(pid_t pid);

}  // namespace halvo::testsupport
