#include "agent/session.h"

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <future>
#include <utility>

#include "core/quote.h"
#include "core/task.h"
#include "platform/config.h"
#include "protocol/session_records.h"
#include "rpc/confinement.h"
#include "rpc/reply_budget.h"

namespace halvo::agent {

using net::WsConnection;
using rpc::AgentStream;
using rpc::Reply;

namespace {

protocol::Envelope CloseFrame(const std::string& id, std::optional<protocol::Error> err) {
  protocol::Envelope env;
  env.type = protocol::kTypeStream;
  env.id = id;
  env.op = protocol::kOpClose;
  env.error = std::move(err);
  return env;
}

protocol::Error InternalError(std::string message) {
  return protocol::Error{std::string(protocol::kCodeInternal), std::move(message)};
}

// From this many bytes of inbound frames let go on, the allocator is asked
// to hand free memory back. Frames of megabytes come from the heap once the
// allocator has raised its mapping threshold, and a heap does not shrink
// on its own where anything above the freed space is still in use: without
// this a session that once held a gigabyte of frames keeps it resident.
constexpr std::size_t kTrimAfterBytes = 4 * 1024 * 1024;

void ReturnMemory(std::size_t freed) {
  if (freed >= kTrimAfterBytes) malloc_trim(0);
}

}  // namespace

Duration PingDeadline(Duration interval) {
  return std::clamp<Duration>(interval * 2, std::chrono::seconds(1), std::chrono::seconds(20));
}

Duration HeartbeatInterval(std::int64_t heartbeat_seconds, Duration configured) {
  // Compared in seconds before any conversion: a count of seconds from the
  // peer times a billion overflows the nanosecond duration long before the
  // count itself does.
  constexpr std::int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(kMaxHeartbeatInterval).count();
  if (heartbeat_seconds >= kMaxSeconds) return kMaxHeartbeatInterval;
  if (heartbeat_seconds >= 1) return std::chrono::seconds(heartbeat_seconds);
  // The configuration only holds validated values (at least 1 s); the
  // guards keep a timer from spinning on a zero or negative interval anyway.
  if (configured <= Duration(0)) return config::kDefaultHeartbeatInterval;
  return std::min(configured, kMaxHeartbeatInterval);
}

Session::Session(SessionDeps deps, std::unique_ptr<WsConnection> ws, Context ctx, CancelFunc cancel)
    : deps_(std::move(deps)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      ws_(std::move(ws)),
      conn_(ws_.get()),
      inbound_(std::make_shared<InboundBudget>(deps_.limits.session_inbound_bytes)),
      reply_budget_(ByteBudget::Make(deps_.limits.reply_bytes)),
      task_limit_(deps_.task_limit ? deps_.task_limit : std::make_shared<TaskLimit>(deps_.limits.max_tasks)),
      control_tasks_(ctx_),
      tasks_(ctx_, task_limit_) {
  for (auto* lane : {&send_, &replies_}) {
    lane->SetNotifier([this] { WithConnection([](WsConnection& c) { c.Wake(); }); });
    lane->SetWeight([](const OutboundRun& run) { return run.Bytes(); }, kSendQueueBytes);
  }
  // A handler took a frame while one waits: the reader looks again.
  inbound_->SetOnRoom(
      [this] { WithConnection([this](WsConnection& c) { c.After(Duration(0), [this] { RetryHeld(); }); }); });
}

Session::~Session() { Shutdown(); }

template <class Fn>
void Session::WithConnection(Fn fn) {
  std::lock_guard lock(ws_mu_);
  if (ws_alive_) fn(*conn_);
}

void Session::Probe(std::function<void()> answer) {
  bool asked = false;
  WithConnection([&](WsConnection& c) {
    c.After(Duration(0), answer);
    asked = true;
  });
  if (!asked) answer();
}

void Session::EndWith(Error why) {
  std::lock_guard lock(end_mu_);
  if (!end_reason_) end_reason_ = std::move(why);
}

// Envelopes are encoded by whoever queues them, on their own thread: the
// connection's thread then only moves finished text to the socket, and the
// per-byte work of a transfer (the base64 of every piece) is spread over
// the senders instead of piling up on the one thread every session shares.
Result<void> Session::Enqueue(const Context& ctx, protocol::Envelope env) {
  return send_.Push(ctx, OutboundRun(protocol::EncodeEnvelope(env)));
}

// A batch goes into runs cut at kSendRunBytes, so that a batch waits for
// room in the queue a run at a time.
Result<void> Session::EnqueueBatch(const Context& ctx, std::vector<protocol::Envelope>& envs) {
  std::vector<OutboundRun> runs;
  for (const auto& env : envs) {
    if (runs.empty() || runs.back().Bytes() >= kSendRunBytes) runs.emplace_back();
    runs.back().Append(env);
  }
  envs.clear();
  return send_.PushAll(ctx, runs);
}

Result<void> Session::EnqueueReply(const Context& ctx, const protocol::Envelope& env) {
  return replies_.Push(ctx, OutboundRun(protocol::EncodeEnvelope(env)));
}

void Session::SendNow(protocol::Envelope env) {
  OutboundRun run(protocol::EncodeEnvelope(env));
  if (urgent_.empty() && replies_.TryPush(run)) return;
  urgent_bytes_ += UrgentCost(run);
  urgent_.push_back(std::move(run));
  conn_->Wake();
  // The peer keeps asking while it takes no answers. Dropping one would
  // leave it waiting for an answer that never comes, and holding all would
  // let it grow the agent without end: it is read no further until the
  // writer has caught up.
  if (urgent_bytes_ > deps_.limits.urgent_reply_bytes) SetHold(kHoldReplies, true);
}

bool Session::NextToWrite(std::string& out) {
  if (!urgent_.empty()) {
    urgent_bytes_ -= UrgentCost(urgent_.front());
    urgent_.front().TakeNext(out);
    urgent_.pop_front();
    if ((hold_ & kHoldReplies) && urgent_bytes_ <= deps_.limits.urgent_reply_bytes / 2) {
      // Not from inside the writer: reading on delivers messages whose
      // replies join urgent_ at once.
      conn_->After(Duration(0), [this] { SetHold(kHoldReplies, false); });
    }
    return true;
  }
  // Replies go first, but after a few in a row a waiting stream run has its
  // turn, so that a flood of requests cannot stop every transfer.
  constexpr int kRepliesBeforeStream = 4;
  while (!writing_.TakeNext(out)) {
    std::optional<OutboundRun> queued;
    if (replies_in_row_ < kRepliesBeforeStream) {
      queued = replies_.TryPop();
      if (queued) {
        ++replies_in_row_;
      } else {
        queued = send_.TryPop();
        replies_in_row_ = 0;
      }
    } else {
      queued = send_.TryPop();
      replies_in_row_ = 0;
      if (!queued && (queued = replies_.TryPop())) replies_in_row_ = 1;
    }
    if (!queued) return false;
    writing_ = std::move(*queued);
  }
  return true;
}

void Session::SetHold(HoldReason reason, bool on) {
  const unsigned before = hold_;
  hold_ = on ? (hold_ | reason) : (hold_ & ~static_cast<unsigned>(reason));
  if ((before != 0) == (hold_ != 0)) return;
  if (hold_ != 0) ++holds_;
  conn_->HoldReading(hold_ != 0);
}

Error Session::Run() {
  // Whatever ends the session context (the keepalive, the root context)
  // closes the connection, which ends every read.
  std::stop_callback close_on_end(ctx_.StopToken(), [this] { WithConnection([](WsConnection& c) { c.Close(); }); });

  conn_->StartWriting([this](std::string& out) { return NextToWrite(out); });

  auto hello_env = protocol::Marshal(protocol::kTypeHello, "", deps_.collector->CollectHello(ctx_));
  if (!hello_env) return hello_env.error();
  if (auto r = EnqueueReply(ctx_, *hello_env); !r) return r.error();

  auto first = conn_->ReadOne(ctx_, deps_.timings.welcome);
  if (!first) return Wrap("agent: waiting for welcome", first.error());
  auto welcome_env = protocol::DecodeEnvelope(*first);
  if (!welcome_env) return Wrap("agent: malformed frame", welcome_env.error());
  if (welcome_env->type != protocol::kTypeWelcome) {
    return Error(fmt::format("agent: expected welcome, got {}", welcome_env->type.str()));
  }
  auto welcome = protocol::Decode<protocol::Welcome>(welcome_env->payload);
  if (!welcome) return welcome.error();

  interval_ = HeartbeatInterval(welcome->heartbeat_seconds, deps_.heartbeat_interval);
  ping_interval_ = std::min(interval_, kMaxKeepaliveInterval);
  deps_.log->Info("connected to control plane", {{"server_id", welcome->server_id}, {"heartbeat", interval_}});
  if (deps_.on_welcome) deps_.on_welcome();

  auto ended = std::make_shared<std::promise<Error>>();
  auto ended_future = ended->get_future();
  conn_->StartReading(WsConnection::ReadHandlers{
      .on_message = [this](std::string_view text) { return OnMessage(text); },
      .on_error =
          [this, ended](const Error& err) {
            std::lock_guard lock(end_mu_);
            ended->set_value(end_reason_.value_or(err));
          },
      .on_pong = [this] { ++pongs_; },
  });
  // The first heartbeat goes out at once, the first ping one interval in.
  conn_->After(Duration(0), [this] {
    next_beat_ = deps_.now();
    next_ping_ = next_beat_ + ping_interval_;
    Tick();
  });
  return ended_future.get();
}

void Session::Shutdown() {
  if (shut_down_.exchange(true)) return;
  cancel_();
  std::unique_ptr<WsConnection> ws;
  {
    std::lock_guard lock(ws_mu_);
    if (ws_alive_) conn_->Close();
    ws_alive_ = false;
    ws = std::move(ws_);
  }
  ws.reset();  // joins the connection's thread: no reader-side call runs after this
  std::map<std::string, std::shared_ptr<StreamInbox>> streams;
  {
    std::lock_guard lock(mu_);
    streams.swap(streams_);
  }
  // A frame held for a stream keeps the stream alive, and the stream keeps
  // the session: both go now.
  for (auto& [id, inbox] : streams) {
    inbox->Stream()->Cancel();
    inbox->Drop();
  }
  streams.clear();
  urgent_.clear();
  urgent_bytes_ = 0;
  writing_ = OutboundRun();
  held_frame_.reset();

  tasks_.Cancel();
  control_tasks_.Cancel();
  auto [wait_ctx, release] = WithTimeout(Context::Background(), deps_.timings.teardown);
  if (!tasks_.Wait(wait_ctx) || !control_tasks_.Wait(wait_ctx)) {
    deps_.log->Warn("session tasks still running after teardown",
                    {{"tasks", tasks_.Running() + control_tasks_.Running()}});
  }
  release();
  {
    // Woken streams no resumer is left to serve hold the session through
    // their sink.
    std::lock_guard lock(resume_mu_);
    for (const auto& woken : ready_) woken->Stream()->DropStep();
    ready_.clear();
  }
  // What waits in the lanes is never sent now; it goes (and the shares of
  // the reply budget with it) rather than wait for the last task to let
  // the session go.
  while (replies_.TryPop()) {
  }
  while (send_.TryPop()) {
  }
  // What the session's tasks and frames held was spread over the arenas of
  // many task threads; between sessions is the time to hand it back.
  malloc_trim(0);
}

bool Session::OnMessage(std::string_view text) {
  auto env = protocol::DecodeEnvelope(text);
  if (!env) {
    EndWith(Wrap("agent: malformed frame", env.error()));
    conn_->Close();
    return false;
  }
  if (auto refusal = protocol::RefusalOfInvalidID(*env)) {
    SendNow(std::move(*refusal));
  } else if (env->type == protocol::kTypeReq) {
    StartRequest(std::move(*env));
  } else if (env->type == protocol::kTypeStream) {
    HandleStreamFrame(std::move(*env));
  } else {
    deps_.log->Warn("unexpected message from control plane", {{"type", env->type}});
  }
  return true;
}

void Session::StartRequest(protocol::Envelope req) {
  // A call that cannot block (and an unknown method, answered from the
  // table alone) is answered here: no task, no thread hand-over, no share
  // of the task bound. Everything else runs on a task.
  const auto& methods = *deps_.methods;
  if (methods.inline_calls.contains(req.method) || !methods.calls.contains(req.method)) {
    SendNow(Answer(tasks_.Ctx(), std::move(req)));
    return;
  }
  const std::string id = req.id;
  auto started = tasks_.Go([self = shared_from_this(), req = std::move(req)](const Context& ctx) mutable {
    NameThread(req.method);
    // A handler building a large reply takes its share of the reply budget
    // first (rpc::ReserveReply); the share goes with the reply's text.
    auto slot = std::make_shared<rpc::ReplySlot>();
    OutboundRun run(
        protocol::EncodeEnvelope(self->Answer(rpc::WithReplyBudget(ctx, self->reply_budget_, slot), std::move(req))));
    // The envelope is gone by now: a reply waiting for room holds its text
    // once, not its payload beside it.
    run.Keep(slot->Take());
    (void)self->replies_.Push(ctx, std::move(run));
  });
  if (started) return;
  // Too many requests at once, or no thread to be had: this request fails,
  // the session goes on.
  protocol::Envelope resp;
  resp.type = protocol::kTypeResp;
  resp.id = id;
  resp.error = InternalError(Wrap("agent: start request", started.error()).Message());
  SendNow(std::move(resp));
}

protocol::Envelope Session::Answer(const Context& ctx, protocol::Envelope req) {
  const auto audited = deps_.audit ? deps_.audit->Begin(req) : nullptr;
  protocol::Envelope resp;
  resp.type = protocol::kTypeResp;
  // Moved, not copied: the id is the peer's to choose, and a request whose
  // answer waits for room in the send queue should hold it once.
  resp.id = std::move(req.id);
  const auto& calls = deps_.methods->calls;
  if (auto it = calls.find(req.method); it == calls.end()) {
    resp.error =
        protocol::Error{std::string(protocol::kCodeNotSupported), fmt::format("unknown method {}", Quote(req.method))};
  } else {
    Reply reply = it->second(rpc::WithConfinement(ctx, req.roots), req.payload);
    if (reply.error) {
      resp.error = std::move(reply.error);
    } else if (reply.result) {
      resp.payload = std::move(*reply.result);
    }
  }
  if (audited) deps_.audit->End(*audited, resp.error);
  return resp;
}

void Session::HandleStreamFrame(protocol::Envelope frame) {
  if (frame.op == protocol::kOpOpen) {
    OpenStream(std::move(frame));
    return;
  }
  if (frame.op == protocol::kOpData || frame.op == protocol::kOpCtrl) {
    std::shared_ptr<StreamInbox> inbox;
    {
      std::lock_guard lock(mu_);
      if (auto it = streams_.find(frame.id); it != streams_.end()) inbox = it->second;
    }
    if (inbox) Offer(inbox, std::move(frame));  // else: unknown or finished stream, dropped
    return;
  }
  if (frame.op == protocol::kOpClose) {
    std::shared_ptr<StreamInbox> inbox;
    {
      std::lock_guard lock(mu_);
      if (auto it = streams_.find(frame.id); it != streams_.end()) {
        inbox = std::move(it->second);
        streams_.erase(it);
      }
    }
    if (inbox) {
      inbox->Stream()->Cancel();
      ReturnMemory(inbox->Drop());
    }
  }
}

void Session::OpenStream(protocol::Envelope frame) {
  const auto& table = deps_.methods->streams;
  auto it = table.find(frame.method);
  if (it == table.end()) {
    protocol::Error unknown{std::string(protocol::kCodeNotSupported),
                            fmt::format("unknown stream method {}", Quote(frame.method))};
    if (auto audited = deps_.audit ? deps_.audit->Begin(frame, true) : nullptr) deps_.audit->End(*audited, unknown);
    SendNow(CloseFrame(frame.id, std::move(unknown)));
    return;
  }
  // Streams leave a share of the task bound to requests (the reader starts
  // both, so the look and the start below cannot be raced by another).
  if (task_limit_->Running() + RequestReserve(task_limit_->Max()) >= task_limit_->Max()) {
    auto refused = InternalError(
        Wrap("agent: start stream",
             Error(fmt::format("{} (limit {})", kErrTooManyTasks.Message(), task_limit_->Max()), kErrTooManyTasks))
            .Message());
    if (auto audited = deps_.audit ? deps_.audit->Begin(frame, true) : nullptr) deps_.audit->End(*audited, refused);
    SendNow(CloseFrame(frame.id, std::move(refused)));
    return;
  }
  auto [stream_ctx, cancel_stream] = WithCancel(rpc::WithConfinement(tasks_.Ctx(), frame.roots));
  // Audited: the entry counts what the stream sends through its sink.
  const auto audited = deps_.audit ? deps_.audit->Begin(frame, true) : nullptr;
  auto stream = std::make_shared<AgentStream>(
      frame.id, audited ? deps_.audit->CountingSink(shared_from_this(), audited) : shared_from_this(), stream_ctx,
      cancel_stream);
  if (audited) deps_.audit->Track(stream.get(), audited);
  auto inbox = std::make_shared<StreamInbox>(stream, deps_.limits.stream_inbound_bytes, inbound_);
  // Weak both: the stream keeps its resumer, and the inbox the stream.
  stream->SetResumer([weak_self = weak_from_this(),
                      weak_inbox = std::weak_ptr<StreamInbox>(inbox)](const std::shared_ptr<AgentStream>& woken) {
    auto self = weak_self.lock();
    auto held = weak_inbox.lock();
    if (self && held) {
      self->ResumeStream(held);
    } else {
      woken->DropStep();
    }
  });
  std::shared_ptr<StreamInbox> older;
  {
    std::lock_guard lock(mu_);
    auto& slot = streams_[frame.id];
    older = std::exchange(slot, inbox);
  }
  // An id in use is taken over by the newer stream. The older one could
  // never be reached again, not even by a close: it ends now, so that its
  // handler returns (and sends its close frame) and what it holds (a task,
  // an upload's temporary file) does not wait for the session's end.
  if (older) {
    older->Stream()->Cancel();
    ReturnMemory(older->Drop());
  }
  auto started = tasks_.Go([self = shared_from_this(), inbox, handler = &it->second, params = std::move(frame.payload),
                            method = frame.method](const Context& ctx) {
    NameThread(method);
    self->RunStream(ctx, inbox, *handler, params);
  });
  if (started) return;
  {
    std::lock_guard lock(mu_);
    if (auto found = streams_.find(frame.id); found != streams_.end() && found->second == inbox) streams_.erase(found);
  }
  stream->Cancel();
  auto refused = InternalError(Wrap("agent: start stream", started.error()).Message());
  if (deps_.audit) deps_.audit->EndStream(stream.get(), refused);
  SendNow(CloseFrame(frame.id, std::move(refused)));
}

void Session::RunStream(const Context& ctx, const std::shared_ptr<StreamInbox>& inbox,
                        const rpc::StreamHandlerFunc& handler, const json::RawJson& params) {
  const auto& stream = inbox->Stream();
  SettleStream(ctx, inbox, handler(stream->Ctx(), params, *stream));
}

void Session::SettleStream(const Context& ctx, const std::shared_ptr<StreamInbox>& inbox,
                           std::optional<protocol::Error> err) {
  const auto& stream = inbox->Stream();
  for (;;) {
    switch (stream->Settle()) {
      case AgentStream::Settled::kParked:
        // The stream stays open without a task; a wake-up resumes it.
        return;
      case AgentStream::Settled::kRunAgain: err = stream->RunStep(); break;
      case AgentStream::Settled::kYielded:
        // To the back of the woken streams, as a wake-up would.
        ResumeStream(inbox);
        return;
      case AgentStream::Settled::kDone: {
        FinishStream(inbox);
        auto close_err = stream->Failure() ? stream->Failure() : err;
        if (deps_.audit) deps_.audit->EndStream(stream.get(), close_err);
        (void)Enqueue(ctx, CloseFrame(stream->ID(), std::move(close_err)));
        return;
      }
    }
  }
}

void Session::ResumeStream(const std::shared_ptr<StreamInbox>& inbox) {
  {
    std::lock_guard lock(resume_mu_);
    ready_.push_back(inbox);
    if (resumers_ >= kMaxResumers) return;
    ++resumers_;
  }
  auto started = control_tasks_.Go([self = shared_from_this()](const Context& ctx) { self->RunResumer(ctx); });
  if (started) return;
  std::deque<std::shared_ptr<StreamInbox>> stranded;
  {
    std::lock_guard lock(resume_mu_);
    // A resumer still running serves what waits.
    if (--resumers_ > 0) return;
    stranded.swap(ready_);
  }
  // No task to be had (the session is ending, or every task is taken): the
  // woken streams end here, their steps dropped unrun. Whoever woke them
  // may not wait for room in the send queue, so a close frame goes only if
  // it fits.
  for (const auto& woken : stranded) {
    const auto& stream = woken->Stream();
    stream->DropStep();
    FinishStream(woken);
    const auto stranded_err = InternalError(Wrap("agent: resume stream", started.error()).Message());
    if (deps_.audit) deps_.audit->EndStream(stream.get(), stranded_err);
    if (ctx_.Done()) continue;
    if (!send_.TryPush(OutboundRun(protocol::EncodeEnvelope(CloseFrame(stream->ID(), stranded_err))))) {
      deps_.log->Warn("stream close frame dropped: send queue full", {{"stream", stream->ID()}});
    }
  }
}

void Session::RunResumer(const Context& ctx) {
  for (;;) {
    std::shared_ptr<StreamInbox> inbox;
    {
      std::lock_guard lock(resume_mu_);
      if (ready_.empty()) {
        --resumers_;
        return;
      }
      inbox = std::move(ready_.front());
      ready_.pop_front();
    }
    SettleStream(ctx, inbox, inbox->Stream()->RunStep());
  }
}

void Session::FinishStream(const std::shared_ptr<StreamInbox>& inbox) {
  const auto& stream = inbox->Stream();
  {
    std::lock_guard lock(mu_);
    // A newer stream may have taken over the id; its entry stays.
    if (auto found = streams_.find(stream->ID()); found != streams_.end() && found->second == inbox) {
      streams_.erase(found);
    }
  }
  stream->Cancel();
  ReturnMemory(std::max(inbox->Drop(), inbox->Peak()));
  // A frame held for this stream is dropped now, and one held for the
  // session's bound may fit: either way the reader looks again.
  WithConnection([this](WsConnection& c) { c.After(Duration(0), [this] { RetryHeld(); }); });
}

// A frame that does not fit is held, and reading stops until it does: the
// control plane's next bytes wait in the socket, and TCP slows it down to
// the pace of the slowest handler it feeds. Nothing is dropped while that
// handler takes frames.
void Session::Offer(const std::shared_ptr<StreamInbox>& inbox, protocol::Envelope frame) {
  if (deps_.audit) deps_.audit->Inbound(inbox->Stream().get(), frame);
  if (inbox->Offer(frame) == StreamInbox::Handed::kDone) return;
  held_frame_ = HeldFrame{inbox, std::move(frame), inbox->Taken(), inbound_->Gives()};
  SetHold(kHoldFrame, true);
  const std::uint64_t generation = ++held_generation_;
  conn_->After(deps_.limits.stalled_stream, [this, generation] { WatchStall(generation); });
  RetryHeld();  // room may have been made before the budget was told to say so
}

void Session::RetryHeld() {
  if (!held_frame_) return;
  // Asked first, so that a frame taken after the look below still says so.
  inbound_->WaitForRoom();
  if (held_frame_->inbox->Offer(held_frame_->frame) != StreamInbox::Handed::kDone) return;
  inbound_->StopWaiting();
  held_frame_.reset();
  ++held_generation_;
  SetHold(kHoldFrame, false);
}

void Session::WatchStall(std::uint64_t generation) {
  if (!held_frame_ || generation != held_generation_) return;
  auto& held = *held_frame_;
  const std::uint64_t taken = held.inbox->Taken();
  const std::uint64_t gives = inbound_->Gives();
  // The frame waits for its own stream while that holds frames, else for
  // the session's bound, which any stream's handler may make room in.
  const bool own = held.inbox->Held() > 0;
  const bool progress = own ? taken != held.taken : gives != held.gives;
  held.taken = taken;
  held.gives = gives;
  if (!progress) {
    std::shared_ptr<StreamInbox> stuck = held.inbox;
    if (!own) {
      // Every handler of the session took nothing: the one holding the most
      // frees the most.
      std::lock_guard lock(mu_);
      for (const auto& [id, inbox] : streams_) {
        if (inbox->Held() > stuck->Held()) stuck = inbox;
      }
    }
    stuck->Fail(stuck == held.inbox ? held.frame.op.str() : std::string_view(protocol::kOpData),
                fmt::format("inbound queue full for {}", FormatDuration(deps_.limits.stalled_stream)));
    RetryHeld();
    if (!held_frame_) return;
  }
  conn_->After(deps_.limits.stalled_stream, [this, generation] { WatchStall(generation); });
}

// Heartbeats come every interval, pings every keepalive interval (at most
// a minute apart); one timer serves both.
void Session::Tick() {
  const auto now = deps_.now();
  const bool ping = next_ping_ <= now;
  const bool beat = next_beat_ <= now;
  while (next_ping_ <= now) next_ping_ += ping_interval_;
  while (next_beat_ <= now) next_beat_ += interval_;
  conn_->After(std::min(next_beat_, next_ping_) - now, [this] { Tick(); });
  if (ping) Keepalive();
  if (beat) Heartbeat();
}

void Session::Keepalive() {
  conn_->Ping();
  WatchPong(pongs_, holds_, ++pings_);
}

void Session::WatchPong(std::uint64_t pongs, std::uint64_t holds, std::uint64_t ping) {
  const Duration deadline = PingDeadline(ping_interval_);
  conn_->After(deadline, [this, pongs, holds, ping, deadline] {
    if (pongs_ != pongs || ctx_.Done()) return;
    // The ping's answer waits behind bytes the agent has not read, or the
    // ping itself behind bytes the socket has not taken: a slow peer, not a
    // dead one. The write deadline and the socket's own keepalive watch
    // for a dead one meanwhile. Only the latest ping's watch waits on.
    if (hold_ != 0 || holds_ != holds || conn_->WriteBacklogged()) {
      if (ping == pings_) WatchPong(pongs, holds_, ping);
      return;
    }
    deps_.log->Warn("control plane did not answer keepalive",
                    {{"err", Error(fmt::format("no pong within {}", FormatDuration(deadline)))}});
    cancel_();
  });
}

void Session::Heartbeat() {
  // Collecting may block on a provider: it runs on a task, one at a time.
  // A beat that comes while the last one is still being collected is
  // skipped rather than stacked up.
  if (collecting_.exchange(true)) return;
  auto started = control_tasks_.Go([self = shared_from_this()](const Context& ctx) {
    struct Done {
      Session* s;
      ~Done() { s->collecting_ = false; }
    } done{self.get()};
    self->CollectHeartbeat(ctx);
  });
  if (!started) {
    collecting_ = false;
    deps_.log->Warn("heartbeat skipped", {{"err", started.error()}});
  }
}

void Session::CollectHeartbeat(const Context& ctx) {
  // Half an interval for the providers' answers: a provider that hangs
  // never makes a beat late (the collector reports what it last said).
  auto [collect, cancel] = WithTimeout(ctx, interval_ / 2);
  auto beat = deps_.collector->CollectHeartbeat(collect);
  cancel();
  auto env = protocol::Marshal(protocol::kTypeHeartbeat, "", std::move(beat));
  if (!env) {
    deps_.log->Error("marshal heartbeat failed", {{"err", env.error()}});
    return;
  }
  (void)EnqueueReply(ctx, *env);
}

}  // namespace halvo::agent
