// Tasks: every request, stream, supervision loop and output copier runs on a
// thread of its own. Go() never waits and sets no limit on how many run at
// once; finished threads linger briefly so that bursts of short tasks (one
// per request) do not pay for a thread start each time.
#pragma once

#include <functional>

namespace halvo {

// Runs fn on a task of its own and returns at once. An exception escaping fn
// is reported on standard error and does not take the process down.
void Go(std::function<void()> fn);

}  // namespace halvo
