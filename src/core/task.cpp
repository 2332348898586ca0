#include "core/task.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
        // The worker that became idle last takes the job: the others stay
        // idle and end after kLinger, so a burst of tasks leaves no more
        // threads behind than the load after it needs. (Handing jobs round
        // all idle workers kept every one of a burst's threads alive as
        // long as any task came within ten seconds.)
        if (!idle_.empty()) {
          Idle* worker = idle_.back();
          idle_.pop_back();
          worker->job = std::move(fn);
          worker->cv.notify_one();
          return Ok();
        }
      }
      // A new worker starts with fn in hand: if the thread cannot be
      // created, fn is dropped with the failed thread object and no other
      // worker can run it after the failure was reported.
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

  // An idle worker, waiting for a job of its own.
  struct Idle {
    std::condition_variable cv;
    std::function<void()> job;  // guarded by mu_
  };

  void Work() {
    Idle self;
    std::unique_lock lock(mu_);
    for (;;) {
      idle_.push_back(&self);
      if (!self.cv.wait_for(lock, kLinger, [&] { return self.job != nullptr; })) {
        std::erase(idle_, &self);
        return;
      }
      auto fn = std::move(self.job);
      self.job = nullptr;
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
  // Idle workers, the one that became idle last at the back.
  std::vector<Idle*> idle_;  // guarded by mu_
};

}  // namespace

Result<void> Go(std::function<void()> fn) { return Pool::Instance().Submit(std::move(fn)); }

void NameThread(std::string_view name) {
  SetName(name);
  renamed = true;
}

}  // namespace halvo
