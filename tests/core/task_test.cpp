#include "core/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/task_group.h"
#include "support/eventually.h"
#include "support/matchers.h"

namespace halvo {
namespace {

TEST(Go, TasksRunConcurrentlyWithoutLimit) {
  // Every task waits for all the others: this only finishes if all 64 run at once.
  constexpr int kTasks = 64;
  std::latch all_started(kTasks);
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_THAT(Go([&] {
                  all_started.arrive_and_wait();
                  done.count_down();
                }),
                IsOk());
  }
  done.wait();
}

std::string ThreadName() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// The threads of this process, from /proc.
int ProcessThreads() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int threads = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
  }
  std::fclose(f);
  return threads;
}

TEST(Go, TheThreadsOfABurstEndWhileFewerTasksKeepComing) {
  // A burst needs many threads at once; the steady trickle after it needs
  // one. The trickle must not keep the burst's threads alive by handing
  // each task to another idle one.
  const int before = ProcessThreads();
  constexpr int kBurst = 32;
  std::latch all_started(kBurst);
  std::latch done(kBurst);
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_THAT(Go([&] {
                  all_started.arrive_and_wait();
                  done.count_down();
                }),
                IsOk());
  }
  done.wait();
  EXPECT_TRUE(testsupport::Eventually([&] {
    EXPECT_THAT(Go([] {}), IsOk());
    return ProcessThreads() <= before + 2;
  })) << "threads before the burst: "
      << before << ", now " << ProcessThreads();
}

TEST(Go, ANamedTaskKeepsItsNameOnlyUntilItReturns) {
  // Named tasks on every idle thread, then plain tasks on those threads
  // again: none of the plain ones may carry a name a task before it gave.
  constexpr int kTasks = 16;
  auto run_all = [&](const std::function<void(int)>& fn) {
    std::latch all_started(kTasks);
    std::latch done(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_THAT(Go([&, i] {
                    all_started.arrive_and_wait();
                    fn(i);
                    done.count_down();
                  }),
                  IsOk());
    }
    done.wait();
  };
  std::vector<std::string> named(kTasks), plain(kTasks);
  run_all([&](int i) {
    NameThread("a-role-longer-than-fifteen");
    named[i] = ThreadName();
  });
  run_all([&](int i) { plain[i] = ThreadName(); });
  EXPECT_THAT(named, ::testing::Each(std::string("a-role-longer-t")));  // the kernel keeps 15 bytes
  EXPECT_THAT(plain, ::testing::Each(std::string("task")));
}

TEST(Go, AnEscapingExceptionDoesNotStopLaterTasks) {
  Go([] { throw std::runtime_error("boom"); });
  std::latch ran(1);
  Go([&] { ran.count_down(); });
  ran.wait();
}

// Makes every new thread ask for a stack larger than the address space, so
// thread creation fails the way it does when a host runs out of threads or
// memory; then checks that Go and TaskGroup::Go report it and run nothing.
// Runs in a fresh process (a death test), where no idle worker can take the
// task without creating a thread.
void StartFailsWithoutThreads() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Three quarters of the address space, on 32-bit targets as on 64-bit.
  pthread_attr_setstacksize(&attr, std::numeric_limits<std::size_t>::max() / 4 * 3);
  if (pthread_setattr_default_np(&attr) != 0) {
    std::fprintf(stderr, "cannot set the default thread stack size\n");
    std::exit(2);
  }
  std::atomic<bool> ran = false;
  auto plain = Go([&] { ran = true; });
  TaskGroup group(Context::Background());
  auto grouped = group.Go([&](const Context&) { ran = true; });
  const bool ok = !plain.has_value() && plain.error().Message().starts_with("start task: ") && !grouped.has_value() &&
                  grouped.error().Message().starts_with("start task: ") && group.Running() == 0 && !ran;
  std::fprintf(stderr, "plain: %s; grouped: %s; running %zu\n", plain ? "started" : plain.error().Message().c_str(),
               grouped ? "started" : grouped.error().Message().c_str(), group.Running());
  std::exit(ok ? 0 : 1);
}

TEST(Go, FailsWhenNoThreadCanBeStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartFailsWithoutThreads(), ::testing::ExitedWithCode(0), "start task: ");
}

}  // namespace
}  // namespace halvo
