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
#include "lib/process.h"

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

namespace {

// Starts fn on a new detached thread, once: 0 when it runs (the thread owns
// fn then), or pthread_create's error number (fn stays the caller's).
Result<int> startOnce(std::unique_ptr<std::function<void()>>& fn,
                      std::size_t stackSize) {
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
  pthread_t thread;
  rc = pthread_create(&thread, &attr, threadEntry, fn.get());
  if (rc == 0) {
    (void)fn.release();  // threadEntry owns it now
    refusing.store(false, std::memory_order_relaxed);
  }
  return rc;
}

// Logs the first refusal of a run of them.
void noteRefusal(int rc) {
  if (!refusing.exchange(true, std::memory_order_relaxed)) {
    log("cannot start a thread: " + errnoText(rc) + "; retrying");
  }
}

}  // namespace

Status startThread(std::function<void()> fn, std::size_t stackSize) {
  auto task = std::make_unique<std::function<void()>>(std::move(fn));
  milliseconds pause{1};
  for (;;) {
    const Result<int> rc = startOnce(task, stackSize);
    if (!rc) {
      return rc.error();
    }
    if (*rc == 0) {
      return {};
    }
    if (*rc != EAGAIN) {
      return Error{"cannot start a thread: " + errnoText(*rc)};
    }
    // Out of threads or memory for now: handlers end and give theirs back,
    // so waiting is better than losing the task.
    noteRefusal(*rc);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds{100});
  }
}

// A thread of the cache. While it is idle, run() may take it out of the idle
// list and hand it a task; it is shared so that run() can wake it after
// letting go of the cache's lock.
//
// The hand-off: run() stores the task, then sets woken under mu and
// notifies cv. The task is written before woken and read only after woken is
// seen, so a thread that sees woken while it watches takes its task without
// the lock, and never blocks on a lock that run() still holds.
struct ThreadCache::Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> woken{false};  // Set under mu; read without it too.
  std::function<void()> task;      // Written by run() before woken is set,
                                   // read by the thread after it sees woken.
                                   // Empty when woken to end.
};

struct ThreadCache::Shared {
  Options opts;
  std::mutex mu;
  // Guarded by mu. The most recently idle last.
  std::vector<std::shared_ptr<Worker>> idle;
  bool closed = false;  // Guarded by mu.
  std::atomic<std::uint64_t> started{0};
  // Bumped by each thread that goes idle. Only the thread that went idle
  // last watches for its next task (run() hands tasks to it first); one
  // that sees this change goes to sleep at once, so at most one thread of
  // the cache spins at a time.
  std::atomic<std::uint64_t> newestIdle{0};
};

// Hands w its task (or, when task is empty, tells it to end). w must have
// been taken out of the idle list.
void ThreadCache::wake(const std::shared_ptr<Worker>& w,
                       std::function<void()> task) {
  w->task = std::move(task);
  {
    std::scoped_lock lock(w->mu);
    w->woken.store(true);
  }
  // No system call unless the thread really sleeps.
  w->cv.notify_one();
}

ThreadCache::ThreadCache(const Options& opts)
    : shared_(std::make_shared<Shared>()) {
  shared_->opts = opts;
}

ThreadCache::~ThreadCache() {
  std::vector<std::shared_ptr<Worker>> idle;
  {
    std::scoped_lock lock(shared_->mu);
    shared_->closed = true;
    idle.swap(shared_->idle);
  }
  for (const auto& w : idle) {
    wake(w, nullptr);
  }
}

Status ThreadCache::run(std::function<void()> task) {
  const auto takeIdle = [this] {
    std::shared_ptr<Worker> w;
    std::unique_lock lock(shared_->mu, std::defer_lock);
    lockSoon(lock);
    if (!shared_->idle.empty()) {
      // The thread that went idle last has the warmest caches.
      w = std::move(shared_->idle.back());
      shared_->idle.pop_back();
    }
    return w;
  };
  if (std::shared_ptr<Worker> w = takeIdle()) {
    wake(w, std::move(task));
    return {};
  }
  // Everything the new thread needs is allocated here, so a thread whose
  // task allocates nothing never makes glibc set up a malloc arena for it.
  const auto first = std::make_shared<std::function<void()>>(std::move(task));
  const auto self = std::make_shared<Worker>();
  milliseconds pause{1};
  for (;;) {
    // Under a limit on processes, threads and children share the places.
    // While a running task waits for a place to start a child, a new thread
    // would take the place that child needs; once threads held every place,
    // none of them could go on. So new threads wait then, as they do after
    // a refusal, and meanwhile a thread that finished its task is reused.
    if (!childStartsWaiting()) {
      auto fn = std::make_unique<std::function<void()>>(
          [shared = shared_, self, first] {
            work(shared, self, std::move(*first));
          });
      const Result<int> rc = startOnce(fn, shared_->opts.stackSize);
      if (!rc) {
        return rc.error();
      }
      if (*rc == 0) {
        shared_->started.fetch_add(1, std::memory_order_relaxed);
        return {};
      }
      if (*rc != EAGAIN) {
        return Error{"cannot start a thread: " + errnoText(*rc)};
      }
      noteRefusal(*rc);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds{100});
    if (std::shared_ptr<Worker> w = takeIdle()) {
      wake(w, std::move(*first));
      return {};
    }
  }
}

void ThreadCache::work(const std::shared_ptr<Shared>& shared,
                       const std::shared_ptr<Worker>& self,
                       std::function<void()> task) {
  for (;;) {
    runGuarded(task);
    task = nullptr;  // free what the task holds before waiting
    std::uint64_t turn = 0;
    {
      std::unique_lock lock(shared->mu, std::defer_lock);
      lockSoon(lock);
      if (shared->closed || shared->idle.size() >= shared->opts.maxIdle) {
        return;
      }
      shared->idle.push_back(self);
      turn = ++shared->newestIdle;
    }
    (void)spinUntil(shared->opts.spin, [&] {
      return self->woken.load() || shared->newestIdle.load() != turn;
    });
    if (!self->woken.load()) {
      std::unique_lock lock(self->mu);
      if (!self->cv.wait_for(lock, shared->opts.idleTime,
                             [&] { return self->woken.load(); })) {
        // Timed out. Unless run() took this thread meanwhile (its task is on
        // the way), leave the idle list and end.
        lock.unlock();
        {
          std::scoped_lock sharedLock(shared->mu);
          auto it = std::find(shared->idle.begin(), shared->idle.end(), self);
          if (it != shared->idle.end()) {
            shared->idle.erase(it);
            return;
          }
        }
        lock.lock();
        self->cv.wait(lock, [&] { return self->woken.load(); });
      }
    }
    self->woken.store(false);
    task = std::move(self->task);
    self->task = nullptr;
    if (!task) {
      return;  // the cache is gone
    }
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
