#pragma once

// A WorkQueue holds jobs of a few kinds in bounded first-in first-out queues,
// one per kind, and runs each job on a thread of its own: a pool that grows
// as jobs wait and shrinks as threads go idle.
//
// - push() appends jobs to their kinds' queues and waits while a queue is
//   full, so a fast producer is held back and nothing is dropped.
// - Workers take the job that arrived first of all queues (by arrival
//   number) and run it, then the next one. With nothing to take, a worker
//   polls for `poll`, then sleeps; after `idleTime` asleep it ends.
// - run() is the monitor, on the caller's thread. Whenever jobs have waited
//   `grace` with no worker on its way to them, it wakes idle workers or
//   starts new threads for them: while workers still finish jobs, one more
//   at a time; when none has finished one for `grace`, as many again as
//   there are, up to one per waiting job (so 10,000 blocked jobs get their
//   threads in a few rounds). A monitor that itself wakes late is on a
//   machine short of processors, where idle-looking workers are only
//   waiting for one: it then adds one at a time, unless no job has
//   finished for 10 ms. So while the machine has room a job waits at most
//   about `grace` for a thread, however many jobs block, and a steady
//   stream of short jobs runs on one or two threads.
// - Threads are limited only by `budget` (the caller derives it from the
//   limits in force; unlimited by default) and by the system. When the
//   budget is reached, or a thread cannot be started for want of resources
//   (EAGAIN, logged once for a run of them), the jobs wait in their queues
//   and the workers that exist go on taking them, so what was admitted
//   always finishes. After a refusal the budget becomes the number of
//   threads that fit, and starts are tried again after a pause (1 ms
//   doubling to 100 ms) once a thread has ended; `budgetRefresh` after the
//   last refusal the budget is back where it began.
//
// Why no wake-up can be lost: every count below (jobs queued, workers idle,
// wake-ups on their way, threads starting, whether the monitor sleeps) is
// read and written only under mu_, and every wait is a condition-variable
// wait whose predicate reads those counts under mu_. A thread goes to sleep
// only after seeing, under mu_, that there is nothing for it; whoever makes
// something for it does so under mu_ afterwards and notifies after. The one
// lock-free read, a polling worker's glance at queuedHint_, only ends the
// poll early; the worker then decides under mu_.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace lib {

class WorkQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // A unit of work. The queue owns it from push() on and destroys it once
  // it has run, or when the queue is destroyed with the job still queued.
  class Job {
   public:
    // kind: the queue this job goes to, below Options::kinds.
    explicit Job(std::size_t kind = 0) : kind_(kind) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    virtual ~Job() = default;
    // An escaping exception is logged and ends only this job.
    virtual void run() = 0;

   private:
    friend class WorkQueue;
    std::size_t kind_;
    std::uint64_t seq_ = 0;
    Clock::time_point arrived_{};
  };

  struct Options {
    std::size_t kinds = 1;
    std::size_t capacity = 100;  // places in each kind's queue; 0 means 1
    std::size_t stackSize = std::size_t{256} * 1024;
    std::chrono::microseconds grace{50};
    std::chrono::microseconds poll{3};
    std::chrono::milliseconds idleTime{1000};
    // Most threads alive at once; asked once, at construction.
    std::function<std::size_t()> budget = [] {
      return std::numeric_limits<std::size_t>::max();
    };
    std::chrono::milliseconds budgetRefresh{30000};
    // Called on the monitor's thread once the queue has been quiet for
    // quietTime after running jobs (such as to give freed memory back).
    std::function<void()> onQuiet{};
    std::chrono::milliseconds quietTime{2000};
    // When beatEvery is above zero, onBeat is called on the monitor's
    // thread about every beatEvery while the queue is being served: while
    // no queued job has waited beatEvery or longer. It stops while jobs wait
    // that long (for want of threads, or a monitor that does not run), so a
    // caller that forwards it to a watchdog has the stall noticed. It should
    // return quickly.
    std::chrono::milliseconds beatEvery{0};
    std::function<void()> onBeat{};
  };

  explicit WorkQueue(Options opts);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  // close(). Jobs still queued are destroyed without running; workers busy
  // with a job finish it and end. Nothing waits for them.
  ~WorkQueue();

  // Appends each job to the queue of its kind, in order, waiting while that
  // queue is full, and empties jobs. Returns false once closed; the jobs not
  // yet queued are destroyed then. One producer at a time.
  bool push(std::vector<std::unique_ptr<Job>>& jobs);

  // The monitor: supplies threads until close(). One caller at a time.
  void run();

  // Ends run() and the producer's wait; idle workers end, busy ones after
  // their job. Thread-safe.
  void close();

  struct Counts {
    std::size_t queued = 0, threads = 0, idle = 0;
    std::uint64_t started = 0, refusals = 0;
  };
  Counts counts() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace lib
