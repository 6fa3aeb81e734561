#include "lib/threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/fd.h"
#include "lib/log.h"

#include <cxxabi.h>

namespace lib {
namespace {

using std::chrono::milliseconds;

// Set while thread starts are being refused, so a burst of refusals is
// logged once.
std::atomic<bool> refusing{false};

// Every thread's task runs inside this: an escaping exception is logged and
// ends only the task.
void runGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (const std::exception& e) {
    log(std::string("a thread's task ended with an exception: ") + e.what());
  } catch (...) {
    log("a thread's task ended with an unknown exception");
  }
}

void* threadEntry(void* arg) {
  std::unique_ptr<std::function<void()>> fn(
      static_cast<std::function<void()>*>(arg));
  runGuarded(*fn);
  return nullptr;
}

}  // namespace

Status startThread(std::function<void()> fn, std::size_t stackSize) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    return Error{"cannot start a thread: " + errnoText(rc)};
  }
  struct AttrGuard {
    pthread_attr_t* attr;
    ~AttrGuard() { pthread_attr_destroy(attr); }
  } guard{&attr};
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) {
    const std::size_t least = PTHREAD_STACK_MIN;
    rc = pthread_attr_setstacksize(&attr, std::max(stackSize, least));
  }
  if (rc != 0) {
    return Error{"cannot set up a thread: " + errnoText(rc)};
  }

  auto task = std::make_unique<std::function<void()>>(std::move(fn));
  milliseconds pause{1};
  for (;;) {
    pthread_t thread;
    rc = pthread_create(&thread, &attr, threadEntry, task.get());
    if (rc == 0) {
      (void)task.release();  // threadEntry owns it now
      refusing.store(false, std::memory_order_relaxed);
      return {};
    }
    if (rc != EAGAIN) {
      return Error{"cannot start a thread: " + errnoText(rc)};
    }
    // Out of threads or memory for now: handlers end and give theirs back,
    // so waiting is better than losing the task.
    if (!refusing.exchange(true, std::memory_order_relaxed)) {
      log("cannot start a thread: " + errnoText(rc) + "; retrying");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds{100});
  }
}

// An idle thread waiting for its next task.
struct ThreadCache::Worker {
  std::condition_variable cv;
  std::function<void()> task;  // Guarded by Shared::mu.
};

struct ThreadCache::Shared {
  Options opts;
  std::mutex mu;
  std::vector<Worker*> idle;  // Guarded by mu. The most recently idle last.
  bool closed = false;        // Guarded by mu.
  std::atomic<std::uint64_t> started{0};
};

ThreadCache::ThreadCache(const Options& opts)
    : shared_(std::make_shared<Shared>()) {
  shared_->opts = opts;
}

ThreadCache::~ThreadCache() {
  std::scoped_lock lock(shared_->mu);
  shared_->closed = true;
  for (Worker* w : shared_->idle) {
    w->cv.notify_one();
  }
}

Status ThreadCache::run(std::function<void()> task) {
  {
    std::scoped_lock lock(shared_->mu);
    if (!shared_->idle.empty()) {
      // The thread that went idle last has the warmest caches. Notified under
      // the lock: once it has its task it may finish and end at any moment.
      Worker* w = shared_->idle.back();
      shared_->idle.pop_back();
      w->task = std::move(task);
      w->cv.notify_one();
      return {};
    }
  }
  shared_->started.fetch_add(1, std::memory_order_relaxed);
  return startThread(
      [shared = shared_, first = std::move(task)]() mutable {
        work(shared, std::move(first));
      },
      shared_->opts.stackSize);
}

void ThreadCache::work(const std::shared_ptr<Shared>& shared,
                       std::function<void()> task) {
  Worker self;
  for (;;) {
    runGuarded(task);
    task = nullptr;  // free what the task holds before waiting
    std::unique_lock lock(shared->mu);
    if (shared->closed || shared->idle.size() >= shared->opts.maxIdle) {
      return;
    }
    shared->idle.push_back(&self);
    self.cv.wait_for(lock, shared->opts.idleTime,
                     [&] { return self.task != nullptr || shared->closed; });
    if (self.task == nullptr) {
      // Timed out or closed while still listed as idle.
      std::erase(shared->idle, &self);
      return;
    }
    task = std::move(self.task);
    self.task = nullptr;
  }
}

std::uint64_t ThreadCache::threadsStarted() const {
  return shared_->started.load(std::memory_order_relaxed);
}

std::size_t ThreadCache::idleThreads() const {
  std::scoped_lock lock(shared_->mu);
  return shared_->idle.size();
}

}  // namespace lib
