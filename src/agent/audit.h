// The audit trail: one log record for every request and every stream of
// the control plane, written when it ends, saying what was asked and what
// came of it (who opened a terminal, who deleted what).
//
// A record holds the method, the envelope's id, what the params name (the
// runtime's type and id, the path, the rename or copy target, the terminal
// session, the Docker resource), the outcome ("ok" or the wire code, and
// the error's text), the duration and, for streams, the data bytes moved
// each way. It never holds the params' data or secrets: no file content, no
// command line, no environment, no spec beyond its name, no terminal input,
// no token, no URL's credentials or query.
//
// Changes (creates, removes, actions, updates, writes, deletes, archives,
// extractions, uploads, terminal and console opens, exec, self-update) are
// logged at info, reads at debug.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "platform/logger.h"
#include "protocol/envelope.h"
#include "rpc/agent_stream.h"

namespace halvo::agent {

// Whether method changes something on the host (logged at info).
bool AuditAsChange(std::string_view method);

class Audit {
 public:
  explicit Audit(std::shared_ptr<logger::Logger> log) : log_(std::move(log)) {}

  // One request or stream in flight. The byte counts are updated by the
  // stream's threads; the rest is written by Begin and read by End.
  struct Entry {
    std::atomic<std::uint64_t> bytes_in{0};
    std::atomic<std::uint64_t> bytes_out{0};
    bool stream = false;
    bool logged = false;  // only the thread ending it touches it
    std::string method;
    std::string id;
    // What the params name, as attribute keys (literals) and values.
    std::vector<std::pair<std::string_view, std::string>> names;
    Clock::time_point started;
  };

  // A request is starting: notes what it asks for. Null when its record
  // would not be written at the logger's level (nothing to end then).
  std::shared_ptr<Entry> Begin(const protocol::Envelope& req, bool stream = false);
  // It ended with err (none: success). Logs it; a second call does nothing.
  void End(Entry& entry, const std::optional<protocol::Error>& err);

  // Streams: sink counts the data bytes the stream sends, then hands every
  // frame on. Track ties the entry to the stream made with it, so that the
  // dispatcher can end it (and count inbound bytes) from the stream alone.
  std::shared_ptr<rpc::FrameSink> CountingSink(std::shared_ptr<rpc::FrameSink> sink, std::shared_ptr<Entry> entry);
  void Track(const rpc::AgentStream* stream, std::shared_ptr<Entry> entry);
  // An inbound data frame of a tracked stream arrived.
  void Inbound(const rpc::AgentStream* stream, const protocol::Envelope& frame);
  // A tracked stream ended with err (the close frame's error).
  void EndStream(const rpc::AgentStream* stream, const std::optional<protocol::Error>& err);

 private:
  const std::shared_ptr<logger::Logger> log_;
  std::mutex mu_;
  std::map<const rpc::AgentStream*, std::shared_ptr<Entry>> streams_;  // guarded by mu_
};

}  // namespace halvo::agent
