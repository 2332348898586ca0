// Handlers written as functions of their params record.
//
//   Result<protocol::CreateResult> create(const Context& ctx, const protocol::RuntimeCreateParams& p);
//   rpc.call("runtime.create", rpc::Call<protocol::RuntimeCreateParams>(create));
//
// The adapter decodes the payload (a failure is answered "invalid" with the
// decoder's "protocol: decode payload: ..." text), calls the function, and
// answers its result: nothing for Result<void>, the record's JSON for a
// Result of a record, a Reply as it is, a RawJson document embedded as it
// is. An error goes through a table of wire rules, perr's unless the module
// passes its own (rpc::Call<P>(fn, rpc::FileRules())).
//
// Stream handlers likewise: rpc::Stream<Params>(fn) with
// fn(ctx, params, stream) -> Result<void>; success closes the stream
// cleanly, an error becomes the close frame's error.
#pragma once

#include <type_traits>
#include <utility>

#include "rpc/rpc.h"
#include "rpc/wire_rules.h"

namespace halvo::rpc {

// The params of a method that reads none: the payload is not looked at.
struct NoParams {};

namespace detail {

template <class Params>
std::expected<Params, protocol::Error> ReadParams(const json::RawJson& raw) {
  if constexpr (std::is_same_v<Params, NoParams>) {
    return NoParams{};
  } else {
    return DecodeParams<Params>(raw);
  }
}

template <class T>
Reply Answer(Result<T>&& r, const WireRules& rules) {
  if (!r) return Reply::Failed(rules(r.error()));
  if constexpr (std::is_void_v<T>) {
    return Reply::None();
  } else if constexpr (std::is_same_v<T, Reply>) {
    return std::move(*r);
  } else if constexpr (std::is_same_v<T, json::RawJson>) {
    return Reply::Raw(std::move(*r));
  } else {
    return Reply::Of(*r);
  }
}

}  // namespace detail

// A call handler from fn(const Context&, Params) -> Result<T>.
template <class Params, class Fn>
HandlerFunc Call(Fn fn, WireRules rules = RuntimeRules()) {
  return [fn = std::move(fn), rules = std::move(rules)](const Context& ctx, const json::RawJson& raw) -> Reply {
    auto params = detail::ReadParams<Params>(raw);
    if (!params) return Reply::Failed(std::move(params.error()));
    return detail::Answer(fn(ctx, std::move(*params)), rules);
  };
}

// A stream handler from fn(const Context&, Params, AgentStream&) -> Result<void>.
template <class Params, class Fn>
StreamHandlerFunc Stream(Fn fn, WireRules rules = RuntimeRules()) {
  return [fn = std::move(fn), rules = std::move(rules)](const Context& ctx, const json::RawJson& raw,
                                                        AgentStream& stream) -> std::optional<protocol::Error> {
    auto params = detail::ReadParams<Params>(raw);
    if (!params) return std::move(params.error());
    Result<void> r = fn(ctx, std::move(*params), stream);
    if (!r) return rules(r.error());
    return std::nullopt;
  };
}

}  // namespace halvo::rpc
