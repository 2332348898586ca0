// Streams that move whole files: "fs.download" sends a file (or a tar.gz of
// one or more paths) to the control plane, "fs.upload" receives one and puts
// it in place in one step once it is complete.
#pragma once

#include <cstddef>
#include <optional>

#include "core/byte_io.h"
#include "core/context.h"
#include "protocol/envelope.h"
#include "rpc/agent_stream.h"

namespace halvo::files {

// The largest data frame a download sends.
inline constexpr std::size_t kDownloadPiece = 256 * 1024;

// Sends src as data frames of at most kDownloadPiece bytes until its end.
// Stops quietly when the stream ends or a send fails (the control plane went
// away); fails with src's read failure. Bytes read before a failure are
// sent first.
Result<void> sendReader(rpc::AgentStream& stream, ByteSource& src);

// The "fs.download" stream handler.
std::optional<protocol::Error> download(const Context& ctx, const json::RawJson& params, rpc::AgentStream& stream);

// The "fs.upload" stream handler. Writes into a temporary file beside the
// target (mode 600) and renames it over the target when the control plane
// says eof; on every other end (cancellation, a failure) the temporary file
// is removed and the target is untouched.
std::optional<protocol::Error> upload(const Context& ctx, const json::RawJson& params, rpc::AgentStream& stream);

}  // namespace halvo::files
