#include "agent/session.h"

#include <fmt/format.h>

#include <future>

#include "agent/collect.h"
#include "rpc/confinement.h"
#include "core/quote.h"
#include "core/task.h"
#include "platform/version.h"
#include "protocol/session_records.h"

namespace halvo::agent {

using net::WsConnection;
using rpc::AgentStream;
using rpc::Reply;

namespace {

constexpr Duration kRetryHandOverEvery = std::chrono::milliseconds(5);

protocol::Envelope closeFrame(const std::string& id, std::optional<protocol::Error> err) {
  protocol::Envelope env;
  env.type = protocol::kTypeStream;
  env.id = id;
  env.op = protocol::kOpClose;
  env.error = std::move(err);
  return env;
}

}  // namespace

Duration pingDeadline(Duration interval) {
  return std::clamp<Duration>(interval * 2, std::chrono::seconds(1), std::chrono::seconds(20));
}

Session::Session(std::shared_ptr<const Agent> agent, std::unique_ptr<WsConnection> ws, Context ctx, CancelFunc cancel)
    : agent_(std::move(agent)), ctx_(std::move(ctx)), cancel_(std::move(cancel)), ws_(std::move(ws)), conn_(ws_.get()) {
  send_.SetNotifier([this] { withConnection([](WsConnection& c) { c.Wake(); }); });
}

Session::~Session() { shutdown(); }

template <class Fn>
void Session::withConnection(Fn fn) {
  std::lock_guard lock(ws_mu_);
  if (ws_alive_) fn(*conn_);
}

Result<void> Session::Enqueue(const Context& ctx, protocol::Envelope env) { return send_.Push(ctx, std::move(env)); }

void Session::enqueueLater(protocol::Envelope env) {
  Go([self = shared_from_this(), env = std::move(env)]() mutable { (void)self->Enqueue(self->ctx_, std::move(env)); });
}

Error Session::run() {
  // Whatever ends the session context (the keepalive, the root context)
  // closes the connection, which ends every read.
  std::stop_callback close_on_end(ctx_.StopToken(), [this] { withConnection([](WsConnection& c) { c.Close(); }); });

  conn_->StartWriting([this]() -> std::optional<std::string> {
    auto env = send_.TryPop();
    if (!env) return std::nullopt;
    return protocol::EncodeEnvelope(*env);
  });

  protocol::Hello hello;
  hello.info = collectHostInfo(ctx_, agent_->host(), version::Get().version);
  hello.providers = collectProviders(ctx_, agent_->registry());
  hello.features = {"fs.confine"};
  auto hello_env = protocol::Marshal(protocol::kTypeHello, "", hello);
  if (!hello_env) return hello_env.error();
  if (auto r = Enqueue(ctx_, std::move(*hello_env)); !r) return r.error();

  auto first = conn_->ReadOne(ctx_, kWelcomeTimeout);
  if (!first) return Wrap("agent: waiting for welcome", first.error());
  auto welcome_env = protocol::DecodeEnvelope(*first);
  if (!welcome_env) return Wrap("agent: waiting for welcome", welcome_env.error());
  if (welcome_env->type != protocol::kTypeWelcome) {
    return Error(fmt::format("agent: expected welcome, got {}", welcome_env->type.str()));
  }
  auto welcome = protocol::Decode<protocol::Welcome>(welcome_env->payload);
  if (!welcome) return welcome.error();

  const Duration interval =
      welcome->heartbeat_seconds >= 1 ? Duration(std::chrono::seconds(welcome->heartbeat_seconds))
                                      : agent_->cfg().heartbeat_interval;
  agent_->log().Info("connected to control plane", {{"server_id", welcome->server_id}, {"heartbeat", interval}});

  auto self = shared_from_this();
  Go([self, interval] { self->heartbeatLoop(interval); });
  Go([self, interval] { self->keepaliveLoop(interval); });

  auto ended = std::make_shared<std::promise<Error>>();
  auto ended_future = ended->get_future();
  conn_->StartReading(WsConnection::ReadHandlers{
      .on_message = [this](std::string& text) { return onMessage(text); },
      .on_error =
          [this, ended](const Error& err) {
            std::lock_guard lock(end_mu_);
            ended->set_value(end_reason_.value_or(err));
          },
      .on_pong =
          [this] {
            {
              std::lock_guard lock(pong_mu_);
              ++pongs_;
            }
            pong_cv_.notify_all();
          },
  });
  return ended_future.get();
}

void Session::shutdown() {
  cancel_();
  std::unique_ptr<WsConnection> ws;
  {
    std::lock_guard lock(ws_mu_);
    if (ws_alive_) conn_->Close();
    ws_alive_ = false;
    ws = std::move(ws_);
  }
  ws.reset();  // joins the connection's thread: no reader-side call runs after this
  std::map<std::string, std::shared_ptr<AgentStream>> streams;
  {
    std::lock_guard lock(mu_);
    streams.swap(streams_);
  }
  for (auto& [id, stream] : streams) stream->cancel();
}

bool Session::onMessage(std::string& text) {
  auto env = protocol::DecodeEnvelope(text);
  if (!env) {
    {
      std::lock_guard lock(end_mu_);
      if (!end_reason_) end_reason_ = Wrap("agent: malformed frame", env.error());
    }
    conn_->Close();
    return false;
  }
  if (env->type == protocol::kTypeReq) {
    Go([self = shared_from_this(), req = std::move(*env)]() mutable { self->handleRequest(std::move(req)); });
    return true;
  }
  if (env->type == protocol::kTypeStream) return handleStreamFrame(std::move(*env));
  agent_->log().Warn("unexpected message from control plane", {{"type", env->type}});
  return true;
}

void Session::handleRequest(protocol::Envelope req) {
  protocol::Envelope resp;
  resp.type = protocol::kTypeResp;
  resp.id = req.id;
  const auto& calls = agent_->rpc().calls;
  if (auto it = calls.find(req.method); it == calls.end()) {
    resp.error = protocol::Error{std::string(protocol::kCodeNotSupported),
                                 fmt::format("unknown method {}", Quote(req.method))};
  } else {
    Reply reply = it->second(rpc::withConfinement(ctx_, req.roots), req.payload);
    if (reply.error) {
      resp.error = std::move(reply.error);
    } else if (reply.result) {
      resp.payload = std::move(*reply.result);
    }
  }
  (void)Enqueue(ctx_, std::move(resp));
}

bool Session::handleStreamFrame(protocol::Envelope frame) {
  if (frame.op == protocol::kOpOpen) {
    openStream(std::move(frame));
    return true;
  }
  if (frame.op == protocol::kOpData || frame.op == protocol::kOpCtrl) {
    std::shared_ptr<AgentStream> stream;
    {
      std::lock_guard lock(mu_);
      if (auto it = streams_.find(frame.id); it != streams_.end()) stream = it->second;
    }
    if (!stream) return true;  // unknown or finished stream: dropped
    return offer(stream, frame);
  }
  if (frame.op == protocol::kOpClose) {
    std::shared_ptr<AgentStream> stream;
    {
      std::lock_guard lock(mu_);
      if (auto it = streams_.find(frame.id); it != streams_.end()) {
        stream = std::move(it->second);
        streams_.erase(it);
      }
    }
    if (stream) stream->cancel();
  }
  return true;
}

void Session::openStream(protocol::Envelope frame) {
  const auto& table = agent_->rpc().streams;
  auto it = table.find(frame.method);
  if (it == table.end()) {
    enqueueLater(closeFrame(frame.id, protocol::Error{std::string(protocol::kCodeNotSupported),
                                                      fmt::format("unknown stream method {}", Quote(frame.method))}));
    return;
  }
  auto [stream_ctx, cancel_stream] = WithCancel(rpc::withConfinement(ctx_, frame.roots));
  auto stream = std::make_shared<AgentStream>(frame.id, shared_from_this(), stream_ctx, cancel_stream);
  {
    std::lock_guard lock(mu_);
    streams_[frame.id] = stream;  // an id in use is taken over by the newer stream
  }
  Go([self = shared_from_this(), stream, handler = it->second, params = std::move(frame.payload)] {
    auto err = handler(stream->ctx(), params, *stream);
    {
      std::lock_guard lock(self->mu_);
      // A newer stream may have taken over the id; its entry stays.
      if (auto found = self->streams_.find(stream->ID()); found != self->streams_.end() && found->second == stream) {
        self->streams_.erase(found);
      }
    }
    stream->cancel();
    auto failure = stream->failure();
    (void)self->Enqueue(self->ctx_, closeFrame(stream->ID(), failure ? failure : err));
  });
}

// Hands a frame to its stream without waiting. A full queue holds the frame
// back and pauses reading, retrying briefly, so that a fast sender is slowed
// down instead of losing data; a stream that stays stuck is failed with an
// error that names the dropped frame.
bool Session::offer(const std::shared_ptr<AgentStream>& stream, protocol::Envelope& frame) {
  if (stream->ctx().Done()) return true;
  if (stream->In.TryPush(frame)) return true;
  pending_ = Pending{stream, std::move(frame), Clock::now() + kHandOverBound};
  conn_->After(kRetryHandOverEvery, [this] { retryPending(); });
  return false;
}

void Session::retryPending() {
  if (!pending_) return;
  auto& p = *pending_;
  if (!p.stream->ctx().Done() && !p.stream->In.TryPush(p.frame)) {
    if (Clock::now() < p.give_up) {
      conn_->After(kRetryHandOverEvery, [this] { retryPending(); });
      return;
    }
    p.stream->fail(protocol::Error{
        std::string(protocol::kCodeInternal),
        fmt::format("agent: stream {}: inbound queue full, {} frame dropped", Quote(p.stream->ID()), p.frame.op.str())});
  }
  pending_.reset();
  conn_->ResumeReading();
}

void Session::heartbeatLoop(Duration interval) {
  auto next = Clock::now();
  do {
    protocol::Heartbeat beat;
    beat.metrics = collectHostMetrics(ctx_, agent_->host());
    beat.runtimes = collectRuntimeCounts(ctx_, agent_->registry());
    beat.providers = collectProviders(ctx_, agent_->registry());
    auto env = protocol::Marshal(protocol::kTypeHeartbeat, "", beat);
    if (!env) {
      agent_->log().Error("marshal heartbeat failed", {{"err", env.error()}});
    } else {
      (void)Enqueue(ctx_, std::move(*env));
    }
    next += interval;
  } while (ctx_.SleepFor(std::max<Duration>(next - Clock::now(), Duration(0))));
}

void Session::keepaliveLoop(Duration interval) {
  const Duration deadline = pingDeadline(interval);
  while (ctx_.SleepFor(interval)) {
    std::unique_lock lock(pong_mu_);
    const auto before = pongs_;
    lock.unlock();
    withConnection([](WsConnection& c) { c.Ping(); });
    lock.lock();
    const bool answered = pong_cv_.wait_for(lock, ctx_.StopToken(), deadline, [&] { return pongs_ > before; });
    lock.unlock();
    if (ctx_.Done()) return;
    if (!answered) {
      agent_->log().Warn("control plane did not answer keepalive",
                        {{"err", Error(fmt::format("no pong within {}", FormatDuration(deadline)))}});
      cancel_();
      return;
    }
  }
}

}  // namespace halvo::agent
