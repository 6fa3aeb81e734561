#pragma once

// A WorkQueue holds jobs of a few kinds in bounded first-in first-out queues,
// one per kind, and runs them on a pool of threads that grows while jobs
// wait behind jobs that block and shrinks as threads go idle.
//
// - A source (at most one) feeds the queues. It runs on a worker like a job:
//   it offers the jobs it makes (offer() takes those that fit) and asks to
//   run again; it is then queued behind them. So the thread that read some
//   input goes on to run the jobs it made, one after another, and then reads
//   again: a steady stream of short jobs is served by one thread, with no
//   hand-off between threads at all. A source whose jobs did not fit waits
//   until their queue has room, and reading waits with it.
// - push() appends jobs from outside, waiting while a queue is full.
// - Workers take the waiting job (or the source) that arrived first of all
//   and run it, then the next. A worker with nothing to take sleeps; after
//   idleTime asleep it ends.
// - run() is the monitor, on the caller's thread. Every `grace` while
//   anything waits, it counts what has waited longer than that with no
//   worker on its way to it: work held up behind jobs that block, or that
//   are slow. It wakes idle workers or starts threads for it: one more a
//   grace while no job finishes, and as many again as there are once none
//   has finished for ten graces (they all block, so waiting would not
//   help), unless the monitor itself ran late meanwhile (it woke, or its
//   round ended, more than a grace, stretched as below, after it meant to):
//   then the whole process stalled, jobs and all, and more threads would
//   only make it worse. While jobs keep finishing, one more only while the
//   machine has a processor to spare (`processorDemand` below 1) and fewer
//   than four jobs a processor run, since more threads would only compete
//   for the processors. A job that runs gets about one over the demand of
//   a processor, so it takes that many times as long: with none spare, a
//   grace is stretched by the demand (up to a hundred times). So 10,000
//   jobs that block all run at once within a few hundred milliseconds, slow
//   jobs on a busy machine do not pass for blocked ones, and while the
//   machine has room nothing waits much longer than `grace` behind a job
//   that blocks.
// - At most `budget` jobs run at once, not counting the source, which always
//   gets a thread (budget + 1 threads in all), and of one kind at most the
//   budget less a place for each other kind (at most a quarter of it), so
//   that a burst of one kind whose jobs all block leaves places for the
//   others. Threads beyond what a budget that shrank allows end as soon as
//   they have nothing to run. The budget is asked at
//   start and again every `budgetEvery` while jobs run, so limits that change
//   meanwhile are followed. A thread the system refuses (EAGAIN, logged once
//   for a run of refusals) holds the pool where it is until the budget is
//   asked again; starts are retried after short pauses (lib/shortage.h).
//   Jobs beyond the budget wait in their queues and the workers that exist
//   go on taking them, so what was admitted always finishes.
// - With `beatEvery` set, the monitor calls onBeat about that often for as
//   long as the queue is served: while nothing has waited that long.
//
// Why no wake-up can be lost: every count below (jobs queued, workers idle,
// wake-ups on their way, threads starting, the source's state, whether the
// monitor sleeps) is read and written only under mu_, and every wait is a
// condition-variable wait whose predicate reads those counts under mu_. A
// thread goes to sleep only after seeing, under mu_, that there is nothing
// for it; whoever makes something for it does so under mu_ afterwards and
// notifies after. The monitor sleeps without a deadline only when nothing
// waits, and every push and offer wakes it then.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace lib {

class WorkQueue {
  struct Shared;  // the queues, the counts and the source, with their lock

 public:
  using Clock = std::chrono::steady_clock;

  // A unit of work. The queue owns it from push() or offer() on and destroys
  // it once it has run, or when the queue is destroyed with the job still
  // queued.
  class Job {
   public:
    // kind: the queue this job goes to, below Options::kinds.
    explicit Job(std::size_t kind = 0) : kind_(kind) {}
    // Before the job is queued only.
    void setKind(std::size_t kind) { kind_ = kind; }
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

  // Where a source's jobs go.
  class Feeder {
   public:
    // Queues the jobs in order, as many as fit, and removes those from
    // jobs; the first that finds its queue full stays, with all after it.
    // Returns whether all were taken.
    bool offer(std::vector<std::unique_ptr<Job>>& jobs);

    // Whether the jobs that run all block: none has finished for a grace
    // while jobs run. The monitor then adds threads as fast as there is
    // work waiting for them, so a source may read ahead to fill the queues.
    bool jobsBlock() const;

   private:
    friend class WorkQueue;
    explicit Feeder(Shared* s) : s_(s) {}
    Shared* s_;
  };

  // What feeds the queue. feed() runs on a worker, never on two at once; it
  // may block while it waits for input. It returns true to run again (after
  // the jobs it offered, and once there is room for those it could not
  // offer), false to stop for good.
  class Source {
   public:
    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    virtual ~Source() = default;
    virtual bool feed(Feeder& feeder) = 0;
  };

  struct Options {
    std::size_t kinds = 1;
    std::size_t capacity = 100;  // places in each kind's queue; 0 means 1
    std::size_t stackSize = std::size_t{256} * 1024;
    std::chrono::microseconds grace{1000};
    std::chrono::milliseconds idleTime{1000};
    // Most jobs running at once, not counting the source.
    std::function<std::size_t()> budget = [] {
      return std::numeric_limits<std::size_t>::max();
    };
    std::chrono::milliseconds budgetEvery{1000};
    // Tasks ready to run for each processor now, below 1 when one is free
    // (lib/room.h's processorDemand by default).
    std::function<double()> processorDemand{};
    // Called on the monitor's thread once the queue has been quiet for
    // quietTime after running jobs (such as to give freed memory back).
    std::function<void()> onQuiet{};
    std::chrono::milliseconds quietTime{2000};
    // Called on the monitor's thread about every beatEvery while the queue
    // is served (nothing has waited that long); zero: never.
    std::chrono::milliseconds beatEvery{0};
    std::function<void()> onBeat{};
  };

  // With a source, which is owned from here on and starts running on a
  // thread of its own at once.
  explicit WorkQueue(Options opts, std::unique_ptr<Source> source = nullptr);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  // close(), then waits for a source that is running to return (the caller
  // makes sure it does, such as by ending its input). Jobs still queued are
  // destroyed without running; workers busy with a job finish it and end.
  ~WorkQueue();

  // Appends each job to the queue of its kind, in order, waiting while that
  // queue is full, and empties jobs. Returns false once closed; the jobs not
  // yet queued are destroyed then. One producer at a time.
  bool push(std::vector<std::unique_ptr<Job>>& jobs);

  // The monitor: supplies threads until close(). One caller at a time.
  void run();

  // Ends run(), the producer's wait and the source (which is not run again);
  // idle workers end, busy ones after their job. Thread-safe.
  void close();

  struct Counts {
    std::size_t queued = 0, threads = 0, idle = 0, running = 0;
    std::size_t budget = 0;
    std::uint64_t started = 0, refusals = 0;
  };
  Counts counts() const;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace lib
