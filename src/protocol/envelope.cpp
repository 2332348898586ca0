#include "protocol/envelope.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/base64.h"
#include "core/json_text.h"
#include "core/quote.h"
#include "core/strings.h"
#include "core/utf8.h"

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
  AppendEnvelope(out, env);
  return out;
}

void AppendEnvelope(std::string& out, const Envelope& env) {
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

namespace {

// Decodes an envelope from the members of text that are not set aside,
// through the record decoder; with none set aside, from text as it is.
Result<Envelope> DecodeMembers(std::string_view text, const std::vector<json::MemberText>& members,
                               const std::vector<bool>& set_aside) {
  std::string rest;
  const bool whole = std::find(set_aside.begin(), set_aside.end(), true) == set_aside.end();
  if (!whole) {
    rest += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (set_aside[i]) continue;
      if (rest.size() > 1) rest += ',';
      rest.append(members[i].member);
    }
    rest += '}';
  }
  Envelope env;
  env.v = 0;  // report what the peer sent, not our own default
  if (auto r = json::DecodeInto(whole ? text : std::string_view(rest), env); !r) return Fail(r.error());
  return env;
}

// The envelope's own keys, in the order of its fields.
constexpr std::string_view kOwnKeys[] = {"v", "type", "id", "method", "op", "payload", "data", "error", "roots"};

// Which of the envelope's own keys key is (letter case aside), or nothing.
std::optional<unsigned> OwnField(std::string_view key) {
  for (unsigned f = 0; f < std::size(kOwnKeys); ++f) {
    if (EqualFold(key, kOwnKeys[f])) return f;
  }
  return std::nullopt;
}

// The text of a JSON string written without escapes, or nothing.
std::optional<std::string_view> PlainString(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.find('\\') != std::string_view::npos) return std::nullopt;
  return value.substr(1, value.size() - 2);
}

// The data of a data frame is nearly all of it: a long base64 string that
// the record decoder would copy into a parsed document first. Written
// plainly (a string without escapes, which base64 never needs) it is
// decoded straight from the message text, the member at data_at set aside
// with those already set aside. Nothing when it is not written so or
// anything fails: the caller then decodes the frame the usual way, so that
// the outcome and its error are always the usual ones.
std::optional<Envelope> DecodePlainData(std::string_view text, const std::vector<json::MemberText>& members,
                                        std::vector<bool> set_aside, std::size_t data_at) {
  const auto data = PlainString(members[data_at].value);
  if (!data) return std::nullopt;
  set_aside[data_at] = true;
  auto env = DecodeMembers(text, members, set_aside);
  if (!env || !Base64DecodeTo(*data, env->data.data)) return std::nullopt;
  return std::move(*env);
}

// Requests, replies and stream frames are nearly always written plainly:
// the envelope's own keys once each, strings without escapes, "v" a small
// whole number, "data" plain base64. Such an envelope is read straight from
// its members, without a parsed document. Anything else (a key unknown,
// repeated or naming "error" or "roots", a null, an escape, a number of
// another form, bad base64) gives nothing, and the caller decodes the
// usual way, so that the outcome and its errors are always the usual ones.
// The payload is the caller's.
std::optional<Envelope> DecodePlain(const std::vector<json::MemberText>& members,
                                    const std::vector<std::string>& keys) {
  enum Field { kV, kType, kId, kMethod, kOp, kData, kPayload, kFields };
  static constexpr std::string_view kNames[kFields] = {"v", "type", "id", "method", "op", "data", "payload"};
  Envelope env;
  env.v = 0;
  unsigned seen = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    int field = kFields;
    for (int f = 0; f < kFields; ++f) {
      if (EqualFold(keys[i], kNames[f])) field = f;
    }
    if (field == kFields || (seen & (1u << field)) != 0) return std::nullopt;
    seen |= 1u << field;
    const std::string_view value = members[i].value;
    if (field == kV) {
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
      }
      env.v = 0;
      for (char c : value) env.v = env.v * 10 + (c - '0');
      continue;
    }
    if (field == kPayload) continue;  // the caller's
    auto plain = PlainString(value);
    if (!plain) return std::nullopt;
    switch (field) {
      case kType: env.type = MessageType(std::string(*plain)); break;
      case kId: env.id = std::string(*plain); break;
      case kMethod: env.method = std::string(*plain); break;
      case kOp: env.op = StreamOp(std::string(*plain)); break;
      default:
        if (!Base64DecodeTo(*plain, env.data.data)) return std::nullopt;
        break;
    }
  }
  return env;
}

}  // namespace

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
  // Keys match ignoring case, as for every other field. One of the
  // envelope's own keys given twice makes the message malformed, whichever
  // way it is decoded below: which of two ids or types a peer meant cannot
  // be known, and reading one where another reader reads the other would
  // let the two disagree about what was asked.
  std::vector<std::string> keys;
  keys.reserve(members->size());
  std::vector<bool> is_payload;
  std::optional<std::string_view> payload;
  std::size_t data_at = members->size();
  int data_keys = 0;
  unsigned seen = 0;
  for (std::size_t i = 0; i < members->size(); ++i) {
    const auto& m = (*members)[i];
    auto key = json::KeyText(m.key);
    if (!key) return Fail(key.error());
    if (auto field = OwnField(*key)) {
      if (seen & (1u << *field)) return Fail(halvo::Error(fmt::format("json: repeated key {}", Quote(*key))));
      seen |= 1u << *field;
    }
    is_payload.push_back(EqualFold(*key, "payload"));
    if (is_payload.back()) payload = m.value;
    if (EqualFold(*key, "data")) {
      ++data_keys;
      data_at = i;
    }
    keys.push_back(std::move(*key));
  }

  auto env = DecodePlain(*members, keys);
  if (!env && data_keys == 1) env = DecodePlainData(text, *members, is_payload, data_at);
  if (!env) {
    auto usual = DecodeMembers(text, *members, is_payload);
    if (!usual) return Fail(usual.error());
    env = std::move(*usual);
  }
  if (payload && *payload != "null") {
    auto compact = json::Compact(*payload);
    if (!compact) return Fail(compact.error());
    env->payload = std::move(*compact);
  }
  return std::move(*env);
}

std::optional<Envelope> RefusalOfInvalidID(const Envelope& env) {
  const bool req = env.type == kTypeReq;
  if ((!req && !(env.type == kTypeStream && env.op == kOpOpen)) || utf8::Valid(env.id)) return std::nullopt;
  Envelope refusal;
  refusal.type = req ? kTypeResp : kTypeStream;
  if (!req) refusal.op = kOpClose;
  refusal.error = NewError(
      kCodeInvalid, fmt::format("{} id {} is not valid UTF-8", req ? "request" : "stream", halvo::Quote(env.id)));
  return refusal;
}

}  // namespace halvo::protocol
