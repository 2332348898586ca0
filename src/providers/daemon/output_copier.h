// Moves one output stream of a daemon's run (standard output or error)
// into the log buffer and the log file, line by line.
#pragma once

#include "core/context.h"
#include "platform/fd.h"
#include "providers/daemon/log_buffer.h"
#include "providers/daemon/log_file.h"
#include "runtime/types.h"

namespace halvo::daemon {

// Reads pipe until it ends, fails, is closed or ctx ends, appending every
// line to buf under `source` and, when file is not null, to the file. All
// lines of one read share one timestamp and go to the buffer and the file
// in one step each, which keeps a chatty daemon cheap.
void copyOutput(const Context& ctx, FdStream& pipe, const runtime::LogSource& source, logBuffer& buf,
                logFile* file);

}  // namespace halvo::daemon
