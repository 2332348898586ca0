// A WebSocket connection without a socket, for session tests.
//
// Like the real connection it runs every callback (reads, writes, pongs,
// timers) on a thread of its own, so a session meets the same threading it
// meets in production. Its timers run on a manual clock: they fire when the
// test advances the clock, so a test shows that nothing happens for an hour,
// or that a timeout fires at its instant, without sleeping; advancing with
// zero lets the connection's thread handle everything posted so far. The
// test plays the control plane through the Peer: it sends messages to the
// agent, takes what the agent wrote, answers pings (or stops answering them)
// and drops the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "net/ws_connection.h"
#include "protocol/envelope.h"
#include "support/manual_clock.h"

namespace halvo::agent::testing {

// The control plane's end. Thread-safe.
class Peer {
 public:
  // Queues a message for the agent (as if read from the socket).
  void Send(std::string text) {
    {
      std::lock_guard lock(mu_);
      to_agent_.push_back(std::move(text));
      if (poke_) poke_();
    }
    cv_.notify_all();
  }
  void Send(const protocol::Envelope& env) { Send(protocol::EncodeEnvelope(env)); }

  // The next envelope the agent wrote for which pred holds (others stay).
  std::optional<protocol::Envelope> Next(Duration timeout,
                                         const std::function<bool(const protocol::Envelope&)>& pred = nullptr) {
    std::unique_lock lock(mu_);
    std::optional<protocol::Envelope> found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = from_agent_.begin(); it != from_agent_.end(); ++it) {
        if (!pred || pred(*it)) {
          found = std::move(*it);
          from_agent_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The next envelope of that type and id.
  std::optional<protocol::Envelope> NextFor(std::string_view type, std::string_view id, Duration timeout) {
    return Next(timeout, [&](const protocol::Envelope& e) { return e.type.str() == type && e.id == id; });
  }

  // Messages sent and not yet read by the agent.
  std::size_t Unread() const {
    std::lock_guard lock(mu_);
    return to_agent_.size();
  }

  std::size_t Pings() const {
    std::lock_guard lock(mu_);
    return pings_;
  }
  void AnswerPings(bool answer) {
    std::lock_guard lock(mu_);
    answer_pings_ = answer;
  }
  // Whether the agent's writes are taken; while not, the agent's writer
  // stays busy, as with a control plane that does not read its socket.
  void TakeWrites(bool take) {
    {
      std::lock_guard lock(mu_);
      take_writes_ = take;
      if (take && poke_) poke_();
    }
    cv_.notify_all();
  }
  // Drops the connection: the agent's read fails.
  void Drop() {
    {
      std::lock_guard lock(mu_);
      dropped_ = true;
      if (poke_) poke_();
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Whether the agent waits in its one read before the read loop (for the
  // welcome), its timeout armed on the clock.
  bool AgentWaitsForFirstMessage() const {
    std::lock_guard lock(mu_);
    return first_read_waiting_;
  }

 private:
  friend class FakeConnection;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> to_agent_;
  std::deque<protocol::Envelope> from_agent_;
  std::size_t pings_ = 0;
  bool answer_pings_ = true;
  bool take_writes_ = true;
  bool dropped_ = false;
  bool closed_ = false;
  bool first_read_waiting_ = false;
  bool first_read_timed_out_ = false;
  // Wakes the connection's thread; called under mu_ so that the connection
  // cannot go away meanwhile (it clears poke_ under mu_ first).
  std::function<void()> poke_;
};

class FakeConnection final : public net::WsConnection, private testsupport::ManualClock::Follower {
 public:
  FakeConnection(std::shared_ptr<Peer> peer, std::shared_ptr<testsupport::ManualClock> clock)
      : peer_(std::move(peer)), clock_(std::move(clock)) {
    {
      std::lock_guard lock(peer_->mu_);
      peer_->poke_ = [this] {
        Post([this] {
          Deliver();
          Write();
        });
      };
    }
    thread_ = std::thread([this] { Loop(); });
    clock_->Follow(this);
  }

  ~FakeConnection() override {
    clock_->Unfollow(this);
    {
      std::lock_guard lock(peer_->mu_);
      peer_->poke_ = nullptr;
    }
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // Whatever was still posted, the socket is gone now.
    {
      std::lock_guard lock(peer_->mu_);
      peer_->closed_ = true;
    }
    peer_->cv_.notify_all();
  }

  Result<std::string> ReadOne(const Context& ctx, Duration timeout) override {
    if (timeout.count() > 0) {
      Schedule(timeout, [this] {
        {
          std::lock_guard lock(peer_->mu_);
          peer_->first_read_timed_out_ = true;
        }
        peer_->cv_.notify_all();
      });
    }
    std::unique_lock lock(peer_->mu_);
    peer_->first_read_waiting_ = true;
    struct Done {
      Peer& peer;
      ~Done() { peer.first_read_waiting_ = false; }
    } done{*peer_};
    while (peer_->to_agent_.empty()) {
      if (peer_->dropped_ || peer_->closed_) return Fail(Error("read: EOF"));
      if (ctx.Done()) return Fail(*ctx.Err());
      if (peer_->first_read_timed_out_) {
        lock.unlock();
        Close();
        lock.lock();  // for Done
        return Fail(Error("read: i/o timeout"));
      }
      // The timer and the peer notify; the context is looked at now and then.
      peer_->cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    std::string msg = std::move(peer_->to_agent_.front());
    peer_->to_agent_.pop_front();
    return msg;
  }

  void StartReading(ReadHandlers handlers) override {
    Post([this, handlers = std::move(handlers)]() mutable {
      handlers_ = std::move(handlers);
      reading_ = true;
      // Closed before the loop started (the session ended meanwhile): the
      // read fails at once, as a read on a closed socket does.
      if (closed_) {
        FailReading(Error("read: use of closed network connection"));
        return;
      }
      Deliver();
    });
  }
  void HoldReading(bool hold) override {
    held_ = hold;
    if (!hold) Deliver();
  }
  bool WriteBacklogged() const override {
    std::lock_guard lock(peer_->mu_);
    return !peer_->take_writes_;
  }
  bool ReadingHeld() const { return held_; }

  void StartWriting(std::function<bool(std::string&)> next) override {
    Post([this, next = std::move(next)]() mutable {
      next_ = std::move(next);
      Write();
    });
  }
  void Wake() override {
    Post([this] { Write(); });
  }

  void Ping() override {
    Post([this] {
      if (closed_) return;
      bool answer;
      {
        std::lock_guard lock(peer_->mu_);
        ++peer_->pings_;
        answer = peer_->answer_pings_;
      }
      if (answer && handlers_.on_pong) handlers_.on_pong();
    });
  }

  void After(Duration d, std::function<void()> fn) override {
    Schedule(d, [this, fn = std::move(fn)] {
      if (!closed_) fn();
    });
  }

  void Close() override {
    Post([this] { CloseNow(); });
  }

 private:
  void Post(std::function<void()> fn) { Schedule(Duration(0), std::move(fn)); }

  void Schedule(Duration d, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      timers_.emplace(clock_->Now() + d, std::move(fn));
    }
    cv_.notify_all();
  }

  std::optional<Clock::time_point> NextDue() override {
    std::lock_guard lock(mu_);
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first;
  }

  void CatchUp() override {
    std::unique_lock lock(mu_);
    const std::uint64_t want = ++catch_up_asked_;
    cv_.notify_all();
    idle_cv_.wait(lock, [&] { return caught_up_ >= want || stop_; });
  }

  // Runs what is due on the clock; when nothing is, tells CatchUp that the
  // connection has caught up and sleeps until something is posted or the
  // clock moves.
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      auto first = timers_.begin();
      if (first == timers_.end() || first->first > clock_->Now()) {
        caught_up_ = catch_up_asked_;
        idle_cv_.notify_all();
        cv_.wait(lock);
        continue;
      }
      auto fn = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
    idle_cv_.notify_all();
  }

  void Deliver() {
    for (;;) {
      if (closed_ || !reading_ || held_ || !handlers_.on_message) return;
      std::optional<std::string> msg;
      bool dropped;
      {
        std::lock_guard lock(peer_->mu_);
        dropped = peer_->dropped_;
        if (!dropped && !peer_->to_agent_.empty()) {
          msg = std::move(peer_->to_agent_.front());
          peer_->to_agent_.pop_front();
        }
      }
      if (dropped) {
        FailReading(Error("read: EOF"));
        return;
      }
      if (!msg) return;
      if (!handlers_.on_message(*msg)) reading_ = false;
    }
  }

  void Write() {
    if (closed_ || !next_) return;
    for (;;) {
      {
        std::lock_guard lock(peer_->mu_);
        if (!peer_->take_writes_) return;
      }
      std::string msg;
      if (!next_(msg)) return;
      auto env = protocol::DecodeEnvelope(msg);
      {
        std::lock_guard lock(peer_->mu_);
        if (env) peer_->from_agent_.push_back(std::move(*env));
      }
      peer_->cv_.notify_all();
    }
  }

  void FailReading(const Error& err) {
    auto on_error = std::move(handlers_.on_error);
    handlers_.on_error = nullptr;
    CloseNow();
    if (on_error) on_error(err);
  }

  void CloseNow() {
    if (closed_) return;
    // Pending timers stay and find the connection closed; what was posted
    // still runs, as handlers queued on a real I/O thread do.
    closed_ = true;
    {
      std::lock_guard lock(peer_->mu_);
      peer_->closed_ = true;
    }
    peer_->cv_.notify_all();
    if (handlers_.on_error) Post([this] { FailReading(Error("read: use of closed network connection")); });
  }

  const std::shared_ptr<Peer> peer_;
  const std::shared_ptr<testsupport::ManualClock> clock_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;                                      // something posted, the clock moved, stop
  std::condition_variable idle_cv_;                                 // the loop caught up
  std::multimap<Clock::time_point, std::function<void()>> timers_;  // guarded by mu_
  std::uint64_t catch_up_asked_ = 0;                                // guarded by mu_
  std::uint64_t caught_up_ = 0;                                     // guarded by mu_
  bool stop_ = false;                                               // guarded by mu_

  // The connection's thread only.
  ReadHandlers handlers_;
  std::function<bool(std::string&)> next_;
  bool reading_ = false;
  bool held_ = false;  // HoldReading
  bool closed_ = false;
};

}  // namespace halvo::agent::testing
