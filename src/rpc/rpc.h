// The method tables and the helpers every handler uses. Handlers are
// normally written against rpc/handler.h, which decodes the params and
// answers errors through a table of wire rules (rpc/wire_rules.h).
//
// A call handler answers one "req" with a Reply; a stream handler runs for
// the whole life of a stream and returns the error for its close frame (or
// nothing for a clean close). Both are called on a task of their own (a
// call registered Runs::kInline on the session's reader instead) with a
// context that descends from the session's and carries the request's file
// confinement; they must be safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "protocol/envelope.h"
#include "rpc/agent_stream.h"
#include "rpc/wire_rules.h"

namespace halvo::rpc {

// What a call answers: a result, an error, or neither.
struct Reply {
  std::optional<json::RawJson> result;
  std::optional<protocol::Error> error;

  static Reply None() { return {}; }
  static Reply Failed(protocol::Error err) { return Reply{std::nullopt, std::move(err)}; }
  // Encodes result now; a value JSON cannot hold becomes the "internal"
  // error "marshal result failed".
  template <class T>
  static Reply Of(const T& result) {
    auto raw = json::EncodeRaw(result);
    if (!raw) return Failed(protocol::NewError(protocol::kCodeInternal, "marshal result failed"));
    return Reply{std::move(*raw), std::nullopt};
  }
  // A JSON document passed on as it is (already compact).
  static Reply Raw(json::RawJson doc) { return Reply{std::move(doc), std::nullopt}; }
};

using HandlerFunc = std::function<Reply(const Context& ctx, const json::RawJson& params)>;
using StreamHandlerFunc =
    std::function<std::optional<protocol::Error>(const Context& ctx, const json::RawJson& params, AgentStream& stream)>;

// Where a call handler runs.
enum class Runs {
  // On a task of its own: anything that may wait (a provider, the disk, a
  // child process, a lock another request holds).
  kOnTask,
  // On the session's reader, as soon as the request is decoded: only for
  // handlers that never wait and finish in microseconds (answers served
  // from memory). Such a call takes no task and no thread hand-over; a
  // handler that blocked here would stall every stream, request and pong
  // of the session.
  kInline,
};

// Filled while the agent is built, read-only afterwards (no lock needed).
// A later registration under the same name replaces an earlier one.
struct RpcRegistry {
  std::map<std::string, HandlerFunc, std::less<>> calls;
  std::map<std::string, StreamHandlerFunc, std::less<>> streams;
  // The calls registered as Runs::kInline.
  std::set<std::string, std::less<>> inline_calls;

  void Call(std::string name, HandlerFunc fn, Runs runs = Runs::kOnTask) {
    if (runs == Runs::kInline) {
      inline_calls.insert(name);
    } else {
      inline_calls.erase(name);
    }
    calls[std::move(name)] = std::move(fn);
  }
  void Stream(std::string name, StreamHandlerFunc fn) { streams[std::move(name)] = std::move(fn); }
};

// Decodes a handler's params; an empty payload gives the zero record. A
// failure is the "invalid" wire error whose message is the decoding error
// ("protocol: decode payload: ...").
template <class T>
std::expected<T, protocol::Error> DecodeParams(const json::RawJson& params) {
  auto r = protocol::Decode<T>(params);
  if (!r) return std::unexpected(protocol::NewError(protocol::kCodeInvalid, r.error().Message()));
  return std::move(*r);
}

}  // namespace halvo::rpc
