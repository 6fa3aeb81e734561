#include "lib/work_queue.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "lib/fd.h"
#include "lib/log.h"
#include "lib/room.h"
#include "lib/shortage.h"

#include <cxxabi.h>

namespace lib {
namespace {

// How many graces with no job finished before the jobs that run are taken
// to block rather than to be slow or to wait for a processor. With no
// processor free, a grace is stretched by the demand for processors, up to
// kMostDemand times (a second, with the usual millisecond).
constexpr int kSurelyBlocked = 10;
constexpr double kMostDemand = 100;
// Jobs that keep finishing get more threads only up to this many running
// for each processor: past that, more only wait for processors, or for what
// the jobs wait on, and the demand shows it too late (a new thread's work
// takes a while to be ready to run).
constexpr std::size_t kFinishingPerProcessor = 4;
// Well over what starting a thread takes when nothing holds it up (10-30
// microseconds here).
constexpr std::chrono::microseconds kThreadStart{100};

}  // namespace

struct WorkQueue::Shared {
  Shared(Options o, std::unique_ptr<Source> feeding)
      : opts(std::move(o)), source(std::move(feeding)) {
    rings.resize(std::max<std::size_t>(opts.kinds, 1));
    for (Ring& r : rings) {
      r.slots.resize(std::max<std::size_t>(opts.capacity, 1));
    }
    if (!opts.processorDemand) {
      opts.processorDemand = lib::processorDemand;
    }
    processors = lib::usableProcessors();
    budget = std::max<std::size_t>(opts.budget(), 1);
    budgetAt = Clock::now() + opts.budgetEvery;
    if (source) {
      queueSource(Clock::now());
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
    std::size_t running = 0;  // its jobs that run now
    bool full() const { return size == slots.size(); }
  };

  enum class SourceState { None, Queued, Running, Done };
  static constexpr std::size_t kNoKind = static_cast<std::size_t>(-1);

  // What a worker takes: a job, the source, or nothing.
  struct Taken {
    Job* job = nullptr;
    bool source = false;
  };

  // REQUIRES: mu held, for all of these.
  void queueSource(Clock::time_point now);
  bool sourceReady() const;
  bool waiting() const { return queued > 0 || src == SourceState::Queued; }
  std::size_t threadCap() const;
  std::size_t share() const;
  bool mayRun(const Ring& r) const {
    return running < budget && r.running < share();
  }
  Ring& ringOf(const Job& job) {
    return rings[std::min(job.kind_, rings.size() - 1)];
  }
  Taken takeOldest();
  void append(Job* job, Clock::time_point now);
  std::size_t lateWork(Clock::time_point cutoff, Clock::time_point& next);
  Clock::time_point oldestArrival() const;
  bool startWorker(std::unique_lock<std::mutex>& lock,
                   const std::shared_ptr<Shared>& self);
  void supply(std::unique_lock<std::mutex>& lock,
              const std::shared_ptr<Shared>& self, Clock::time_point now,
              Clock::time_point& next);
  void measureBudget(std::unique_lock<std::mutex>& lock);

  // A job started or finished at t: the quiet after it is timed anew.
  void noteActivity(Clock::time_point t) {
    lastActivity = std::max(lastActivity, t);
    if (!ranSinceQuiet) {
      ranSinceQuiet = true;
      if (monitorAsleep && opts.onQuiet) {
        monitorCv.notify_one();  // to time the quiet that follows
      }
    }
  }

  void work();
  void runSource(std::unique_lock<std::mutex>& lock);
  static void* entry(void* arg) {
    const std::unique_ptr<std::shared_ptr<Shared>> self(
        static_cast<std::shared_ptr<Shared>*>(arg));
    (*self)->work();
    return nullptr;
  }

  Options opts;
  const std::unique_ptr<Source> source;
  std::mutex mu;
  std::condition_variable workCv;     // idle workers
  std::condition_variable roomCv;     // the producer of push(), for room
  std::condition_variable monitorCv;  // the monitor
  std::condition_variable sourceCv;   // the destructor, for the source
  // Everything below is guarded by mu.
  std::vector<Ring> rings;
  std::size_t queued = 0;
  std::uint64_t nextSeq = 0;
  SourceState src = SourceState::None;
  std::uint64_t srcSeq = 0;
  Clock::time_point srcArrived{};
  std::size_t srcNeeds = kNoKind;  // the full queue the source waits on
  std::size_t threads = 0;         // alive: starting, busy and idle ones
  std::size_t starting = 0;        // started, not yet looking for work
  std::size_t idle = 0;            // asleep in workCv
  std::size_t wakes = 0;           // notified in workCv and not yet taken
  std::size_t running = 0;         // jobs running (the source not counted)
  std::size_t budget = 1;
  Clock::time_point budgetAt{};  // when the budget is asked again
  bool ranSinceBudget = false;
  std::size_t refusedAt = 0;    // the thread count a refusal held us to
  Clock::time_point retryAt{};  // no thread start before, after a refusal
  ShortageWait retries;         // pauses between refused starts
  bool monitorAsleep = false;   // in monitorCv without a deadline
  const Ring* producerWaits = nullptr;
  Clock::time_point lastFinish{};    // a job last finished, or jobs began
  Clock::time_point slowGrowth{};    // a thread was last added one by one
  Clock::time_point stalledAt{};     // the monitor last ran late
  Clock::duration stretch{};         // the grace as the demand last made it
  std::size_t processors = 1;        // that this process may run on
  Clock::time_point lastActivity{};  // when a job last started or finished
  bool closed = false;
  bool ranSinceQuiet = false;
  std::uint64_t started = 0;
  std::uint64_t refusals = 0;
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

void WorkQueue::Shared::queueSource(Clock::time_point now) {
  src = SourceState::Queued;
  srcSeq = nextSeq++;
  srcArrived = now;
}

// Whether the source may run: it is queued, and the queue its jobs did not
// fit in has room now.
bool WorkQueue::Shared::sourceReady() const {
  return src == SourceState::Queued && !closed &&
         (srcNeeds == kNoKind || !rings[srcNeeds].full());
}

// The most threads alive at once: one per job the budget allows, and one
// for the source.
std::size_t WorkQueue::Shared::threadCap() const {
  std::size_t cap = budget;
  if (source && cap < std::numeric_limits<std::size_t>::max()) {
    ++cap;
  }
  if (refusedAt > 0) {
    cap = std::min(cap, refusedAt);
  }
  return std::max<std::size_t>(cap, 1);
}

// The most jobs of one kind that run at once: the budget less one place for
// each other kind (at most a quarter of the budget), so that a burst of one
// kind whose jobs all block, such as requests to a service that stalls,
// leaves places for the others.
std::size_t WorkQueue::Shared::share() const {
  return budget - std::min(budget / 4, rings.size() - 1);
}

WorkQueue::Shared::Taken WorkQueue::Shared::takeOldest() {
  if (closed) {
    return {};
  }
  Ring* best = nullptr;
  for (Ring& r : rings) {
    if (r.size > 0 && mayRun(r) &&
        (best == nullptr ||
         r.slots[r.head]->seq_ < best->slots[best->head]->seq_)) {
      best = &r;
    }
  }
  if (sourceReady() &&
      (best == nullptr || srcSeq < best->slots[best->head]->seq_)) {
    return {.job = nullptr, .source = true};
  }
  if (best == nullptr) {
    return {};
  }
  Job* job = best->slots[best->head];
  best->head = (best->head + 1) % best->slots.size();
  --best->size;
  --queued;
  // The producer waits for half a queue of room, so it is not woken for
  // every single place.
  if (producerWaits == best && best->size <= best->slots.size() / 2) {
    roomCv.notify_one();
  }
  return {.job = job, .source = false};
}

void WorkQueue::Shared::append(Job* job, Clock::time_point now) {
  Ring& r = ringOf(*job);
  job->seq_ = nextSeq++;
  job->arrived_ = now;
  r.slots[(r.head + r.size) % r.slots.size()] = job;
  ++r.size;
  ++queued;
}

// How much waiting work arrived at cutoff or before and may run now (jobs
// within the budget, and the source); next becomes the time the earliest
// of the rest comes due.
std::size_t WorkQueue::Shared::lateWork(Clock::time_point cutoff,
                                        Clock::time_point& next) {
  std::size_t late = 0;
  if (running < budget) {
    for (const Ring& r : rings) {
      if (!mayRun(r)) {
        continue;
      }
      std::size_t i = 0;
      for (; i < r.size; ++i) {
        const Job* job = r.slots[(r.head + i) % r.slots.size()];
        if (job->arrived_ > cutoff) {
          next = std::min(next, job->arrived_ + opts.grace);
          break;
        }
      }
      late += std::min(i, share() - r.running);
    }
    late = std::min(late, budget - running);
  }
  if (sourceReady()) {
    if (srcArrived <= cutoff) {
      ++late;
    } else {
      next = std::min(next, srcArrived + opts.grace);
    }
  }
  return late;
}

// When the work that has waited longest arrived; max when nothing waits.
WorkQueue::Clock::time_point WorkQueue::Shared::oldestArrival() const {
  auto oldest = Clock::time_point::max();
  for (const Ring& r : rings) {
    if (r.size > 0) {
      oldest = std::min(oldest, r.slots[r.head]->arrived_);
    }
  }
  if (src == SourceState::Queued) {
    oldest = std::min(oldest, srcArrived);
  }
  return oldest;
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
    if (refusedAt == 0) {
      retries.reset();
    }
    return true;
  }
  --threads;
  --starting;
  ++refusals;
  if (refusedAt == 0) {
    log("cannot start a thread: " + errnoText(rc) + "; retrying");
  }
  // As many threads as there are now are all the pool takes until the
  // budget is asked again; starts are retried once one has ended.
  refusedAt = std::max<std::size_t>(threads, 1);
  budgetAt = std::min(budgetAt, Clock::now() + opts.budgetEvery);
  retryAt = Clock::now() + retries.advance();
  return false;
}

// Gives threads to the work that has waited past its grace. REQUIRES: mu
// held.
void WorkQueue::Shared::supply(std::unique_lock<std::mutex>& lock,
                               const std::shared_ptr<Shared>& self,
                               Clock::time_point now, Clock::time_point& next) {
  const Clock::time_point cutoff = now - opts.grace;
  const std::size_t late = lateWork(cutoff, next);
  const std::size_t coming = wakes + starting;
  if (late <= coming) {
    return;
  }
  lock.unlock();
  const double demand = opts.processorDemand();
  lock.lock();
  const bool spare = demand < 1;
  std::size_t need = late - coming;
  // A job that runs gets about one over the demand of a processor, so with
  // none spare, the same work takes that many times as long: a grace is
  // stretched by the demand.
  const auto stretched = std::chrono::duration_cast<Clock::duration>(
      std::clamp(demand, 1.0, kMostDemand) * opts.grace);
  stretch = stretched;
  const auto surely = kSurelyBlocked * stretched;
  if (lastFinish < now - surely && stalledAt < now - surely) {
    // No job finished for ten graces while the monitor itself kept time:
    // what runs blocks, so the late work gets threads, as many again as
    // there are. When the monitor was late too, the whole process (or the
    // machine) stalled, jobs and all: more threads would not help, and
    // starting them is what stalls a process with many threads most.
    need = std::min(need, std::max<std::size_t>(threads, 1));
  } else if (lastFinish < now - stretched) {
    // None finished for a grace: what runs may block, or only be slow. One
    // more thread a grace; doubling at once would start hundreds before
    // the processors they take show in the demand.
    need = now - slowGrowth >= stretched ? 1 : 0;
    slowGrowth = need > 0 ? now : slowGrowth;
  } else {
    // Jobs still finish: one more thread, if a processor is free for it.
    need = spare && running < kFinishingPerProcessor * processors ? 1 : 0;
  }
  const std::size_t wake = std::min(need, idle - wakes);
  for (std::size_t i = 0; i < wake; ++i) {
    ++wakes;
    workCv.notify_one();
  }
  need -= wake;
  while (need > 0 && !closed && threads < threadCap() &&
         Clock::now() >= retryAt) {
    if (!startWorker(lock, self)) {
      break;
    }
    --need;
  }
  if (need > 0 && threads < threadCap()) {
    next = std::min(next, retryAt);
  }
}

// Asks the budget again. REQUIRES: mu held; lets go of it meanwhile.
void WorkQueue::Shared::measureBudget(std::unique_lock<std::mutex>& lock) {
  ranSinceBudget = false;
  lock.unlock();
  const std::size_t b = std::max<std::size_t>(opts.budget(), 1);
  lock.lock();
  budget = b;
  refusedAt = 0;
  budgetAt = Clock::now() + opts.budgetEvery;
}

void WorkQueue::Shared::runSource(std::unique_lock<std::mutex>& lock) {
  src = SourceState::Running;
  srcNeeds = kNoKind;
  lock.unlock();
  Feeder feeder(this);
  bool again = true;
  try {
    again = source->feed(feeder);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    log(std::string("the work queue's source: ") + e.what());
  } catch (...) {
    log("the work queue's source: unknown exception");
  }
  lock.lock();
  if (again && !closed) {
    queueSource(Clock::now());
    if (monitorAsleep) {
      monitorCv.notify_one();
    }
  } else {
    src = SourceState::Done;
  }
  sourceCv.notify_all();
}

void WorkQueue::Shared::work() {
  std::unique_lock lock(mu);
  --starting;
  for (;;) {
    const Taken taken = takeOldest();
    if (taken.source) {
      runSource(lock);
      continue;
    }
    if (taken.job != nullptr) {
      Ring& ring = ringOf(*taken.job);
      const auto begun = Clock::now();
      if (running == 0) {
        // Nothing ran before: the time with none finished starts now.
        lastFinish = std::max(lastFinish, begun);
      }
      ++running;
      ++ring.running;
      ranSinceBudget = true;
      noteActivity(begun);
      lock.unlock();
      runGuarded(*taken.job);
      delete taken.job;
      const auto finished = Clock::now();
      lock.lock();
      --running;
      --ring.running;
      lastFinish = std::max(lastFinish, finished);
      noteActivity(finished);
      continue;
    }
    // A thread beyond what the budget allows now (it shrank) ends at once:
    // under a lowered limit its task is what others are waiting for.
    if (closed || threads > threadCap()) {
      break;
    }
    ++idle;
    const bool woken = workCv.wait_for(lock, opts.idleTime,
                                       [&] { return wakes > 0 || closed; });
    --idle;
    if (wakes > 0) {
      --wakes;
    } else if (!woken && (!waiting() || threads > threadCap())) {
      break;  // idle for idleTime
    }
  }
  --threads;
  if (monitorAsleep) {
    monitorCv.notify_one();
  }
}

bool WorkQueue::Feeder::offer(std::vector<std::unique_ptr<Job>>& jobs) {
  Shared& s = *s_;
  const auto now = Clock::now();
  std::size_t taken = 0;
  {
    std::scoped_lock lock(s.mu);
    for (; taken < jobs.size(); ++taken) {
      const std::size_t kind = std::min(jobs[taken]->kind_, s.rings.size() - 1);
      if (s.rings[kind].full()) {
        s.srcNeeds = kind;
        break;
      }
      s.append(jobs[taken].release(), now);
    }
    if (taken > 0 && s.monitorAsleep) {
      s.monitorCv.notify_one();
    }
  }
  jobs.erase(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(taken));
  return jobs.empty();
}

bool WorkQueue::Feeder::jobsBlock() const {
  std::scoped_lock lock(s_->mu);
  return s_->running > 0 && s_->lastFinish < Clock::now() - s_->opts.grace;
}

WorkQueue::WorkQueue(Options opts, std::unique_ptr<Source> source)
    : s_(std::make_shared<Shared>(std::move(opts), std::move(source))) {
  if (s_->source) {
    // The source starts reading at once, monitor or not; should the thread
    // be refused, the monitor starts one later.
    std::unique_lock lock(s_->mu);
    (void)s_->startWorker(lock, s_);
  }
}

WorkQueue::~WorkQueue() {
  close();
  std::unique_lock lock(s_->mu);
  s_->sourceCv.wait(
      lock, [&] { return s_->src != WorkQueue::Shared::SourceState::Running; });
}

bool WorkQueue::push(std::vector<std::unique_ptr<Job>>& jobs) {
  Shared& s = *s_;
  auto now = Clock::now();
  std::unique_lock lock(s.mu);
  const auto announce = [&] {
    // A producer from outside cannot run its jobs itself: one idle worker
    // is woken for them, unless one is on its way.
    if (s.idle > s.wakes && s.wakes == 0) {
      ++s.wakes;
      s.workCv.notify_one();
    }
    if (s.monitorAsleep) {
      s.monitorCv.notify_one();
    }
  };
  for (auto& job : jobs) {
    WorkQueue::Shared::Ring& r =
        s.rings[std::min(job->kind_, s.rings.size() - 1)];
    if (r.full() && !s.closed) {
      // Let the workers at what is queued, then wait for room.
      announce();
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
    s.append(job.release(), now);
  }
  announce();
  lock.unlock();
  jobs.clear();
  return true;
}

void WorkQueue::run() {
  Shared& s = *s_;
  std::unique_lock lock(s.mu);
  auto lastBeat = Clock::now();
  bool lookedEmpty = false;
  // When the last round meant to wake, if it slept for a round at all.
  bool timed = false;
  auto due = Clock::now();
  while (!s.closed) {
    auto now = Clock::now();
    // Late by more than a grace, as the demand for processors stretches it
    // (a monitor kept from a processor is late that much anyway).
    const auto lateBy = std::max<Clock::duration>(s.opts.grace, s.stretch);
    if (timed && now - due > lateBy) {
      s.stalledAt = now;  // woke more than a grace after it meant to
    }
    timed = false;
    // Asked again while jobs run or wait, or ran since it was last asked;
    // not for the source alone, which needs no place (asking can cost a
    // walk of /proc, and a source that waits for its input is idle).
    if (now >= s.budgetAt && (s.ranSinceBudget || s.running > 0 ||
                              s.queued > 0 || s.refusedAt > 0)) {
      s.measureBudget(lock);
      now = Clock::now();
    }
    if (s.opts.beatEvery.count() > 0 && now - lastBeat >= s.opts.beatEvery) {
      lastBeat = now;
      // Served: nothing has waited a whole beat.
      if (s.oldestArrival() == Clock::time_point::max() ||
          now - s.oldestArrival() < s.opts.beatEvery) {
        lock.unlock();
        s.opts.onBeat();
        lock.lock();
      }
      continue;
    }
    const auto beatDue = s.opts.beatEvery.count() > 0
                             ? lastBeat + s.opts.beatEvery
                             : Clock::time_point::max();
    if (!s.waiting()) {
      // Look once more a grace later before sleeping until a push: a
      // steady stream empties the queue for moments only.
      if (!lookedEmpty) {
        lookedEmpty = true;
        (void)s.monitorCv.wait_until(lock,
                                     std::min(now + s.opts.grace, beatDue));
        continue;
      }
      s.monitorAsleep = true;
      const auto woken = [&] { return s.closed || s.waiting(); };
      if (s.ranSinceQuiet && s.opts.onQuiet) {
        // Quiet once no job has started or finished for quietTime.
        const auto quietAt = s.lastActivity + s.opts.quietTime;
        const bool busy =
            s.monitorCv.wait_until(lock, std::min(quietAt, beatDue), woken);
        if (!busy && Clock::now() >= quietAt && s.ranSinceQuiet) {
          s.ranSinceQuiet = false;
          s.monitorAsleep = false;
          lock.unlock();
          s.opts.onQuiet();
          lock.lock();
        }
      } else {
        // Woken too by a worker that takes a job after a quiet spell, so
        // that the quiet after it is timed.
        (void)s.monitorCv.wait_until(lock, beatDue, [&] {
          return woken() || (s.ranSinceQuiet && s.opts.onQuiet);
        });
      }
      s.monitorAsleep = false;
      continue;
    }
    lookedEmpty = false;
    auto next = Clock::time_point::max();
    const std::uint64_t startedBefore = s.started;
    s.supply(lock, s_, now, next);
    // The round took more than a grace besides what starting its threads
    // should take: starting them or reading the demand was held up (a
    // process with many threads stalls most when it starts more).
    const auto starts = static_cast<Clock::rep>(s.started - startedBefore);
    if (const auto done = Clock::now();
        done - now > lateBy + starts * kThreadStart) {
      s.stalledAt = done;
    }
    // Look again when the next job comes due, and within a grace anyway.
    const auto until = std::min({next, Clock::now() + s.opts.grace, beatDue});
    due = std::max(until, Clock::now());
    timed = true;
    (void)s.monitorCv.wait_until(lock, due);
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
  return {.queued = s_->queued,
          .threads = s_->threads,
          .idle = s_->idle,
          .running = s_->running,
          .budget = s_->budget,
          .started = s_->started,
          .refusals = s_->refusals};
}

}  // namespace lib
