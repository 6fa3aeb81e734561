#include "lib/work_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lib::WorkQueue;

constexpr auto kDeadline = 60s;

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  // Notifies under the lock: a waiter may destroy the gate once it passes.
  void open() {
    std::scoped_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts up, and lets a test wait for a count.
class Tally {
 public:
  // Notifies under the lock: a waiter may destroy the tally once it sees
  // its count.
  void add() {
    std::scoped_lock lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool waitFor(std::size_t n, std::chrono::nanoseconds timeout = kDeadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return n_ >= n; });
  }
  std::size_t get() {
    std::scoped_lock lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t n_ = 0;
};

class FnJob : public WorkQueue::Job {
 public:
  FnJob(std::size_t kind, std::function<void()> fn)
      : Job(kind), fn_(std::move(fn)) {}
  void run() override { fn_(); }

 private:
  std::function<void()> fn_;
};

std::vector<std::unique_ptr<WorkQueue::Job>> jobs(
    std::size_t n, const std::function<void(std::size_t)>& fn,
    std::size_t kinds = 1) {
  std::vector<std::unique_ptr<WorkQueue::Job>> v;
  for (std::size_t i = 0; i < n; ++i) {
    v.push_back(std::make_unique<FnJob>(i % kinds, [fn, i] { fn(i); }));
  }
  return v;
}

// A queue whose monitor runs on a thread of the test's.
class Running {
 public:
  explicit Running(WorkQueue::Options opts,
                   std::unique_ptr<WorkQueue::Source> source = nullptr)
      : q_(std::move(opts), std::move(source)) {
    monitor_ = std::thread([this] { q_.run(); });
  }
  ~Running() {
    q_.close();
    monitor_.join();
  }
  WorkQueue& q() { return q_; }

 private:
  WorkQueue q_;
  std::thread monitor_;
};

// A source that offers the jobs make(i) makes, batch jobs at a time, until
// it has offered total of them; then it stops. It notes the threads it runs
// on, and how often it ran.
class CountingSource : public WorkQueue::Source {
 public:
  CountingSource(
      std::size_t total, std::size_t batch,
      std::function<std::unique_ptr<WorkQueue::Job>(std::size_t)> make)
      : total_(total), batch_(batch), make_(std::move(make)) {}

  bool feed(WorkQueue::Feeder& feeder) override {
    {
      std::scoped_lock lock(mu_);
      ++feeds_;
      threads_.push_back(std::this_thread::get_id());
    }
    while (pending_.size() < batch_ && made_ < total_) {
      pending_.push_back(make_(made_++));
    }
    (void)feeder.offer(pending_);
    return made_ < total_ || !pending_.empty();
  }

  std::size_t feeds() {
    std::scoped_lock lock(mu_);
    return feeds_;
  }
  std::vector<std::thread::id> threads() {
    std::scoped_lock lock(mu_);
    return threads_;
  }

 private:
  const std::size_t total_;
  const std::size_t batch_;
  const std::function<std::unique_ptr<WorkQueue::Job>(std::size_t)> make_;
  std::size_t made_ = 0;
  std::vector<std::unique_ptr<WorkQueue::Job>> pending_;
  std::mutex mu_;
  std::size_t feeds_ = 0;                 // Guarded by mu_.
  std::vector<std::thread::id> threads_;  // Guarded by mu_.
};

// Short jobs from the source run on the thread that read them, one after
// another, with the reading in between: one thread in all, no hand-off.
TEST(WorkQueue, ASourceRunsItsShortJobsOnItsOwnThread) {
  constexpr std::size_t kJobs = 1000;
  std::mutex mu;
  std::vector<std::thread::id> ranOn;
  Tally done;
  auto source = std::make_unique<CountingSource>(kJobs, 16, [&](std::size_t i) {
    return std::make_unique<FnJob>(i % 4, [&] {
      {
        std::scoped_lock lock(mu);
        ranOn.push_back(std::this_thread::get_id());
      }
      done.add();
    });
  });
  CountingSource& feeding = *source;
  // A grace no job comes near: only a thread that blocks would get help.
  Running r({.kinds = 4, .capacity = 100, .grace = 10s}, std::move(source));
  ASSERT_TRUE(done.waitFor(kJobs));
  const std::vector<std::thread::id> feeders = feeding.threads();
  ASSERT_FALSE(feeders.empty());
  EXPECT_EQ(std::count(feeders.begin(), feeders.end(), feeders.front()),
            static_cast<std::ptrdiff_t>(feeders.size()));
  std::scoped_lock lock(mu);
  EXPECT_EQ(std::count(ranOn.begin(), ranOn.end(), feeders.front()),
            static_cast<std::ptrdiff_t>(kJobs));
  EXPECT_EQ(r.q().counts().started, 1u);
}

// A job of the source's that blocks holds up neither the reading nor the
// jobs read after it: another thread takes both over.
TEST(WorkQueue, ASourcesBlockedJobHoldsUpNeitherReadingNorLaterJobs) {
  Gate gate;
  Tally later;
  Tally passed;
  auto source = std::make_unique<CountingSource>(50, 5, [&](std::size_t i) {
    return std::make_unique<FnJob>(0, [&, i] {
      if (i == 0) {
        gate.pass();
        passed.add();
      } else {
        later.add();
      }
    });
  });
  Running r({.kinds = 1, .capacity = 10, .grace = 1ms}, std::move(source));
  EXPECT_TRUE(later.waitFor(49));
  gate.open();
  EXPECT_TRUE(passed.waitFor(1));
}

// With its queue full the source waits for room, rather than being run
// over and over; once there is room it goes on, and no job is lost.
TEST(WorkQueue, ASourceWaitsForRoomAndLosesNothing) {
  constexpr std::size_t kJobs = 40;
  Gate gate;
  std::vector<std::atomic<int>> ran(kJobs);
  Tally done;
  Tally blocked;
  auto source = std::make_unique<CountingSource>(kJobs, 10, [&](std::size_t i) {
    return std::make_unique<FnJob>(0, [&, i] {
      if (i == 0) {
        blocked.add();
        gate.pass();
      }
      ++ran[i];
      done.add();
    });
  });
  CountingSource& feeding = *source;
  Running r(
      {.kinds = 1, .capacity = 2, .grace = 1ms, .budget = [] { return 1; }},
      std::move(source));
  ASSERT_TRUE(blocked.waitFor(1));
  // The one job allowed blocks; two fill the queue; the source has nowhere
  // to put more, and is not run again while it has not.
  const auto full = Clock::now() + kDeadline;
  while (r.q().counts().queued < 2 && Clock::now() < full) {
    std::this_thread::sleep_for(1ms);
  }
  const std::size_t feeds = feeding.feeds();
  const auto until = Clock::now() + 100ms;
  while (Clock::now() < until) {
    ASSERT_EQ(r.q().counts().queued, 2u);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(feeding.feeds(), feeds);
  gate.open();
  ASSERT_TRUE(done.waitFor(kJobs));
  EXPECT_TRUE(std::all_of(ran.begin(), ran.end(),
                          [](const std::atomic<int>& x) { return x == 1; }));
}

// While no processor is free, jobs that keep finishing get no more threads,
// however long the queue: more threads would only compete for processors.
// Jobs that all block still get one each.
TEST(WorkQueue, WithoutASpareProcessorOnlyJobsThatBlockGetMoreThreads) {
  {
    SCOPED_TRACE("jobs that keep finishing");
    Tally done;
    Running r(
        {.kinds = 1, .capacity = 200, .grace = 20ms, .processorDemand = [] {
           return 1.0;
         }});
    auto v = jobs(100, [&](std::size_t) {
      std::this_thread::sleep_for(2ms);
      done.add();
    });
    ASSERT_TRUE(r.q().push(v));
    ASSERT_TRUE(done.waitFor(100));
    EXPECT_LE(r.q().counts().started, 2u);
  }
  {
    SCOPED_TRACE("jobs that all block");
    Gate gate;
    Tally running;
    Tally passed;
    Running r(
        {.kinds = 1, .capacity = 200, .grace = 1ms, .processorDemand = [] {
           return 1.0;
         }});
    auto v = jobs(50, [&](std::size_t) {
      running.add();
      gate.pass();
      passed.add();
    });
    ASSERT_TRUE(r.q().push(v));
    EXPECT_TRUE(running.waitFor(50));
    gate.open();
    EXPECT_TRUE(passed.waitFor(50));
  }
}

// Pushes n jobs that block until the end, and checks that for the first
// `look` they get one thread every `each` (while `trustFor` has not passed:
// a slower machine only makes them fewer), and then that all of them run.
void expectOneThreadEvery(WorkQueue::Options opts, std::size_t n,
                          Clock::duration each, Clock::duration look,
                          Clock::duration trustFor) {
  Gate gate;
  Tally running;
  Tally passed;
  Running r(std::move(opts));
  auto v = jobs(n, [&](std::size_t) {
    running.add();
    gate.pass();
    passed.add();
  });
  const auto t0 = Clock::now();
  ASSERT_TRUE(r.q().push(v));
  EXPECT_FALSE(running.waitFor(n, look));
  const std::size_t early = running.get();
  const auto elapsed = Clock::now() - t0;
  if (elapsed < trustFor) {
    EXPECT_LE(early, static_cast<std::size_t>(elapsed / each) + 2);
  }
  EXPECT_TRUE(running.waitFor(n));
  gate.open();
  EXPECT_TRUE(passed.waitFor(n));
}

// The busier the processors, the longer jobs are only kept from one rather
// than blocked: with fifty tasks ready for each processor, a grace of 1 ms
// stretches to 50 ms, so work behind jobs that do not finish gets one
// thread every 50 ms, and only once none has finished for ten of those as
// many again as there are, until every job runs.
TEST(WorkQueue, TheBusierTheProcessorsTheSlowerBlockedJobsGetThreads) {
  expectOneThreadEvery({.kinds = 1,
                        .capacity = 1000,
                        .grace = 1ms,
                        .processorDemand = [] { return 50.0; }},
                       1000, 50ms, 300ms, 450ms);
}

// When the monitor itself runs late, as when the whole process stalls, jobs
// that finish none are not taken to block: more threads would not help
// them. Here every round takes 4 ms (reading the demand is slow), twice
// the grace, so 200 jobs that block get one thread a round instead of as
// many again as there are; all of them still run.
TEST(WorkQueue, WhileTheMonitorRunsLateThreadsAreAddedOneARound) {
  static constexpr auto kRound = 4ms;
  expectOneThreadEvery({.kinds = 1,
                        .capacity = 200,
                        .grace = 2ms,
                        .processorDemand =
                            [] {
                              std::this_thread::sleep_for(kRound);
                              return 0.0;
                            }},
                       200, kRound, 200ms, Clock::duration::max());
}

// The budget is asked again while jobs run, and a new figure is followed at
// once: more jobs run together when it grows.
TEST(WorkQueue, ABudgetThatChangesIsFollowed) {
  std::atomic<std::size_t> budget{1};
  Gate gate;
  Tally entered;
  Running r({.kinds = 1,
             .capacity = 10,
             .grace = 1ms,
             .budget = [&] { return budget.load(); },
             .budgetEvery = 20ms});
  Tally passed;
  auto v = jobs(6, [&](std::size_t) {
    entered.add();
    gate.pass();
    passed.add();
  });
  ASSERT_TRUE(r.q().push(v));
  ASSERT_TRUE(entered.waitFor(1));
  EXPECT_FALSE(entered.waitFor(2, 100ms));
  budget = 4;
  EXPECT_TRUE(entered.waitFor(4));
  EXPECT_FALSE(entered.waitFor(5, 100ms));
  EXPECT_EQ(r.q().counts().budget, 4u);
  gate.open();
  EXPECT_TRUE(passed.waitFor(6));
}

// Held to a budget, jobs of one kind that all block leave a place for each
// other kind: a job of another kind that comes later still runs at once.
TEST(WorkQueue, OneKindThatBlocksLeavesPlacesForTheOthers) {
  Gate gate;
  Tally blocked;
  Tally passed;
  Tally other;
  Running r(
      {.kinds = 2, .capacity = 100, .grace = 1ms, .budget = [] { return 8; }});
  auto many = jobs(20, [&](std::size_t) {
    blocked.add();
    gate.pass();
    passed.add();
  });
  ASSERT_TRUE(r.q().push(many));
  ASSERT_TRUE(blocked.waitFor(7));
  std::vector<std::unique_ptr<WorkQueue::Job>> later;
  later.push_back(std::make_unique<FnJob>(1, [&] { other.add(); }));
  ASSERT_TRUE(r.q().push(later));
  EXPECT_TRUE(other.waitFor(1));
  EXPECT_EQ(blocked.get(), 7u);
  gate.open();
  EXPECT_TRUE(passed.waitFor(20));
}

TEST(WorkQueue, ABlockedJobHoldsUpNoLaterJob) {
  Running r({.kinds = 2, .capacity = 10});
  Gate gate;
  Tally later;
  Tally firstDone;
  auto first = jobs(1, [&](std::size_t) {
    gate.pass();
    firstDone.add();
  });
  ASSERT_TRUE(r.q().push(first));
  for (int round = 0; round < 20; ++round) {
    auto more = jobs(
        5, [&](std::size_t) { later.add(); }, 2);
    ASSERT_TRUE(r.q().push(more));
  }
  EXPECT_TRUE(later.waitFor(100));
  gate.open();
  EXPECT_TRUE(firstDone.waitFor(1));
}

// Every job that blocks gets a thread of its own, so all of them run at
// once; the queue holds only 100 of them at a time.
TEST(WorkQueue, TenThousandBlockedJobsAllRunAtOnce) {
#if defined(__SANITIZE_THREAD__)
  constexpr std::size_t kJobs = 2000;  // ThreadSanitizer's own thread limit
#else
  constexpr std::size_t kJobs = 10000;
#endif
  Running r({.kinds = 1, .capacity = 100, .stackSize = std::size_t{64} * 1024});
  Gate gate;
  Tally running;
  Tally done;
  std::thread producer([&] {
    auto v = jobs(kJobs, [&](std::size_t) {
      running.add();
      gate.pass();
      done.add();
    });
    EXPECT_TRUE(r.q().push(v));
  });
  EXPECT_TRUE(running.waitFor(kJobs)) << running.get() << " of " << kJobs;
  gate.open();
  producer.join();
  EXPECT_TRUE(done.waitFor(kJobs));
  EXPECT_GE(r.q().counts().started, kJobs);
}

// Held to a budget of threads, blocking jobs wait their turn: none is lost,
// none runs twice, and no more than the budget run at once.
TEST(WorkQueue, ABudgetHoldsThreadsAndLosesNoJob) {
  for (const std::size_t budget : {1, 3, 16}) {
    SCOPED_TRACE(budget);
    constexpr std::size_t kJobs = 2000;
    Running r(
        {.kinds = 4, .capacity = 5, .budget = [budget] { return budget; }});
    std::vector<std::atomic<int>> ran(kJobs);
    std::atomic<std::size_t> now{0};
    std::atomic<std::size_t> most{0};
    Tally done;
    auto v = jobs(
        kJobs,
        [&](std::size_t i) {
          const std::size_t n = ++now;
          std::size_t m = most.load();
          while (n > m && !most.compare_exchange_weak(m, n)) {
          }
          std::this_thread::sleep_for(20us);  // a short blocking call
          ++ran[i];
          --now;
          done.add();
        },
        4);
    ASSERT_TRUE(r.q().push(v));
    ASSERT_TRUE(done.waitFor(kJobs)) << done.get();
    EXPECT_LE(most.load(), budget);
    EXPECT_LE(r.q().counts().threads, budget);
    EXPECT_TRUE(std::all_of(ran.begin(), ran.end(),
                            [](const std::atomic<int>& x) { return x == 1; }));
  }
}

// Jobs of all kinds are taken in the order they arrived, whichever queue
// holds them.
TEST(WorkQueue, TheJobThatArrivedFirstIsTakenFirst) {
  Running r({.kinds = 4, .capacity = 100, .budget = [] { return 1; }});
  Gate gate;
  auto first = jobs(1, [&](std::size_t) { gate.pass(); });
  ASSERT_TRUE(r.q().push(first));
  std::mutex mu;
  std::vector<std::size_t> order;
  Tally done;
  // Kinds 3, 3, 3, 0, 2, 1, 0, ...: a long run in one queue first.
  std::vector<std::unique_ptr<WorkQueue::Job>> v;
  const std::size_t kinds[] = {3, 3, 3, 0, 2, 1, 0, 1, 2, 3, 3, 0};
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    v.push_back(std::make_unique<FnJob>(kinds[i], [&, i] {
      {
        std::scoped_lock lock(mu);
        order.push_back(i);
      }
      done.add();
    }));
  }
  ASSERT_TRUE(r.q().push(v));
  gate.open();
  ASSERT_TRUE(done.waitFor(std::size(kinds)));
  std::vector<std::size_t> want(std::size(kinds));
  for (std::size_t i = 0; i < want.size(); ++i) {
    want[i] = i;
  }
  EXPECT_EQ(order, want);
}

// A full queue makes the producer wait, without dropping what it pushes.
TEST(WorkQueue, AFullQueueHoldsTheProducerBack) {
  Running r({.kinds = 1, .capacity = 2, .budget = [] { return 1; }});
  Gate gate;
  std::atomic<bool> pushed{false};
  Tally done;
  std::thread producer([&] {
    auto first = jobs(1, [&](std::size_t) { gate.pass(); });
    EXPECT_TRUE(r.q().push(first));
    auto v = jobs(50, [&](std::size_t) { done.add(); });
    EXPECT_TRUE(r.q().push(v));
    pushed = true;
  });
  // The blocked job holds the only thread; two places fill up.
  const auto until = Clock::now() + 200ms;
  while (Clock::now() < until) {
    ASSERT_FALSE(pushed.load());
    std::this_thread::yield();
  }
  EXPECT_EQ(r.q().counts().queued, 2u);
  gate.open();
  producer.join();
  EXPECT_TRUE(done.waitFor(50));
}

TEST(WorkQueue, CloseDropsQueuedJobsAndEndsTheProducersWait) {
  auto q = std::make_unique<WorkQueue>(
      WorkQueue::Options{.kinds = 1, .capacity = 3});
  std::atomic<int> ran{0};
  std::atomic<int> destroyed{0};
  struct Counted : FnJob {
    Counted(std::atomic<int>& d, std::function<void()> fn)
        : FnJob(0, std::move(fn)), d_(d) {}
    ~Counted() override { ++d_; }
    std::atomic<int>& d_;
  };
  std::thread producer([&] {
    std::vector<std::unique_ptr<WorkQueue::Job>> v;
    v.reserve(10);
    for (int i = 0; i < 10; ++i) {
      v.push_back(std::make_unique<Counted>(destroyed, [&] { ++ran; }));
    }
    EXPECT_FALSE(q->push(v));  // no monitor runs, so the queue fills
    EXPECT_TRUE(v.empty());
  });
  while (q->counts().queued < 3) {
    std::this_thread::yield();
  }
  q->close();
  producer.join();
  q.reset();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(destroyed.load(), 10);
}

TEST(WorkQueue, AThrowingJobEndsOnlyItself) {
  Running r({.kinds = 1, .capacity = 10, .budget = [] { return 1; }});
  Tally done;
  std::vector<std::unique_ptr<WorkQueue::Job>> v;
  v.push_back(
      std::make_unique<FnJob>(0, [] { throw std::runtime_error("boom"); }));
  for (int i = 0; i < 5; ++i) {
    v.push_back(std::make_unique<FnJob>(0, [&] { done.add(); }));
  }
  ASSERT_TRUE(r.q().push(v));
  EXPECT_TRUE(done.waitFor(5));
}

// Once the queue has been quiet for a while after work, the caller hears of
// it once, and not again until more work has run.
TEST(WorkQueue, QuietAfterWorkIsReportedOnce) {
  Tally quiet;
  Tally done;
  Running r({.kinds = 1,
             .capacity = 10,
             .onQuiet = [&] { quiet.add(); },
             .quietTime = 20ms});
  auto v = jobs(3, [&](std::size_t) { done.add(); });
  ASSERT_TRUE(r.q().push(v));
  ASSERT_TRUE(done.waitFor(3));
  EXPECT_TRUE(quiet.waitFor(1));
  EXPECT_FALSE(quiet.waitFor(2, 100ms));
  auto more = jobs(1, [&](std::size_t) { done.add(); });
  ASSERT_TRUE(r.q().push(more));
  EXPECT_TRUE(quiet.waitFor(2));
}

// Beats more frequent than the quiet time leave the report of the quiet as
// it was.
TEST(WorkQueue, QuietIsReportedAmidBeats) {
  Tally quiet;
  Tally done;
  Tally beats;
  Running r({.kinds = 1,
             .capacity = 10,
             .onQuiet = [&] { quiet.add(); },
             .quietTime = 50ms,
             .beatEvery = 5ms,
             .onBeat = [&] { beats.add(); }});
  auto v = jobs(3, [&](std::size_t) { done.add(); });
  ASSERT_TRUE(r.q().push(v));
  ASSERT_TRUE(done.waitFor(3));
  EXPECT_TRUE(quiet.waitFor(1));
  EXPECT_GE(beats.get(), 2U);
  EXPECT_FALSE(quiet.waitFor(2, 100ms));
}

// The monitor beats while the queue is served, idle or busy, and stops
// while a job waits a beat's interval or longer: here for the one thread
// the budget allows, held by a job that blocks. Once that job lets go, the
// waiting one runs and the beats come back.
TEST(WorkQueue, BeatsWhileServedAndNotWhileAJobWaitsTooLong) {
  constexpr auto kEvery = 50ms;
  std::mutex mu;
  std::vector<Clock::time_point> beatTimes;  // Guarded by mu.
  Tally beats;
  Running r({.kinds = 1,
             .capacity = 10,
             .budget = [] { return 1; },
             .beatEvery = kEvery,
             .onBeat =
                 [&] {
                   {
                     std::scoped_lock lock(mu);
                     beatTimes.push_back(Clock::now());
                   }
                   beats.add();
                 }});
  ASSERT_TRUE(beats.waitFor(3)) << "no beats while idle";

  Gate gate;
  Tally started;
  Tally done;
  auto blocker = jobs(1, [&](std::size_t) {
    started.add();
    gate.pass();
    done.add();
  });
  ASSERT_TRUE(r.q().push(blocker));
  ASSERT_TRUE(started.waitFor(1));
  const std::size_t busy = beats.get();
  ASSERT_TRUE(beats.waitFor(busy + 2)) << "no beats while a job runs";

  const auto queuedAt = Clock::now();
  auto waiting = jobs(1, [&](std::size_t) { done.add(); });
  ASSERT_TRUE(r.q().push(waiting));
  // The check and the record of a beat are a moment apart (longer on a
  // loaded machine): a beat recorded within an interval of the job's wait
  // reaching the interval may still be right.
  const auto stalledFrom = queuedAt + 2 * kEvery;
  std::this_thread::sleep_until(queuedAt + 8 * kEvery);
  const auto releasedAt = Clock::now();
  gate.open();
  ASSERT_TRUE(done.waitFor(2));
  const std::size_t after = beats.get();
  EXPECT_TRUE(beats.waitFor(after + 2)) << "no beats once the job ran";

  std::scoped_lock lock(mu);
  const auto stalledBeats = std::count_if(
      beatTimes.begin(), beatTimes.end(),
      [&](Clock::time_point t) { return t > stalledFrom && t < releasedAt; });
  EXPECT_EQ(stalledBeats, 0) << "beats while a job waited too long";
}

// Idle threads end after their idle time, and a job pushed afterwards
// still finds a thread.
TEST(WorkQueue, IdleThreadsEndAndNewOnesStart) {
  Running r({.kinds = 1, .capacity = 10, .idleTime = 20ms});
  Tally done;
  auto v = jobs(4, [&](std::size_t) { done.add(); });
  ASSERT_TRUE(r.q().push(v));
  ASSERT_TRUE(done.waitFor(4));
  const auto until = Clock::now() + kDeadline;
  while (r.q().counts().threads != 0 && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(r.q().counts().threads, 0u);
  auto more = jobs(1, [&](std::size_t) { done.add(); });
  ASSERT_TRUE(r.q().push(more));
  EXPECT_TRUE(done.waitFor(5));
}

// Random batches of short and blocking jobs of every kind, from one
// producer, under a random budget: every job runs exactly once. Runs for
// WORK_QUEUE_STRESS_SECONDS (default 2) seconds.
TEST(WorkQueue, StressEveryJobRunsExactlyOnce) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): before the test starts threads
  const char* env = std::getenv("WORK_QUEUE_STRESS_SECONDS");
  const auto seconds =
      std::chrono::seconds(env != nullptr ? std::atoi(env) : 2);
  std::mt19937 rng(12345);
  const auto end = Clock::now() + seconds;
  std::uint64_t rounds = 0;
  std::uint64_t total = 0;
  while (Clock::now() < end) {
    ++rounds;
    const std::size_t budget =
        std::uniform_int_distribution<std::size_t>(1, 40)(rng);
    const std::size_t capacity =
        std::uniform_int_distribution<std::size_t>(1, 8)(rng);
    Running r({.kinds = 4,
               .capacity = capacity,
               .grace = std::chrono::microseconds(
                   std::uniform_int_distribution<int>(0, 100)(rng)),
               .idleTime = std::chrono::milliseconds(
                   std::uniform_int_distribution<int>(0, 3)(rng)),
               .budget = [budget] { return budget; }});
    const std::size_t n =
        std::uniform_int_distribution<std::size_t>(1, 3000)(rng);
    std::vector<std::atomic<int>> ran(n);
    Tally done;
    std::vector<std::unique_ptr<WorkQueue::Job>> batch;
    for (std::size_t i = 0; i < n; ++i) {
      const bool blocks = rng() % 8 == 0;
      batch.push_back(std::make_unique<FnJob>(rng() % 4, [&, i, blocks] {
        if (blocks) {
          std::this_thread::sleep_for(50us);
        }
        ++ran[i];
        done.add();
      }));
      if (rng() % 16 == 0 || i + 1 == n) {
        ASSERT_TRUE(r.q().push(batch));
        if (rng() % 4 == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
        }
      }
    }
    ASSERT_TRUE(done.waitFor(n))
        << "round " << rounds << ": " << done.get() << " of " << n;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(ran[i].load(), 1) << "round " << rounds << ", job " << i;
    }
    total += n;
  }
  std::cout << rounds << " rounds, " << total << " jobs\n";
}

}  // namespace
