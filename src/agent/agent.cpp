#include "agent/agent.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <random>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "agent/session.h"
#include "core/quote.h"
#include "core/strings.h"
#include "net/redact.h"
#include "platform/version.h"

namespace halvo::agent {

namespace {}  // namespace

Result<std::string> WsUrl(std::string_view server_url) {
  auto parsed = boost::urls::parse_uri_reference(server_url);
  if (!parsed) return Fail(Error(fmt::format("parse {}: {}", server_url, parsed.error().message())));
  boost::urls::url url(*parsed);
  const std::string scheme = ToLower(url.scheme());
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

// A session that lasted longer than the long-session mark counts as
// healthy: the next retry starts from the first delay again.
Duration RetryWait(Duration delay, Duration lasted, const Timings& timings) {
  return lasted > timings.long_session ? timings.first_retry : delay;
}

Duration NextRetryDelay(Duration wait, const Timings& timings) { return std::min(wait * 2, timings.max_retry); }

Duration Jittered(Duration delay, double jitter, double unit) {
  const double factor = 1.0 + std::clamp(jitter, 0.0, 1.0) * std::clamp(unit, -1.0, 1.0);
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, Duration::period>(static_cast<double>(delay.count()) * factor));
}

namespace {

constexpr int kMapBuffersFrom = 1024 * 1024;
// Free memory a heap keeps at its top rather than handing back at once.
constexpr int kKeepFreeAtTop = 2 * 1024 * 1024;

}  // namespace

Agent::Agent(std::shared_ptr<logger::Logger> log, config::Agent cfg, rpc::RpcRegistry methods,
             std::shared_ptr<Collector> collector, Timings timings, Limits limits)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      methods_(std::make_shared<const rpc::RpcRegistry>(std::move(methods))),
      collector_(std::move(collector)),
      timings_(timings),
      limits_(limits),
      task_limit_(std::make_shared<TaskLimit>(limits.max_tasks)),
      audit_(std::make_shared<Audit>(log_)) {
  // Buffers of a megabyte and more (inbound frames of up to 32 MiB, their
  // text) get mappings of their own, which go back to the system when
  // freed. Left to itself the allocator raises that threshold after the
  // first such buffer is freed and serves the next ones from its heaps,
  // which keep the memory once a peer has sent large frames.
  mallopt(M_MMAP_THRESHOLD, kMapBuffersFrom);
  // Fixing that threshold also fixes the heaps' trim threshold at its
  // default of 128 KiB: every frame of a transfer (a 256 KiB piece, its
  // 350 KiB of text) freed at a heap's top was handed back and its pages
  // faulted in again, zeroed, for the next frame, which cost more than
  // encoding it. A heap now keeps two such frames' worth; what a session
  // leaves is still handed back by the trims at its end and after large
  // inbound frames.
  mallopt(M_TRIM_THRESHOLD, kKeepFreeAtTop);
}

std::shared_ptr<Agent> Agent::New(std::shared_ptr<logger::Logger> log, config::Agent cfg, rpc::RpcRegistry methods,
                                  std::shared_ptr<Collector> collector, Timings timings, Limits limits) {
  return std::make_shared<Agent>(std::move(log), std::move(cfg), std::move(methods), std::move(collector), timings,
                                 limits);
}

Result<void> Agent::Run(const Context& ctx) {
  log_->Info("agent started", {{"server_url", net::RedactedUrl(cfg_.server_url)}});
  Duration delay = timings_.first_retry;
  // Seeded per process: agents started from one image at one moment must
  // not draw the same spreads.
  std::mt19937_64 random(std::random_device{}());
  std::uniform_real_distribution<double> spread(-1.0, 1.0);
  for (;;) {
    const auto started = Clock::now();
    Error why = RunSession(ctx);
    if (ctx.Done()) break;
    const Duration centre = RetryWait(delay, Clock::now() - started, timings_);
    const Duration wait = Jittered(centre, timings_.retry_jitter, spread(random));
    const ConnectionReport report = ExplainSessionEnd(step_, why);
    log_->Warn("control-plane connection lost", {{"err", why},
                                                 {"retry_in", wait},
                                                 {"phase", report.phase},
                                                 {"established", report.established},
                                                 {"reason", report.reason}});
    if (observer_.retrying) observer_.retrying(report, wait);
    if (!ctx.SleepFor(wait)) break;
    delay = NextRetryDelay(centre, timings_);
  }
  log_->Info("agent stopping");
  return Ok();
}

void Agent::Probe(std::function<void()> answer) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(session_mu_);
    session = session_;
  }
  if (session) {
    session->Probe(std::move(answer));
  } else {
    answer();
  }
}

void Agent::SetRunning(std::shared_ptr<Session> session) {
  std::lock_guard lock(session_mu_);
  session_ = std::move(session);
}

Error Agent::RunSession(const Context& ctx) {
  step_ = SessionStep::kDial;
  auto url = WsUrl(cfg_.server_url);
  if (!url) return Wrap("agent: bad server url", url.error());

  auto [dial_ctx, release_dial] = WithTimeout(ctx, timings_.dial);
  net::DialOptions opts;
  opts.url = *url;
  opts.authorization = "Bearer " + cfg_.token;
  opts.user_agent = "halvo-agent/" + version::Get().version;
  opts.read_limit = kMaxInboundMessage;
  opts.write_timeout = timings_.write;
  auto ws = net::WsConnection::Dial(dial_ctx, opts);
  if (!ws) {
    release_dial();
    return Wrap("agent: dial", ws.error());
  }

  step_ = SessionStep::kWelcome;
  auto [session_ctx, cancel_session] = WithCancel(ctx);
  auto session = std::make_shared<Session>(SessionDeps{.log = log_,
                                                       .methods = methods_,
                                                       .collector = collector_,
                                                       .task_limit = task_limit_,
                                                       .heartbeat_interval = cfg_.heartbeat_interval,
                                                       .timings = timings_,
                                                       .limits = limits_,
                                                       .on_welcome =
                                                           [this] {
                                                             step_ = SessionStep::kSession;
                                                             if (observer_.connected) observer_.connected();
                                                           },
                                                       .audit = audit_},
                                           std::move(*ws), session_ctx, cancel_session);
  SetRunning(session);
  Error why = session->Run();
  SetRunning(nullptr);
  session->Shutdown();
  release_dial();
  return why;
}

}  // namespace halvo::agent
