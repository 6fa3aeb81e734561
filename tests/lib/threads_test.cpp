#include "lib/threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
constexpr std::chrono::seconds kDeadline{10};

// Waits, up to kDeadline, until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Counts arrivals; waiters block until a number is reached.
class Gate {
 public:
  void arrive() {
    // Notified under the lock: a waiter that sees the count may destroy the
    // gate at once.
    std::scoped_lock lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

std::size_t currentStackSize() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) {
    return 0;
  }
  std::size_t size = 0;
  (void)pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// glibc may hand out the cached stack of an ended thread that is up to four
// times larger than asked; never the default 8 MiB. ThreadSanitizer raises
// small stacks to a size of its own.
void expectStackOfAbout(std::size_t size, std::size_t asked) {
  EXPECT_GE(size, asked);
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LE(size, 4 * asked);
#endif
}

TEST(StartThread, RunsTheTaskOnAStackOfTheSizeAsked) {
  const std::size_t sizes[] = {std::size_t{64} << 10, std::size_t{256} << 10,
                               std::size_t{1024} << 10};
  for (std::size_t asked : sizes) {
    SCOPED_TRACE(asked);
    std::promise<std::pair<std::thread::id, std::size_t>> seen;
    ASSERT_TRUE(lib::startThread(
        [&] {
          seen.set_value({std::this_thread::get_id(), currentStackSize()});
        },
        asked));
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
    auto [id, size] = f.get();
    EXPECT_NE(id, std::this_thread::get_id());
    expectStackOfAbout(size, asked);
  }
}

// A task's exception ends its thread only: the process lives on, and the
// thread's captured state is released.
TEST(StartThread, AnEscapingExceptionEndsOnlyTheTask) {
  std::promise<void> released;
  std::shared_ptr<int> token(new int(0), [&](int* p) {
    delete p;
    released.set_value();
  });
  ASSERT_TRUE(lib::startThread(
      [t = std::move(token)] { throw std::runtime_error("boom"); },
      std::size_t{256} * 1024));
  auto f = released.get_future();
  EXPECT_EQ(f.wait_for(kDeadline), std::future_status::ready);
}

// The system refuses threads while the address space is capped; the start
// is retried, logged once, and succeeds once the cap is lifted.
TEST(StartThreadDeathTest, ARefusedThreadIsRetriedUntilItStarts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space of their own";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Our log goes to a pipe that a watcher reads: once the refusal is
        // logged, the watcher lifts the cap and passes the text on.
        int p[2];
        const int realStderr = dup(2);
        if (realStderr < 0 || pipe(p) != 0 || dup2(p[1], 2) < 0) {
          std::_Exit(3);
        }
        rlimit old{};
        getrlimit(RLIMIT_AS, &old);
        std::thread watcher([&] {
          std::string seen;
          char buf[512];
          while (seen.find("retrying") == std::string::npos) {
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n <= 0) {
              std::_Exit(4);
            }
            seen.append(buf, static_cast<std::size_t>(n));
          }
          setrlimit(RLIMIT_AS, &old);
          (void)!write(realStderr, seen.data(), seen.size());
        });
        rlimit capped = old;
        capped.rlim_cur = 1024ul * 1024 * 1024;  // far below the stack asked
        if (setrlimit(RLIMIT_AS, &capped) != 0) {
          std::_Exit(5);
        }
        std::promise<void> ran;
        lib::Status s =
            lib::startThread([&] { ran.set_value(); }, 4ul << 30);  // 4 GiB
        if (!s) {
          std::_Exit(6);
        }
        ran.get_future().wait();
        watcher.join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "cannot start a thread: .*; retrying");
#endif
}

TEST(ThreadCache, NoTaskWaitsForAnother) {
  // Each task ends only once all have started, so they must all run at
  // the same time.
  constexpr int kTasks = 200;
  lib::ThreadCache cache;
  auto gate = std::make_shared<Gate>();
  auto done = std::make_shared<Gate>();
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(cache.run([gate, done] {
      gate->arrive();
      if (gate->waitFor(kTasks)) {
        done->arrive();
      }
    }));
  }
  EXPECT_TRUE(done->waitFor(kTasks));
  EXPECT_GE(cache.threadsStarted(), static_cast<std::uint64_t>(kTasks));
}

TEST(ThreadCache, ReusesAnIdleThreadWithTheSameStack) {
  lib::ThreadCache cache(
      lib::ThreadCache::Options{.stackSize = std::size_t{128} * 1024});
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 3; ++i) {
    std::promise<std::pair<std::thread::id, std::size_t>> seen;
    ASSERT_TRUE(cache.run([&] {
      seen.set_value({std::this_thread::get_id(), currentStackSize()});
    }));
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
    auto [id, size] = f.get();
    ids.push_back(id);
    expectStackOfAbout(size, std::size_t{128} * 1024);
    ASSERT_TRUE(eventually([&] { return cache.idleThreads() == 1; }));
  }
  EXPECT_EQ(cache.threadsStarted(), 1u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[1], ids[2]);
}

TEST(ThreadCache, IdleThreadsAreBoundedAndTimeOut) {
  lib::ThreadCache cache(
      lib::ThreadCache::Options{.maxIdle = 2, .idleTime = milliseconds(50)});
  auto gate = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(cache.run([gate, release] {
      gate->arrive();
      release->waitFor(1);
    }));
  }
  ASSERT_TRUE(gate->waitFor(5));
  release->arrive();
  // Five finish; at most two stay, and those end after their idle time.
  ASSERT_TRUE(eventually([&] { return cache.idleThreads() == 0; }));
  EXPECT_EQ(cache.threadsStarted(), 5u);
}

TEST(ThreadCache, AThrowingTaskLeavesItsThreadReusable) {
  lib::ThreadCache cache;
  ASSERT_TRUE(cache.run([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(eventually([&] { return cache.idleThreads() == 1; }));
  std::promise<void> ran;
  ASSERT_TRUE(cache.run([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(cache.threadsStarted(), 1u);
}

// Tasks handed out in rounds of one to three, each round as soon as the
// last one has finished: the threads that ran them are then just going idle,
// deciding whether to watch or to sleep, and an older watcher is just being
// told to sleep. Every task must still run.
TEST(ThreadCache, ATaskHandedToAThreadAboutToSleepStillRuns) {
  const struct {
    std::chrono::microseconds spin;
    int width;
  } cases[] = {{std::chrono::microseconds{0}, 1},
               {std::chrono::microseconds{0}, 3},
               {std::chrono::microseconds{2}, 2},
               {std::chrono::microseconds{100}, 1},
               {std::chrono::microseconds{100}, 3}};
  constexpr int kRounds = 1500;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "spin " << c.spin.count() << " us, "
                                    << c.width << " at a time");
    lib::ThreadCache cache(lib::ThreadCache::Options{.spin = c.spin});
    auto done = std::make_shared<Gate>();
    for (int round = 1; round <= kRounds; ++round) {
      for (int i = 0; i < c.width; ++i) {
        ASSERT_TRUE(cache.run([done] { done->arrive(); }));
      }
      ASSERT_TRUE(done->waitFor(round * c.width)) << "round " << round;
    }
  }
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Three threads go idle together. With a long watch only the newest one may
// spend CPU on it; with a short one, none of them for long.
TEST(ThreadCache, AtMostOneIdleThreadSpinsAndOnlyForItsWatch) {
  const struct {
    std::chrono::microseconds spin;
    double maxBusyThreads;  // CPU time over the wall time measured
  } cases[] = {{std::chrono::microseconds{60000000}, 1.5},
               {std::chrono::microseconds{1000}, 0.5}};
  constexpr int kThreads = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "spin " << c.spin.count() << " us");
    lib::ThreadCache cache(lib::ThreadCache::Options{.spin = c.spin});
    auto started = std::make_shared<Gate>();
    auto release = std::make_shared<Gate>();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(cache.run([started, release] {
        started->arrive();
        release->waitFor(1);
      }));
    }
    ASSERT_TRUE(started->waitFor(kThreads));
    release->arrive();
    ASSERT_TRUE(eventually([&] { return cache.idleThreads() == kThreads; }));
    std::this_thread::sleep_for(milliseconds(20));  // past the short watch

    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = cpuSeconds();
    std::this_thread::sleep_for(milliseconds(300));
    const double cpu = cpuSeconds() - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0)
            .count();
    EXPECT_LT(cpu / wall, c.maxBusyThreads);

    // The watcher still takes a task at once, and no thread was lost.
    std::promise<void> ran;
    ASSERT_TRUE(cache.run([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(cache.threadsStarted(), static_cast<std::uint64_t>(kThreads));
  }
}

}  // namespace
