#include "protocol/envelope.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "core/base64.h"
#include "core/json_text.h"
#include "core/strings.h"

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
  AppendEnvelope(env, out);
  return out;
}

void AppendEnvelope(const Envelope& env, std::string& out) {
  // One allocation at most for the common frames: the payload and the data
  // are nearly all of an envelope, and data frames are sent on every read
  // of a console or a download.
  out.reserve(out.size() + 64 + env.id.size() + env.method.size() + env.payload.text.size() +
              Base64EncodedLen(env.data.data.size()));
  json::Writer w(out);
  json::Write(w, env);
}

std::size_t HeldBytes(const Envelope& env) {
  std::size_t n = sizeof(Envelope) + env.id.size() + env.method.size() + env.payload.text.size() + env.data.data.size();
  if (env.error) n += env.error->code.size() + env.error->message.size();
  return n;
}

Result<Envelope> DecodeEnvelope(std::string_view text) {
  // The payload is taken from the text as the peer wrote it: going through
  // the DOM would change numbers ("1.0" becomes "1", long integers lose
  // digits) in params that may be passed on to a plugin. The rest of the
  // envelope is decoded as any record is.
  auto members = json::ObjectMembers(text);
  if (!members) {
    // A message that is not an object (null included) is no envelope at all.
    if (Is(members.error(), json::kErrNotObject)) {
      return Fail(halvo::Error("json: envelope is not a JSON object"));
    }
    return Fail(members.error());
  }
  // Keys match ignoring case, as for every other field; with the key
  // repeated, the last one counts.
  std::vector<bool> is_payload;
  std::optional<std::string_view> payload;
  for (const auto& m : *members) {
    auto key = json::KeyText(m.key);
    if (!key) return Fail(key.error());
    is_payload.push_back(EqualFold(*key, "payload"));
    if (is_payload.back()) payload = m.value;
  }
  // Without a payload (every data frame) the text is parsed as it is;
  // otherwise what remains of the object once the payload is left out.
  std::string rest;
  if (payload) {
    rest += '{';
    for (std::size_t i = 0; i < members->size(); ++i) {
      if (is_payload[i]) continue;
      if (rest.size() > 1) rest += ',';
      rest.append((*members)[i].member);
    }
    rest += '}';
  }
  Envelope env;
  env.v = 0;  // report what the peer sent, not our own default
  if (auto r = json::DecodeInto(payload ? std::string_view(rest) : text, env); !r) return Fail(r.error());
  if (payload && *payload != "null") {
    auto compact = json::Compact(*payload);
    if (!compact) return Fail(compact.error());
    env.payload = std::move(*compact);
  }
  return env;
}

}  // namespace halvo::protocol
