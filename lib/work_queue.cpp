#include "lib/work_queue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "lib/fd.h"
#include "lib/log.h"

#include <cxxabi.h>

namespace lib {

using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

// Longer than a busy machine keeps a runnable thread from its processor.
constexpr milliseconds kSurelyBlocked{10};

}  // namespace

struct WorkQueue::Shared {
  explicit Shared(Options o)
      : opts(std::move(o)), firstBudget(opts.budget()), budget(firstBudget) {
    rings.resize(std::max<std::size_t>(opts.kinds, 1));
    for (Ring& r : rings) {
      r.slots.resize(std::max<std::size_t>(opts.capacity, 1));
    }
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    for (Ring& r : rings) {
      for (; r.size > 0; --r.size, r.head = (r.head + 1) % r.slots.size()) {
        delete r.slots[r.head];
      }
    }
  }

  struct Ring {
    std::vector<Job*> slots;  // owned while queued
    std::size_t head = 0;
    std::size_t size = 0;
  };

  Job* takeOldest();
  bool served(Clock::time_point now) const;
  std::size_t lateJobs(Clock::time_point cutoff, Clock::time_point& next);
  void announce();
  bool startWorker(std::unique_lock<std::mutex>& lock,
                   const std::shared_ptr<Shared>& self);
  void work();
  static void* entry(void* arg) {
    const std::unique_ptr<std::shared_ptr<Shared>> self(
        static_cast<std::shared_ptr<Shared>*>(arg));
    (*self)->work();
    return nullptr;
  }

  const Options opts;
  std::mutex mu;
  std::condition_variable workCv;     // idle workers
  std::condition_variable roomCv;     // the producer, for room
  std::condition_variable monitorCv;  // the monitor
  // Everything below is guarded by mu, but for queuedHint.
  std::vector<Ring> rings;
  std::size_t queued = 0;
  std::uint64_t nextSeq = 0;
  std::size_t threads = 0;   // alive: starting, busy and idle ones
  std::size_t starting = 0;  // started, not yet looking for a job
  std::size_t idle = 0;      // asleep in workCv
  std::size_t wakes = 0;     // notified in workCv and not yet taken
  const std::size_t firstBudget;
  std::size_t budget;
  Clock::time_point budgetAt = Clock::time_point::max();  // back to first
  Clock::time_point retryAt{};  // no thread start before, after a refusal
  milliseconds pause{1};        // the next pause after a refusal
  bool refusing = false;        // a run of refusals, logged once
  bool monitorAsleep = false;   // in monitorCv, to be woken; set and
                                // cleared by the monitor alone
  bool polling = false;         // a worker polls for the next job
  const Ring* producerWaits = nullptr;  // the full queue it waits on
  Clock::time_point lastFinish{};       // when a worker last finished a job
  bool closed = false;
  bool ranSinceQuiet = false;
  std::uint64_t started = 0;
  std::uint64_t refusals = 0;
  std::atomic<std::size_t> queuedHint{0};
};

namespace {

void runGuarded(WorkQueue::Job& job) {
  try {
    job.run();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (const std::exception& e) {
    log(std::string("a thread's task ended with an exception: ") + e.what());
  } catch (...) {
    log("a thread's task ended with an unknown exception");
  }
}

}  // namespace

WorkQueue::Job* WorkQueue::Shared::takeOldest() {
  Ring* best = nullptr;
  for (Ring& r : rings) {
    if (r.size > 0 && (best == nullptr ||
                       r.slots[r.head]->seq_ < best->slots[best->head]->seq_)) {
      best = &r;
    }
  }
  if (best == nullptr || closed) {
    return nullptr;
  }
  Job* job = best->slots[best->head];
  best->head = (best->head + 1) % best->slots.size();
  --best->size;
  queuedHint.store(--queued, std::memory_order_relaxed);
  // The producer waits for half a queue of room, so it is not woken for
  // every single place.
  if (producerWaits == best && best->size <= best->slots.size() / 2) {
    roomCv.notify_one();
  }
  return job;
}

// Whether no queued job has waited beatEvery or longer. REQUIRES: mu held.
bool WorkQueue::Shared::served(Clock::time_point now) const {
  for (const Ring& r : rings) {
    if (r.size > 0 && now - r.slots[r.head]->arrived_ >= opts.beatEvery) {
      return false;
    }
  }
  return true;
}

// How many queued jobs arrived at cutoff or before; next becomes the time
// the earliest of the others comes due.
std::size_t WorkQueue::Shared::lateJobs(Clock::time_point cutoff,
                                        Clock::time_point& next) {
  std::size_t late = 0;
  for (Ring& r : rings) {
    std::size_t i = 0;
    for (; i < r.size; ++i) {
      const Job* job = r.slots[(r.head + i) % r.slots.size()];
      if (job->arrived_ > cutoff) {
        next = std::min(next, job->arrived_ + opts.grace);
        break;
      }
    }
    late += i;
  }
  return late;
}

// After jobs were queued: wakes one idle worker unless one is on its way,
// and the monitor, if it sleeps without a deadline, to watch the waits of
// the jobs that no woken worker is on its way to. Called with mu held.
void WorkQueue::Shared::announce() {
  queuedHint.store(queued, std::memory_order_relaxed);
  if (idle > wakes && wakes == 0) {
    ++wakes;
    workCv.notify_one();
  }
  // Jobs that a woken worker is on its way to need no monitor; the others
  // do. Only the monitor clears its flag, when it wakes: a wait that goes on
  // after a notification (its predicate still false) stays flagged.
  if (monitorAsleep && queued > wakes) {
    monitorCv.notify_one();
  }
}

// Starts one worker; the counts are taken first, so the monitor can let go
// of the lock meanwhile. Returns false when the thread was refused.
bool WorkQueue::Shared::startWorker(std::unique_lock<std::mutex>& lock,
                                    const std::shared_ptr<Shared>& self) {
  ++threads;
  ++starting;
  lock.unlock();
  int rc = 0;
  {
    pthread_attr_t attr;
    rc = pthread_attr_init(&attr);
    if (rc == 0) {
      (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      (void)pthread_attr_setstacksize(
          &attr, std::max<std::size_t>(opts.stackSize, PTHREAD_STACK_MIN));
      auto arg = std::make_unique<std::shared_ptr<Shared>>(self);
      pthread_t thread;
      rc = pthread_create(&thread, &attr, &Shared::entry, arg.get());
      if (rc == 0) {
        (void)arg.release();  // the thread owns it now
      }
      pthread_attr_destroy(&attr);
    }
  }
  lock.lock();
  if (rc == 0) {
    ++started;
    refusing = false;
    pause = milliseconds{1};
    return true;
  }
  --threads;
  --starting;
  ++refusals;
  if (!refusing) {
    refusing = true;
    log("cannot start a thread: " + errnoText(rc) + "; retrying");
  }
  // As many threads as fit now are all the pool takes for a while.
  budget = std::max<std::size_t>(threads, 1);
  budgetAt = Clock::now() + opts.budgetRefresh;
  retryAt = Clock::now() + pause;
  pause = std::min(pause * 2, milliseconds{100});
  return false;
}

void WorkQueue::Shared::work() {
  std::unique_lock lock(mu);
  --starting;
  for (;;) {
    if (Job* job = takeOldest()) {
      if (!ranSinceQuiet) {
        ranSinceQuiet = true;
        if (monitorAsleep && opts.onQuiet) {
          monitorCv.notify_one();  // to time the quiet that follows
        }
      }
      lock.unlock();
      runGuarded(*job);
      delete job;
      const auto finished = Clock::now();
      lock.lock();
      lastFinish = std::max(lastFinish, finished);
      continue;
    }
    if (closed) {
      break;
    }
    // A short poll saves both sides a system call when the next job comes
    // within microseconds. One worker polls at a time; the others sleep.
    if (!polling && opts.poll.count() > 0) {
      polling = true;
      lock.unlock();
      const auto end = Clock::now() + opts.poll;
      for (unsigned i = 1; queuedHint.load(std::memory_order_relaxed) == 0;
           ++i) {
        if (i % 16 == 0 && Clock::now() >= end) {
          break;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      lock.lock();
      polling = false;
      if (queued > 0 || closed) {
        continue;
      }
    }
    ++idle;
    const bool woken = workCv.wait_for(lock, opts.idleTime,
                                       [&] { return wakes > 0 || closed; });
    --idle;
    if (wakes > 0) {
      --wakes;
    } else if (!woken && queued == 0) {
      break;  // idle for idleTime
    }
  }
  --threads;
  if (monitorAsleep) {
    monitorCv.notify_one();
  }
}

WorkQueue::WorkQueue(Options opts)
    : s_(std::make_shared<Shared>(std::move(opts))) {}

WorkQueue::~WorkQueue() { close(); }

bool WorkQueue::push(std::vector<std::unique_ptr<Job>>& jobs) {
  Shared& s = *s_;
  auto now = Clock::now();
  std::unique_lock lock(s.mu);
  for (auto& job : jobs) {
    Shared::Ring& r = s.rings[std::min(job->kind_, s.rings.size() - 1)];
    if (r.size == r.slots.size() && !s.closed) {
      // Let the workers at what is queued, then wait for room.
      s.announce();
      s.producerWaits = &r;
      s.roomCv.wait(lock,
                    [&] { return s.closed || r.size <= r.slots.size() / 2; });
      s.producerWaits = nullptr;
      now = Clock::now();
    }
    if (s.closed) {
      lock.unlock();
      jobs.clear();
      return false;
    }
    job->seq_ = s.nextSeq++;
    job->arrived_ = now;
    r.slots[(r.head + r.size) % r.slots.size()] = job.release();
    ++r.size;
    ++s.queued;
  }
  s.announce();
  lock.unlock();
  jobs.clear();
  return true;
}

void WorkQueue::run() {
  Shared& s = *s_;
  std::unique_lock lock(s.mu);
  // How late the monitor woke from its last timed wait: when it is late
  // itself, the machine is short of processors, and workers that took no
  // job were likely only waiting for one.
  Clock::duration overslept{};
  constexpr auto kNever = Clock::time_point::max();
  const bool beating = s.opts.beatEvery.count() > 0 && s.opts.onBeat;
  // The next beat; never when not beating.
  auto beatAt = beating ? Clock::now() : kNever;
  // When the queue counts as quiet after work, once it is seen empty.
  auto quietAt = kNever;
  while (!s.closed) {
    const auto now = Clock::now();
    if (now >= s.budgetAt) {
      s.budgetAt = Clock::time_point::max();
      s.budget = s.firstBudget;
    }
    if (now >= beatAt) {
      if (s.served(now)) {
        beatAt = now + s.opts.beatEvery;
        lock.unlock();
        s.opts.onBeat();
        lock.lock();
        continue;
      }
      // A job waits too long: no beat until one is taken, which the
      // monitor looks for again a few times per interval.
      beatAt =
          now + std::max<milliseconds>(s.opts.beatEvery / 4, milliseconds{1});
    }
    if (s.queued == 0) {
      // Nothing waits: sleep until a push or the next beat, telling the
      // caller once the queue has been quiet for a while after work.
      s.monitorAsleep = true;
      const bool quietOwed = s.ranSinceQuiet && s.opts.onQuiet;
      if (quietOwed && quietAt == kNever) {
        quietAt = now + s.opts.quietTime;
      }
      const auto until = std::min(quietOwed ? quietAt : kNever, beatAt);
      const auto woken = [&] {
        return s.closed || s.queued > 0 ||
               (!quietOwed && s.ranSinceQuiet && s.opts.onQuiet);
      };
      if (until == kNever) {
        s.monitorCv.wait(lock, woken);
      } else {
        (void)s.monitorCv.wait_until(lock, until, woken);
      }
      s.monitorAsleep = false;
      if (quietOwed && !s.closed && s.queued == 0 && s.ranSinceQuiet &&
          Clock::now() >= quietAt) {
        s.ranSinceQuiet = false;
        quietAt = kNever;
        lock.unlock();
        s.opts.onQuiet();
        lock.lock();
      }
      continue;
    }
    quietAt = kNever;  // the quiet is timed again after these jobs
    // Every job that has waited its grace gets a thread of its own, less
    // the threads already on their way to the oldest jobs. While workers
    // still finish jobs, only one more at a time, since they may catch up;
    // otherwise at most as many again as there are, since a worker that
    // finished no job for a while may only have been kept from its
    // processor, and only one when the monitor, too, was kept waiting,
    // unless no job at all finished for longer than a processor is ever
    // withheld.
    auto next = Clock::time_point::max();
    const std::size_t late = s.lateJobs(now - s.opts.grace, next);
    const std::size_t coming = s.wakes + s.starting;
    bool blocked = false;
    if (late > coming) {
      const auto sinceFinish = now - s.lastFinish;
      const bool moving =
          sinceFinish < s.opts.grace ||
          (overslept > s.opts.grace && sinceFinish < kSurelyBlocked);
      std::size_t need =
          moving ? 1
                 : std::min(late - coming, std::max<std::size_t>(s.threads, 1));
      const std::size_t wake = std::min(need, s.idle - s.wakes);
      for (std::size_t i = 0; i < wake; ++i) {
        ++s.wakes;
        s.workCv.notify_one();
      }
      need -= wake;
      while (need > 0 && !s.closed) {
        if (s.threads >= s.budget || Clock::now() < s.retryAt ||
            !s.startWorker(lock, s_)) {
          blocked = true;
          break;
        }
        --need;
      }
    }
    if (blocked) {
      // Until a thread ends (which wakes the monitor), or the pause after
      // a refusal or the budget's next count is over.
      s.monitorAsleep = true;
      const auto until = std::min(
          s.threads < s.budget ? s.retryAt : std::min(s.budgetAt, next),
          beatAt);
      s.monitorCv.wait_until(lock, std::max(until, Clock::now()));
      s.monitorAsleep = false;
      continue;
    }
    // Look again when the next job comes due, and within a grace anyway:
    // jobs pushed meanwhile do not wake a monitor that has a deadline.
    const auto until = std::min({next, Clock::now() + s.opts.grace, beatAt});
    const bool timedOut =
        s.monitorCv.wait_until(lock, until) == std::cv_status::timeout;
    overslept = timedOut ? Clock::now() - until : Clock::duration{};
  }
}

void WorkQueue::close() {
  Shared& s = *s_;
  {
    std::scoped_lock lock(s.mu);
    s.closed = true;
  }
  s.workCv.notify_all();
  s.roomCv.notify_all();
  s.monitorCv.notify_all();
}

WorkQueue::Counts WorkQueue::counts() const {
  std::scoped_lock lock(s_->mu);
  return {s_->queued, s_->threads, s_->idle, s_->started, s_->refusals};
}

}  // namespace lib
