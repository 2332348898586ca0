#include "core/context.h"

#include <queue>
#include <thread>
#include <vector>

namespace halvo {

struct Context::State {
  // The node that owns cancellation for this one: itself for cancellable
  // nodes, the nearest cancellable ancestor for value nodes (kept alive
  // through `parent`).
  State* scope = this;
  std::shared_ptr<State> parent;
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  std::mutex mu;
  std::optional<Error> err;  // guarded by mu; set once, before the stop request

  // Propagates the parent's end to this node; destroyed (and so
  // unregistered) with the node.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  void cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
    }
    source.request_stop();
  }

  std::optional<Error> error() {
    std::lock_guard lock(mu);
    return err;
  }
};

// One thread serves every deadline: contexts register (deadline, node) and
// the thread cancels nodes whose time has come and that still exist.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // Never destroyed: contexts may still be alive during static destruction.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Clock::time_point at, const std::shared_ptr<Context::State>& node) {
    {
      std::lock_guard lock(mu_);
      entries_.push(Entry{at, node});
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::weak_ptr<Context::State> node;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto next = entries_.top().at;
      if (Clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      auto node = entries_.top().node.lock();
      entries_.pop();
      if (node) {
        lock.unlock();
        node->cancel(ErrDeadlineExceeded);
        node.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_;  // guarded by mu_
  bool started_ = false;                                                   // guarded by mu_
};

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

bool Context::Done() const { return state_->scope->source.stop_requested(); }
std::optional<Error> Context::Err() const { return state_->scope->error(); }
std::stop_token Context::StopToken() const { return state_->scope->source.get_token(); }
std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

const void* Context::lookup(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

bool Context::SleepFor(Duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, StopToken(), d, [] { return false; }) && !Done();
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(ErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = std::make_shared<Context::State>();
  node->parent = parent.state_;
  node->deadline = parent.state_->deadline;
  Context::State* parent_scope = parent.state_->scope;
  Context::State* self = node.get();
  // Registering runs the callback at once when the parent already ended.
  node->parent_link.emplace(parent_scope->source.get_token(), std::function<void()>([self, parent_scope] {
                              self->cancel(parent_scope->error().value_or(ErrCanceled));
                            }));
  return {Context(node), CancelFunc(node)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  if (parent.state_->deadline && *parent.state_->deadline <= deadline) {
    return WithCancel(parent);
  }
  auto [ctx, cancel] = WithCancel(parent);
  ctx.state_->deadline = deadline;
  if (deadline <= Clock::now()) {
    ctx.state_->cancel(ErrDeadlineExceeded);
  } else if (!ctx.Done()) {
    DeadlineTimer::Instance().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context withValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Context::State>();
  node->parent = parent.state_;
  node->scope = parent.state_->scope;
  node->deadline = parent.state_->deadline;
  node->key = key;
  node->value = std::move(value);
  return Context(node);
}

}  // namespace halvo
