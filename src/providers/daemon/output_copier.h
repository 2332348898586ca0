// Moves one output stream of a daemon's run (standard output or error)
// into the log ring and the log file, line by line.
//
// A line is at most kMaxOutputLine long (512 KiB with its line feed): a
// longer one is delivered in pieces of that size, so a line never stops
// the copier reading the pipe and no byte of its output is lost. Only a
// log follower that is a queue behind does (LogRing): the daemon then
// waits on its full pipe until the follower catches up or is cut off. A
// carriage return before a line feed is dropped with it.
#pragma once

#include <cstddef>

#include "core/context.h"
#include "core/line_splitter.h"
#include "platform/fd.h"
#include "providers/daemon/log_file.h"
#include "providers/daemon/log_ring.h"
#include "runtime/types.h"

namespace halvo::daemon {

// A splitter for one output stream, under the rules above.
inline LineSplitter OutputSplitter() { return LineSplitter(kMaxOutputLine, LongLines::kSplit, /*drop_cr=*/true); }

// Reads pipe until it ends, fails, is closed or ctx ends, appending every
// line to buf under `source` and, when file is not null, to the file. All
// lines of one read share one timestamp and go to the buffer and the file
// in one step each, which keeps a chatty daemon cheap.
void CopyOutput(const Context& ctx, FdStream& pipe, const runtime::LogSource& source, LogRing& buf, LogFile* file);

}  // namespace halvo::daemon
