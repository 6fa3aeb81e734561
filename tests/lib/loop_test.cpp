#include "lib/loop.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/stderr_capture.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace {

using namespace std::chrono_literals;
using lib::Clock;

// Generous for a loaded machine or a sanitizer build: a wait that should
// end at once ends well within it.
constexpr auto kSoon = 5s;

// Lets everything already posted to the loop run first.
lib::Async<void> yield() {
  auto ex = co_await lib::currentExecutor();
  co_await asio::post(ex, asio::use_awaitable);
}

// The waiters of one case, and the order in which their waits ended.
struct Waiters {
  lib::Signal signal;
  int started = 0;
  struct Woken {
    char name;
    bool notified;
  };
  std::vector<Woken> woken;
  lib::Signal progress;  // a wait ended
};

lib::Async<void> waiter(Waiters& w, char name,
                        Clock::time_point deadline = Clock::time_point::max()) {
  ++w.started;
  const bool notified = co_await w.signal.wait(deadline);
  w.woken.push_back({name, notified});
  w.progress.notifyAll();
}

// Waits until n waits of w have ended, or kSoon passed.
lib::Async<void> untilWoken(Waiters& w, std::size_t n) {
  const auto deadline = Clock::now() + kSoon;
  while (w.woken.size() < n && Clock::now() < deadline) {
    (void)co_await w.progress.wait(deadline);
  }
}

std::string names(const Waiters& w) {
  std::string s;
  for (const Waiters::Woken& x : w.woken) {
    s += x.name;
    s += x.notified ? '+' : '-';
  }
  return s;
}

// What one case saw at each of its checks.
struct Seen {
  std::vector<std::string> woken;  // names() at each check
  std::vector<bool> waiting;       // signal.waiting() at each check
};

void check(const Waiters& w, Seen& seen) {
  seen.woken.push_back(names(w));
  seen.waiting.push_back(w.signal.waiting());
}

lib::Async<void> notifyInTurn(Waiters& w, Seen& seen) {
  const lib::Executor ex = co_await lib::currentExecutor();
  for (const char name : {'a', 'b', 'c', 'd'}) {
    lib::spawnDetached(ex, waiter(w, name));
  }
  while (w.started < 4) {
    co_await yield();
  }
  check(w, seen);
  w.signal.notifyOne();
  co_await untilWoken(w, 1);
  // Had it woken more than one, the others would have run by now.
  co_await yield();
  check(w, seen);
  w.signal.notifyOne();
  co_await untilWoken(w, 2);
  co_await yield();
  check(w, seen);
  w.signal.notifyAll();
  co_await untilWoken(w, 4);
  check(w, seen);
}

// notifyOne wakes the waiter that has waited longest, and only it;
// notifyAll wakes everyone still waiting, in the order they came.
TEST(Signal, NotifyOneWakesTheLongestWaiterAndNotifyAllTheRest) {
  Waiters w;
  Seen seen;
  lib::runSync(notifyInTurn(w, seen));
  EXPECT_EQ(seen.woken,
            (std::vector<std::string>{"", "a+", "a+b+", "a+b+c+d+"}));
  EXPECT_EQ(seen.waiting, (std::vector<bool>{true, true, true, false}));
}

struct Timed {
  bool notified = true;
  Clock::duration took{};
};

lib::Async<void> waitFor(lib::Signal& s, Clock::duration limit, Timed& out) {
  const auto start = Clock::now();
  out.notified = co_await s.wait(start + limit);
  out.took = Clock::now() - start;
}

lib::Async<void> notifyAfter(lib::Signal& s, Clock::duration d) {
  co_await lib::sleepFor(d);
  s.notifyOne();
}

lib::Async<void> deadlineOrNotify(Clock::duration limit,
                                  std::optional<Clock::duration> notifyAt,
                                  bool notifyFirst, Timed& out) {
  const lib::Executor ex = co_await lib::currentExecutor();
  lib::Signal s;
  if (notifyFirst) {
    // Nobody waits yet: a notice is not kept for a later wait.
    s.notifyOne();
    s.notifyAll();
  }
  if (notifyAt) {
    lib::spawnDetached(ex, notifyAfter(s, *notifyAt));
  }
  co_await waitFor(s, limit, out);
  EXPECT_FALSE(s.waiting());
}

// A wait with a deadline returns false at it, not before, unless it is
// notified first: then it returns true at once.
TEST(Signal, AWaitEndsAtItsDeadlineOrWhenNotifiedFirst) {
  const struct {
    const char* name;
    Clock::duration limit;
    std::optional<Clock::duration> notifyAt;
    bool notifyFirst;
    bool notified;
  } cases[] = {
      {"nobody notifies", 50ms, std::nullopt, false, false},
      {"notified before the deadline", 30s, 20ms, false, true},
      {"notified before anyone waited", 50ms, std::nullopt, true, false},
      {"a deadline already passed", -1ms, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timed got;
    lib::runSync(deadlineOrNotify(c.limit, c.notifyAt, c.notifyFirst, got));
    EXPECT_EQ(got.notified, c.notified);
    const Clock::duration due = c.notified ? *c.notifyAt : c.limit;
    EXPECT_GE(got.took, due);
    EXPECT_LT(got.took, due + kSoon);
  }
}

lib::Async<void> pastDeadlineLeavesTheLine(Waiters& w) {
  const lib::Executor ex = co_await lib::currentExecutor();
  lib::spawnDetached(ex, waiter(w, 'a', Clock::now() + 20ms));
  lib::spawnDetached(ex, waiter(w, 'b'));
  co_await untilWoken(w, 1);
  w.signal.notifyOne();
  co_await untilWoken(w, 2);
}

// A waiter whose deadline passed leaves the line: the next notice goes to
// the one behind it.
TEST(Signal, AWaiterPastItsDeadlineLeavesTheLine) {
  Waiters w;
  lib::runSync(pastDeadlineLeavesTheLine(w));
  EXPECT_EQ(names(w), "a-b+");
  EXPECT_FALSE(w.signal.waiting());
}

lib::Async<int> answerLater(int v) {
  co_await lib::sleepFor(10ms);
  co_return v;
}

lib::Async<void> setLater(bool& done) {
  co_await lib::sleepFor(10ms);
  done = true;
}

// runSync runs an awaitable on a loop of its own to its end.
// Turns: holders take a turn, do a step, and give it back; who holds one
// at each step is recorded.
struct TurnLog {
  explicit TurnLog(std::size_t n) : turns(n) {}
  lib::Turns turns;
  std::size_t holding = 0;
  std::size_t mostHolding = 0;
  std::string order;  // who got a turn, in order
};

lib::Async<void> holder(TurnLog& log, char name) {
  if (!log.turns.tryTake()) {
    auto turn = log.turns.take();
    co_await std::move(turn);
  }
  log.order.push_back(name);
  log.mostHolding = std::max(log.mostHolding, ++log.holding);
  co_await yield();
  co_await yield();
  --log.holding;
  log.turns.give();
}

// At most n hold a turn at once; the rest get theirs in the order they
// came, each as one is given back, and the turns are all free at the end.
TEST(Turns, AtMostNHoldOneAndTheRestGetTheirsInOrder) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    TurnLog log(n);
    asio::io_context ctx;
    for (const char name : std::string("abcdefg")) {
      asio::co_spawn(ctx, holder(log, name), asio::detached);
    }
    ctx.run();
    EXPECT_EQ(log.order, "abcdefg") << n;
    EXPECT_EQ(log.mostHolding, n) << n;
    EXPECT_EQ(log.turns.waiting(), 0U) << n;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(log.turns.tryTake()) << n;
    }
    EXPECT_FALSE(log.turns.tryTake()) << n;
  }
}

// A loop that ends with waiters in line drops them without resuming them.
TEST(Turns, ClearDropsTheWaitersUnresumed) {
  TurnLog log(1);
  ASSERT_TRUE(log.turns.tryTake());
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, holder(log, 'a'), asio::detached);
    // Runs what is ready: the waiter, which keeps the loop from ending.
    ctx.poll();
    EXPECT_EQ(log.turns.waiting(), 1U);
    log.turns.clear();
  }
  EXPECT_EQ(log.order, "");
  EXPECT_EQ(log.turns.waiting(), 0U);
}

TEST(Loop, RunSyncRunsAnAwaitableToItsEnd) {
  EXPECT_EQ(lib::runSync(answerLater(42)), 42);
  bool done = false;
  lib::runSync(setLater(done));
  EXPECT_TRUE(done);
}

struct Slept {
  Clock::duration forTook{};
  Clock::duration untilTook{};
  Clock::duration pastTook{};
  bool sameExecutor = false;
};

lib::Async<void> sleepAndLook(asio::io_context& ctx, Slept& out) {
  const lib::Executor ex = co_await lib::currentExecutor();
  out.sameExecutor = ex == ctx.get_executor();
  auto start = Clock::now();
  co_await lib::sleepFor(30ms);
  out.forTook = Clock::now() - start;
  start = Clock::now();
  co_await lib::sleepUntil(start + 30ms);
  out.untilTook = Clock::now() - start;
  start = Clock::now();
  co_await lib::sleepUntil(start - 1s);
  out.pastTook = Clock::now() - start;
}

TEST(Loop, SleepsWaitOnTheLoopsClockAndTheExecutorIsTheLoops) {
  asio::io_context ctx;
  Slept got;
  lib::spawnDetached(ctx.get_executor(), sleepAndLook(ctx, got));
  ctx.run();
  EXPECT_TRUE(got.sameExecutor);
  EXPECT_GE(got.forTook, 30ms);
  EXPECT_LT(got.forTook, 30ms + kSoon);
  EXPECT_GE(got.untilTook, 30ms);
  EXPECT_LT(got.untilTook, 30ms + kSoon);
  EXPECT_LT(got.pastTook, kSoon);
}

lib::Async<void> throwStd() {
  co_await lib::sleepFor(1ms);
  throw std::runtime_error("boom");
}

lib::Async<void> throwOther() {
  co_await lib::sleepFor(1ms);
  throw 7;
}

lib::Async<void> goOn(int& steps) {
  for (int i = 0; i < 5; ++i) {
    co_await lib::sleepFor(2ms);
    ++steps;
  }
}

// An exception that escapes a detached coroutine is logged and ends that
// coroutine alone: the loop and the others go on.
TEST(Loop, AnEscapingExceptionIsLoggedAndEndsOnlyItsCoroutine) {
  testsupport::StderrCapture err;
  asio::io_context ctx;
  int steps = 0;
  lib::spawnDetached(ctx.get_executor(), throwStd());
  lib::spawnDetached(ctx.get_executor(), goOn(steps));
  lib::spawnDetached(ctx.get_executor(), throwOther());
  ctx.run();
  const std::vector<std::string> log = testsupport::logEntries(err.stop());
  EXPECT_EQ(steps, 5);
  EXPECT_EQ(log, (std::vector<std::string>{"unexpected exception: boom",
                                           "unexpected exception"}));
}

}  // namespace
