// Container endpoints of the Engine client.
#include <cmath>

#include "providers/docker/client.h"

namespace halvo::docker {

namespace {

// Escaping keeps an id inside one path segment: "a/b" with "/json" gives "/containers/a%2Fb/json".
// rest is appended as it stands, so it must already be valid path text.
std::string ContainerPath(std::string_view id, std::string_view rest = {}) {
  return "/containers/" + EscapeSegment(id) + std::string(rest);
}

// The Engine takes whole seconds; 0 or less leaves its own default.
Query TimeoutQuery(Duration timeout) {
  Query q;
  if (timeout.count() > 0) {
    const double secs = std::chrono::duration<double>(timeout).count();
    // Fractions are cut, not rounded: 2.9 s is sent as "2", and a positive timeout under one
    // second as "0".
    q["t"] = {std::to_string(static_cast<std::int64_t>(std::trunc(secs)))};
  }
  return q;
}

}  // namespace

Result<std::vector<Container>> Client::ListContainers(const Context& ctx, bool all) {
  return ListContainers(ctx, all, {});
}

Result<std::vector<Container>> Client::ListContainers(const Context& ctx, bool all,
                                                      const std::vector<std::string>& labels) {
  Query q;
  if (all) q["all"] = {"1"};
  if (!labels.empty()) {
    // The Engine's filter document: {"label":["a","b=c"]}, every one to match.
    auto filters = json::Encode(std::map<std::string, std::vector<std::string>>{{"label", labels}});
    if (!filters) return Fail(filters.error());
    q["filters"] = {std::move(*filters)};
  }
  std::vector<Container> out;
  if (auto r = GetJSON(ctx, "/containers/json", q, out); !r) return Fail(r.error());
  return out;
}

Result<ContainerDetail> Client::InspectContainer(const Context& ctx, std::string_view id) {
  ContainerDetail d;
  if (auto r = GetJSON(ctx, ContainerPath(id, "/json"), {}, d); !r) return Fail(r.error());
  return d;
}

Result<std::string> Client::InspectRaw(const Context& ctx, std::string_view id) {
  // Reaching the limit is not an error: the text is then a 2 MiB prefix that need not parse as
  // JSON, and GetText closes the connection.
  return GetText(ctx, ContainerPath(id, "/json"), {}, kMaxInspectBytes);
}

Result<void> Client::StartContainer(const Context& ctx, std::string_view id) {
  return Post(ctx, ContainerPath(id, "/start"), {});
}

Result<void> Client::StopContainer(const Context& ctx, std::string_view id, Duration timeout) {
  // Post waits for the Engine's reply under ctx, so ctx has to outlast the stop timeout.
  return Post(ctx, ContainerPath(id, "/stop"), TimeoutQuery(timeout));
}

Result<void> Client::RestartContainer(const Context& ctx, std::string_view id, Duration timeout) {
  return Post(ctx, ContainerPath(id, "/restart"), TimeoutQuery(timeout));
}

Result<void> Client::KillContainer(const Context& ctx, std::string_view id, std::string_view signal) {
  Query q;
  // Without the parameter the Engine picks the signal.
  if (!signal.empty()) q["signal"] = {std::string(signal)};
  return Post(ctx, ContainerPath(id, "/kill"), q);
}

Result<void> Client::PauseContainer(const Context& ctx, std::string_view id) {
  return Post(ctx, ContainerPath(id, "/pause"), {});
}

Result<void> Client::UnpauseContainer(const Context& ctx, std::string_view id) {
  return Post(ctx, ContainerPath(id, "/unpause"), {});
}

Result<void> Client::RemoveContainer(const Context& ctx, std::string_view id, bool force, bool volumes) {
  Query q;
  if (force) q["force"] = {"1"};
  if (volumes) q["v"] = {"1"};
  return Delete(ctx, ContainerPath(id), q);
}

namespace {
struct IDReply {
  std::string id;
  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("Id", self.id);
  }
};
}  // namespace

Result<std::string> Client::CreateContainer(const Context& ctx, std::string_view name, const std::string& document) {
  Query q;
  if (!name.empty()) q["name"] = {std::string(name)};
  // Do rather than Post, because Post drops the reply that carries the new identifier.
  auto reply = Do(ctx, "POST", "/containers/create", q, document);
  if (!reply) return Fail(reply.error());
  auto text = ReadAll(ctx, **reply, 1 << 20);
  if (!text) return Fail(text.error());
  IDReply id;
  if (auto r = json::DecodeInto(*text, id); !r) return Fail(Wrap("docker: decode container id", r.error()));
  return id.id;
}

// The reply keeps its connection until the caller destroys it, and only a body read to its end
// returns that connection to the pool.
Result<std::unique_ptr<ReplyBody>> Client::Logs(const Context& ctx, std::string_view id, bool follow, std::int64_t tail,
                                                bool timestamps) {
  Query q{{"stdout", {"1"}}, {"stderr", {"1"}}};
  if (follow) q["follow"] = {"1"};
  // Zero or a negative tail sends no parameter, so the Engine does not shorten the log.
  if (tail > 0) q["tail"] = {std::to_string(tail)};
  if (timestamps) q["timestamps"] = {"1"};
  return Do(ctx, "GET", ContainerPath(id, "/logs"), q, std::nullopt);
}

Result<StatsSample> Client::Stats(const Context& ctx, std::string_view id) {
  StatsSample s;
  // With stream=0 the Engine sends one sample and ends the body; a continuous stream would keep
  // GetText reading until its limit or the end of ctx.
  if (auto r = GetJSON(ctx, ContainerPath(id, "/stats"), {{"stream", {"0"}}}, s); !r) return Fail(r.error());
  return s;
}

}  // namespace halvo::docker
