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
  // One outbound message; a slower write ends the connection.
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

struct Limits {
  // Tasks in flight at once, counted across every session of the agent:
  // requests, streams, heartbeat collections and stream hand-overs, also
  // those a finished session left running. Past it a request is answered,
  // and a stream closed, with an "internal" error.
  std::size_t max_tasks = 512;
  // Bytes one stream may hold inbound (its queue and the backlog behind
  // it), though a stream that holds nothing always takes one frame. Past it
  // the stream is failed: its handler is too slow for what the control
  // plane sends.
  std::size_t stream_inbound_bytes = 16 * 1024 * 1024;
  // Bytes all streams of a session may hold inbound together; a frame past
  // it fails its stream.
  std::size_t session_inbound_bytes = 64 * 1024 * 1024;
  // Bytes of replies the reader itself produced (refused requests and
  // streams) waiting for a control plane that does not read. Past it the
  // session ends: the peer sends faster than it takes answers.
  std::size_t urgent_reply_bytes = 4 * 1024 * 1024;
};

}  // namespace halvo::agent
