#include "core/task.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace halvo {

namespace {

constexpr std::string_view kTaskName = "task";
// Whether a task gave the calling thread a name other than kTaskName.
thread_local bool renamed = true;

void SetName(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  pthread_setname_np(pthread_self(), buf);
}

class Pool {
 public:
  static Pool& Instance() {
    // Never destroyed: detached workers may still wait on it during exit.
    static Pool* pool = new Pool();
    return *pool;
  }

  Result<void> Submit(std::function<void()> fn) {
    try {
      {
        std::lock_guard lock(mu_);
        // Only idle workers take jobs from the queue, so a queued job always
        // has a worker that will see it.
        if (idle_ > jobs_.size()) {
          jobs_.push_back(std::move(fn));
          cv_.notify_one();
          return Ok();
        }
      }
      // A new worker starts with fn in hand rather than taking it from the
      // queue: if the thread cannot be created, fn is dropped with the
      // failed thread object and no other worker can run it after the
      // failure was reported.
      std::thread([this, fn = std::move(fn)]() mutable {
        Run(fn);
        fn = nullptr;  // release captures before waiting for more work
        Work();
      }).detach();
      return Ok();
    } catch (const std::system_error& e) {
      return Fail(Error::FromErrno("start task", e.code().value()));
    } catch (const std::exception& e) {
      return Fail(Error(std::string("start task: ") + e.what()));
    }
  }

 private:
  static constexpr auto kLinger = std::chrono::seconds(10);

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        const bool woke = cv_.wait_for(lock, kLinger, [&] { return !jobs_.empty(); });
        --idle_;
        if (!woke) return;
      }
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      Run(fn);
      fn = nullptr;  // release captures before waiting for more work
      lock.lock();
    }
  }

  static void Run(const std::function<void()>& fn) {
    if (renamed) {
      SetName(kTaskName);
      renamed = false;
    }
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "halvo-agent: task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "halvo-agent: task failed with an unknown exception\n");
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_
};

}  // namespace

Result<void> Go(std::function<void()> fn) { return Pool::Instance().Submit(std::move(fn)); }

void NameThread(std::string_view name) {
  SetName(name);
  renamed = true;
}

}  // namespace halvo
