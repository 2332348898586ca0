#include "protocol/envelope.h"

#include <fmt/format.h>

#include "core/base64.h"

namespace halvo::protocol {

std::string Error::Text() const { return fmt::format("{}: {}", code, message); }

Result<Envelope> Marshal(MessageType type, std::string id) {
  Envelope env;
  env.type = std::move(type);
  env.id = std::move(id);
  return env;
}

std::string EncodeEnvelope(const Envelope& env) {
  std::string out;
  // One allocation for the common frames: the payload and the data are
  // nearly all of an envelope, and data frames are sent on every read of a
  // console or a download.
  out.reserve(64 + env.id.size() + env.method.size() + env.payload.text.size() +
              Base64EncodedLen(env.data.data.size()));
  json::Writer w(out);
  json::Write(w, env);
  return out;
}

Result<Envelope> DecodeEnvelope(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  // A message that is not an object (null included) is no envelope at all.
  if (!doc->is_object()) return Fail(halvo::Error("json: envelope is not a JSON object"));
  Envelope env;
  env.v = 0;  // report what the peer sent, not our own default
  if (auto r = json::DecodeValue(*doc, env); !r) return Fail(r.error());
  return env;
}

}  // namespace halvo::protocol
