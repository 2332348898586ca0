// The envelope: the one record every message between the agent and the
// control plane travels in, one JSON object per WebSocket message.
//
// An envelope says what kind of message it is (Type), correlates requests
// with responses and stream frames with their stream (ID), and carries a
// JSON payload, raw bytes or an error. Payload records are turned into and
// out of the envelope's raw payload with Marshal and Decode.
//
// Note the name: protocol::Error is the wire error record. Inside this
// namespace the agent's error value must be spelled halvo::Error.
//
// Everything here is a plain value or a pure function; any thread may use
// it without locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/strong_string.h"

namespace halvo::protocol {

// The protocol version the agent writes. Inbound envelopes are not checked.
inline constexpr std::int64_t kVersion = 1;

// Kind of message.
struct MessageType : StrongString<MessageType> {
  using StrongString::StrongString;
};

// Agent to control plane, first message of a session; payload Hello.
inline const MessageType kTypeHello{"hello"};
// Control plane to agent, answer to hello; payload Welcome.
inline const MessageType kTypeWelcome{"welcome"};
// Agent to control plane, periodic; payload Heartbeat.
inline const MessageType kTypeHeartbeat{"heartbeat"};
// A call: id, method, payload (params), roots.
inline const MessageType kTypeReq{"req"};
// The answer to a call: the request's id, then payload (result), error or neither.
inline const MessageType kTypeResp{"resp"};
// A stream frame: id, op, and the fields of that operation.
inline const MessageType kTypeStream{"stream"};

// Operation of a stream frame.
struct StreamOp : StrongString<StreamOp> {
  using StrongString::StrongString;
};

// Control plane opens a stream: method, payload (params), roots.
inline const StreamOp kOpOpen{"open"};
// Bytes in data, either way.
inline const StreamOp kOpData{"data"};
// A small control record in payload, either way.
inline const StreamOp kOpCtrl{"ctrl"};
// The stream ended; error says why when it failed.
inline const StreamOp kOpClose{"close"};

// The complete set of wire error codes.
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeNotSupported = "not_supported";
inline constexpr std::string_view kCodeUnavailable = "unavailable";
inline constexpr std::string_view kCodeInvalid = "invalid";
inline constexpr std::string_view kCodeTimeout = "timeout";
inline constexpr std::string_view kCodeInternal = "internal";

// The wire error: a failed request or the reason a stream ended.
struct Error {
  std::string code;
  std::string message;

  // "<code>: <message>", the form in which a wire error is shown.
  std::string Text() const;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("code", self.code);
    v("message", self.message);
  }
  friend bool operator==(const Error&, const Error&) = default;
};

// A wire error with one of the codes above.
inline Error NewError(std::string_view code, std::string message) {
  return Error{std::string(code), std::move(message)};
}

// A directory granted to one request or stream, and an element of the
// fs.roots result.
struct FileRoot {
  std::string ref;
  std::string label;
  std::string path;
  // Names relative to path that must not be changed.
  std::vector<std::string> protect;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("ref", self.ref, json::kOmitempty);
    v("label", self.label, json::kOmitempty);
    v("path", self.path);
    v("protect", self.protect, json::kOmitempty);
  }
  friend bool operator==(const FileRoot&, const FileRoot&) = default;
};

struct Envelope {
  // kVersion in every envelope the agent builds. An inbound value is kept as
  // read (0 when absent) and means nothing.
  std::int64_t v = kVersion;
  MessageType type;
  // Request id (req, resp) or stream id (every stream frame).
  std::string id;
  std::string method;
  StreamOp op;
  // Params, result, session record or control record; empty when absent
  // (JSON null counts as absent). Inbound, the text as the peer wrote it.
  json::RawJson payload;
  // Bytes of a stream data frame.
  json::Bytes data;
  std::optional<protocol::Error> error;
  std::vector<FileRoot> roots;

  template <class S, class V>
  static void Fields(S& self, V& f) {
    f("v", self.v);
    f("type", self.type);
    f("id", self.id, json::kOmitempty);
    f("method", self.method, json::kOmitempty);
    f("op", self.op, json::kOmitempty);
    f("payload", self.payload, json::kOmitempty);
    f("data", self.data, json::kOmitempty);
    f("error", self.error, json::kOmitempty);
    f("roots", self.roots, json::kOmitempty);
  }
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The JSON text of an envelope: keys in the order above, empty fields left
// out, "v" and "type" always written, data as base64, payload embedded as
// it is. Never fails: the payload is already JSON text and nothing else in
// an envelope can be unrepresentable.
std::string EncodeEnvelope(const Envelope& env);
// The same text, appended to out.
void AppendEnvelope(std::string& out, const Envelope& env);

// Reads one inbound message. Fails ("json: ..." messages) unless the text is
// a JSON object whose known keys hold values of the right JSON type, each
// key once ("json: repeated key \"id\"", letter case aside: "id" and "ID"
// are the same key), and whose "data", if any, is valid base64. Keys are
// matched exactly first and then ignoring letter case; unknown keys are
// ignored, whatever they hold (1e9999999999 included), and may repeat;
// null leaves a field empty. The payload comes back as the peer wrote it, only the white space
// between its tokens removed: numbers and strings are not re-formatted.
Result<Envelope> DecodeEnvelope(std::string_view text);

// The answer to a request or stream open whose id is not valid UTF-8, or
// nothing for any other envelope. Such an id cannot be echoed: a text
// message must be UTF-8, and with the bad bytes replaced it could name
// another request. So the request is not run, and the answer carries no id
// but says which one it refuses, quoted with the bad bytes as \xHH: a
// "resp" (or a stream "close") with the error "invalid", "request id
// \"\xff1\" is not valid UTF-8" (or "stream id ..."). Frames of a stream
// so named find no stream and are dropped, as for any unknown stream.
std::optional<Envelope> RefusalOfInvalidID(const Envelope& env);

// What an envelope holds in memory: the record and the strings a peer
// chooses the length of (id, method, payload, data, error). The session
// bounds what it keeps for a peer by this measure; counting the record too
// bounds a flood of empty envelopes.
std::size_t HeldBytes(const Envelope& env);

// An envelope of the given type and id, version kVersion, no payload.
// Never fails; it returns a Result like the overload below so that callers
// treat both alike.
Result<Envelope> Marshal(MessageType type, std::string id);

// The same with payload as its JSON-encoded payload. Fails with
// "protocol: marshal payload: <reason>" when the payload cannot be encoded
// (a NaN or infinite number).
template <class T>
Result<Envelope> Marshal(MessageType type, std::string id, const T& payload) {
  auto raw = json::EncodeRaw(payload);
  if (!raw) return Fail(Wrap("protocol: marshal payload", raw.error()));
  Envelope env;
  env.type = std::move(type);
  env.id = std::move(id);
  env.payload = std::move(*raw);
  return env;
}

// Decodes a payload into out, which the caller normally passes as a fresh
// record. An empty payload (absent) leaves out unchanged and succeeds; JSON
// null does the same. A failure returns "protocol: decode payload: <json
// error>", with whatever was decoded before the failure left in out.
template <class T>
Result<void> DecodeInto(const json::RawJson& payload, T& out) {
  if (payload.empty()) return Ok();
  if (auto r = json::DecodeInto(payload.text, out); !r) {
    return Fail(Wrap("protocol: decode payload", r.error()));
  }
  return Ok();
}

// Decodes a payload into a fresh T: the zero record for an empty or null
// payload, "protocol: decode payload: <json error>" on failure.
template <class T>
Result<T> Decode(const json::RawJson& payload) {
  T out{};
  if (auto r = DecodeInto(payload, out); !r) return Fail(r.error());
  return out;
}

}  // namespace halvo::protocol
