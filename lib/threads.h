#pragma once

// Starting short-lived detached threads with an explicit stack size, and a
// cache of idle threads that takes new tasks at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/result.h"

namespace lib {

// Checks pred again and again, for at most budget, and returns whether it
// came true. A thread about to sleep until another one hands it work calls
// this first: under a steady stream of work the hand-off then costs no
// system call on either side.
template <class Pred>
bool spinUntil(std::chrono::nanoseconds budget, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + budget;
  for (unsigned i = 1;; ++i) {
    if (pred()) {
      return true;
    }
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= end) {
      return false;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// Locks lock, which must not be held. For locks held only for a few
// instructions: one found taken is tried again for about a microsecond
// before the thread sleeps on it, which saves the thread that holds it a
// system call to wake this one.
inline void lockSoon(std::unique_lock<std::mutex>& lock) {
  if (!spinUntil(std::chrono::microseconds{1},
                 [&] { return lock.try_lock(); })) {
    lock.lock();
  }
}

// Starts fn on a new detached thread whose stack is stackSize bytes (raised
// to the system's minimum if smaller). When the system refuses a thread for
// want of resources, waits a little (1 ms, doubling up to 100 ms) and tries
// again, for as long as it takes, so the task is never lost; the first
// refusal of a run of them is logged. Fails only for other reasons, with
// fn not run. An exception that escapes fn is logged and ends only that
// thread. Thread-safe.
Status startThread(std::function<void()> fn, std::size_t stackSize);

// Runs each task on a thread of its own, reusing threads that have finished
// a task: such a thread waits idle for a while for the next task. A task
// never waits for another one to finish: when no thread is idle, a new one is
// started, with no limit on how many run at once. Thread-safe.
//
// Destroying the cache ends its idle threads; threads running a task finish
// it and then end. Nothing waits for them.
class ThreadCache {
 public:
  struct Options {
    std::size_t stackSize = std::size_t{256} * 1024;
    // Idle threads beyond this many end instead of waiting.
    std::size_t maxIdle = 64;
    // An idle thread that gets no task for this long ends.
    std::chrono::milliseconds idleTime{10000};
    // How long a thread that has finished its task watches for the next one
    // before it goes to sleep. Only the thread that went idle last watches:
    // one that another thread has followed into the idle list sleeps at
    // once.
    std::chrono::microseconds spin{100};
  };

  ThreadCache() : ThreadCache(Options{}) {}
  explicit ThreadCache(const Options& opts);
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  ~ThreadCache();

  // Hands task to an idle thread, or starts a new thread for it. While the
  // system refuses a thread (logged as startThread does), and while some
  // thread waits to start a child for want of processes or descriptors
  // (childStartsWaiting in lib/process.h), it waits, pausing 1 ms doubling
  // up to 100 ms, and takes a thread that goes idle meanwhile. Fails only for
  // the reasons startThread does.
  Status run(std::function<void()> task);

  // Threads started so far, and threads idle now.
  std::uint64_t threadsStarted() const;
  std::size_t idleThreads() const;

 private:
  struct Shared;
  struct Worker;
  static void work(const std::shared_ptr<Shared>& shared,
                   const std::shared_ptr<Worker>& self,
                   std::function<void()> task);
  static void wake(const std::shared_ptr<Worker>& w,
                   std::function<void()> task);

  std::shared_ptr<Shared> shared_;
};

}  // namespace lib
