// The Engine's multiplexed stream format and log lines, for containers and
// execs without a terminal: frames of an 8-byte header (stream byte, three
// zeros, big-endian payload length) and the payload.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "core/byte_io.h"
#include "core/context.h"
#include "runtime/records.h"

namespace halvo::docker {

// Reads up to buf.size() bytes under ctx, like ByteSource::Read.
using ReadFn = std::function<Result<std::size_t>(std::span<char>)>;

// Copies a multiplexed stream into out (stream 2 into err); a null sink
// discards. A source ending anywhere, even inside a header, is a clean end;
// read and write failures are returned.
Result<void> Demux(const ReadFn& read, ByteSink* out, ByteSink* err);

// One log line: trailing CR and LF removed; a leading RFC 3339 time
// followed by a blank becomes the timestamp.
runtime::LogEntry ParseLine(const runtime::LogSource& source, std::string_view raw);

}  // namespace halvo::docker
