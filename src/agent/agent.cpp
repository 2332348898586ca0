#include "agent/agent.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "agent/session.h"
#include "core/quote.h"
#include "platform/version.h"

namespace halvo::agent {

namespace {

constexpr Duration kFirstRetryDelay = std::chrono::seconds(1);
constexpr Duration kMaxRetryDelay = std::chrono::seconds(30);
// A session that lasted longer than this counts as healthy: the next retry
// starts from the first delay again.
constexpr Duration kLongSession = std::chrono::seconds(60);

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<std::string> wsURL(std::string_view server_url) {
  auto parsed = boost::urls::parse_uri_reference(server_url);
  if (!parsed) return Fail(Error(fmt::format("parse {}: {}", server_url, parsed.error().message())));
  boost::urls::url url(*parsed);
  const std::string scheme = lower(url.scheme());
  if (scheme == "http" || scheme == "ws") {
    url.set_scheme("ws");
  } else if (scheme == "https" || scheme == "wss") {
    url.set_scheme("wss");
  } else {
    return Fail(Error(fmt::format("unsupported scheme {}", Quote(scheme))));
  }
  std::string path(url.encoded_path());
  if (path.ends_with('/')) path.pop_back();
  url.set_encoded_path(path + std::string(kWebSocketPath));
  return std::string(url.buffer());
}

Duration retryWait(Duration delay, Duration lasted) { return lasted > kLongSession ? kFirstRetryDelay : delay; }

Duration nextRetryDelay(Duration wait) { return std::min(wait * 2, kMaxRetryDelay); }

Agent::Agent(std::shared_ptr<logger::Logger> log, config::Agent cfg, rpc::RpcRegistry methods,
             std::shared_ptr<runtime::Registry> registry)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      registry_(std::move(registry)),
      rpc_(std::move(methods)),
      host_(hoststat::HostStats::Default()) {}

std::shared_ptr<Agent> Agent::New(std::shared_ptr<logger::Logger> log, config::Agent cfg, rpc::RpcRegistry methods,
                                  std::shared_ptr<runtime::Registry> registry) {
  return std::make_shared<Agent>(std::move(log), std::move(cfg), std::move(methods), std::move(registry));
}

Result<void> Agent::Run(const Context& ctx) {
  log_->Info("agent started", {{"server_url", redactedURL(cfg_.server_url)}});
  Duration delay = kFirstRetryDelay;
  for (;;) {
    const auto started = Clock::now();
    Error why = runSession(ctx);
    if (ctx.Done()) break;
    const Duration wait = retryWait(delay, Clock::now() - started);
    log_->Warn("control-plane connection lost", {{"err", why}, {"retry_in", wait}});
    if (!ctx.SleepFor(wait)) break;
    delay = nextRetryDelay(wait);
  }
  log_->Info("agent stopping");
  return Ok();
}

Error Agent::runSession(const Context& ctx) {
  auto url = wsURL(cfg_.server_url);
  if (!url) return Wrap("agent: bad server url", url.error());

  auto [dial_ctx, release_dial] = WithTimeout(ctx, kDialTimeout);
  net::DialOptions opts;
  opts.url = *url;
  opts.authorization = "Bearer " + cfg_.token;
  opts.user_agent = "halvo-agent/" + version::Get().version;
  opts.read_limit = kMaxInboundMessage;
  opts.write_timeout = kWriteTimeout;
  auto ws = net::WsConnection::Dial(dial_ctx, opts);
  if (!ws) {
    release_dial();
    return Wrap("agent: dial", ws.error());
  }

  auto [session_ctx, cancel_session] = WithCancel(ctx);
  auto session = std::make_shared<Session>(shared_from_this(), std::move(*ws), session_ctx, cancel_session);
  Error why = session->run();
  session->shutdown();
  release_dial();
  return why;
}

}  // namespace halvo::agent
