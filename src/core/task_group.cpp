#include "core/task_group.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/task.h"

namespace halvo {

// Shared with the running tasks, which finish their bookkeeping after the
// group itself may be gone.
struct TaskGroup::State {
  State(const Context& parent, std::shared_ptr<TaskLimit> max) : limit(std::move(max)) {
    auto [c, cancel_fn] = WithCancel(parent);
    ctx = std::move(c);
    cancel = std::move(cancel_fn);
  }

  const std::shared_ptr<TaskLimit> limit;  // null: unbounded
  Context ctx = Context::Background();
  CancelFunc cancel;

  mutable std::mutex mu;
  std::condition_variable_any idle;
  std::size_t running = 0;  // guarded by mu
};

namespace {

// The group whose task runs on this thread, so that waiting from inside a
// task does not wait for itself.
thread_local const void* current_group = nullptr;

}  // namespace

bool TaskLimit::TryTake() {
  std::size_t n = running_.load();
  do {
    if (n >= max_) return false;
  } while (!running_.compare_exchange_weak(n, n + 1));
  return true;
}

void TaskLimit::Give() { running_.fetch_sub(1); }

TaskGroup::TaskGroup(const Context& parent, std::size_t max_in_flight)
    : TaskGroup(parent, max_in_flight == kUnbounded ? nullptr : std::make_shared<TaskLimit>(max_in_flight)) {}

TaskGroup::TaskGroup(const Context& parent, std::shared_ptr<TaskLimit> limit)
    : state_(std::make_shared<State>(parent, std::move(limit))) {}

TaskGroup::~TaskGroup() {
  Cancel();
  // Waiting under the background context cannot be interrupted: returning
  // early would leave tasks using the owner's freed state.
  Wait(Context::Background());
}

Result<void> TaskGroup::Go(std::function<void(const Context&)> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (auto err = state_->ctx.Err()) return Fail(*err);
    if (state_->limit && !state_->limit->TryTake()) {
      return Fail(
          Error(fmt::format("{} (limit {})", kErrTooManyTasks.Message(), state_->limit->Max()), kErrTooManyTasks));
    }
    ++state_->running;
  }
  auto started = halvo::Go([st = state_, fn = std::move(fn)]() mutable {
    // Declared first so it runs last: fn and everything it captured are
    // destroyed before the task counts as returned.
    struct Done {
      State* st;
      const void* outer;
      ~Done() {
        current_group = outer;
        if (st->limit) st->limit->Give();
        {
          std::lock_guard lock(st->mu);
          --st->running;
        }
        st->idle.notify_all();
      }
    } done{st.get(), current_group};
    current_group = st.get();
    auto task = std::move(fn);
    task(st->ctx);
  });
  if (!started) {
    if (state_->limit) state_->limit->Give();
    {
      std::lock_guard lock(state_->mu);
      --state_->running;
    }
    state_->idle.notify_all();
    return started;
  }
  return Ok();
}

void TaskGroup::Cancel() { state_->cancel(); }

bool TaskGroup::Wait(const Context& ctx) {
  const std::size_t self = current_group == state_.get() ? 1 : 0;
  std::unique_lock lock(state_->mu);
  return WaitUntil(ctx, state_->idle, lock, [&] { return state_->running <= self; });
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

const Context& TaskGroup::Ctx() const { return state_->ctx; }

}  // namespace halvo
