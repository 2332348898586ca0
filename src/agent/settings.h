// How long the agent waits for what, and how much one session may hold.
//
// The defaults are the agent's production values; tests shorten them so
// that a never-welcoming control plane or a backoff schedule can be watched
// in a fraction of a second. Plain values: copy them freely.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/duration.h"

namespace halvo::agent {

struct Timings {
  // Dial, TLS and WebSocket handshake together.
  Duration dial = std::chrono::seconds(30);
  // From the hello to the control plane's welcome.
  Duration welcome = std::chrono::seconds(15);
  // A socket write that moves no byte for this long ends the connection;
  // a slow write that keeps moving does not.
  Duration write = std::chrono::seconds(15);
  // Reconnect delays: the first, doubled after each short session up to
  // the largest; a session that lasted longer than long_session starts the
  // schedule over.
  Duration first_retry = std::chrono::seconds(1);
  Duration max_retry = std::chrono::seconds(30);
  Duration long_session = std::chrono::seconds(60);
  // Each wait is spread at random by up to this share of the schedule's
  // delay either way, so that a fleet that lost its control plane at one
  // moment does not come back at one moment (0: the bare schedule).
  double retry_jitter = 0.2;
  // How long teardown waits for the session's request and stream tasks to
  // return before it leaves the rest to finish on their own.
  Duration teardown = std::chrono::seconds(5);
};

// Of the task bound, this share (a sixteenth: 32 of 512) is kept for
// requests: streams live long, and 512 uploads would otherwise leave no
// task for a "runtime.list".
inline std::size_t RequestReserve(std::size_t max_tasks) { return max_tasks / 16; }

struct Limits {
  // Tasks in flight at once, counted across every session of the agent:
  // requests and streams, also those a finished session left running
  // (heartbeat collections and resumers of parked streams run outside it). Past it a request is answered,
  // and a stream closed, with an "internal" error.
  std::size_t max_tasks = 512;
  // Bytes one stream may hold inbound, though a stream that holds nothing
  // always takes one frame. A frame past it waits, and the session reads
  // nothing more from the socket until the stream's handler has taken
  // enough: TCP then slows the control plane down.
  std::size_t stream_inbound_bytes = 16 * 1024 * 1024;
  // Bytes all streams of a session may hold inbound together; a frame past
  // it waits in the same way.
  std::size_t session_inbound_bytes = 64 * 1024 * 1024;
  // How long a frame may wait so, with the handlers it waits for taking
  // nothing at all, before the stream is failed (and reading goes on): a
  // handler that slow is stuck, not slow.
  Duration stalled_stream = std::chrono::seconds(30);
  // Bytes of replies the reader itself produced (inline calls, refusals)
  // waiting for a control plane that does not read. Past it the reader
  // takes no more requests until the writer has sent them.
  std::size_t urgent_reply_bytes = 4 * 1024 * 1024;
  // Bytes of large replies (a file's content, a long listing) built and not
  // yet taken by the writer. A handler about to build one waits for its
  // share (rpc::ReserveReply), in arrival order: a control plane that reads
  // slowly holds this much of them, not one per request in flight. Two of
  // the largest replies (fs.read of 24 MiB, 32 MiB as text) fit at once.
  std::size_t reply_bytes = 64 * 1024 * 1024;
};

}  // namespace halvo::agent
