#include "core/task.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace halvo {

namespace {

class Pool {
 public:
  static Pool& Instance() {
    // Never destroyed: detached workers may still wait on it during exit.
    static Pool* pool = new Pool();
    return *pool;
  }

  void Submit(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      if (idle_ >= jobs_.size()) {
        cv_.notify_one();
        return;
      }
    }
    std::thread([this] { work(); }).detach();
  }

 private:
  static constexpr auto kLinger = std::chrono::seconds(10);

  void work() {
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
      run(fn);
      fn = nullptr;  // release captures before waiting for more work
      lock.lock();
    }
  }

  static void run(const std::function<void()>& fn) {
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

void Go(std::function<void()> fn) { Pool::Instance().Submit(std::move(fn)); }

}  // namespace halvo
