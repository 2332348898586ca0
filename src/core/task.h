// Tasks: every request, stream, supervision loop and output copier runs on a
// thread of its own. Go() never waits and sets no limit on how many run at
// once; finished threads linger briefly so that bursts of short tasks (one
// per request) do not pay for a thread start each time. Subsystems that own
// their tasks start them through a TaskGroup (core/task_group.h).
#pragma once

#include <functional>
#include <string_view>

#include "core/error.h"

namespace halvo {

// Runs fn on a task of its own and returns at once. An exception escaping fn
// is reported on standard error and does not take the process down.
//
// Fails, and fn never runs, when no thread can be started for it (the
// process or its control group is out of threads or memory): the error
// reads "start task: <reason>". Never throws. Thread-safe.
Result<void> Go(std::function<void()> fn);

// Names the calling thread for top -H, ps -L and debuggers (the kernel
// keeps the first 15 bytes). A task that names its thread keeps the name
// until it returns: the next task on that thread starts as "task" again.
void NameThread(std::string_view name);

}  // namespace halvo
