#include "lib/shortage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/loop.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace {

using namespace std::chrono_literals;
using lib::Clock;

// Generous for a loaded machine or a sanitizer build.
constexpr auto kSlack = 2s;

TEST(IsLocalShortage, TellsAShortOfThisMachineFromOtherFailures) {
  const struct {
    int errnum;
    bool shortage;
  } cases[] = {
      {EMFILE, true},  {ENFILE, true},  {EAGAIN, true},
      {ENOMEM, true},  {ENOBUFS, true}, {0, false},
      {ENOENT, false}, {EACCES, false}, {EINVAL, false},
      {EPIPE, false},  {EINTR, false},  {ETIMEDOUT, false},
      {ECHILD, false}, {E2BIG, false},  {ENOEXEC, false},
      {ENOSPC, false}, {EPERM, false},  {ECONNREFUSED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(lib::isLocalShortage(c.errnum), c.shortage);
  }
  EXPECT_TRUE(lib::isLocalShortage(EWOULDBLOCK));
}

// A program's own words for why it failed name a shortage of this machine
// when they hold the C library's text for one, or Go's "errno=N".
TEST(NamesLocalShortage, ReadsAProgramsWordsForAShortage) {
  const struct {
    const char* said;
    bool shortage;
  } cases[] = {
      {"", false},
      {"fork: Resource temporarily unavailable", true},
      {"pthread_create: Resource temporarily unavailable", true},
      {"malloc: Cannot allocate memory", true},
      {"open: Too many open files", true},
      {"pipe: Too many open files in system", true},
      {"runtime: failed to create new OS thread (have 2 already; errno=11)",
       true},
      {"runtime: cannot allocate memory (errno=12)", true},
      {"accept: errno=24", true},
      {"errno=23", true},
      {"open: No such file or directory", false},
      {"open: Permission denied", false},
      {"write: No space left on device", false},
      {"errno=2", false},
      {"errno=1", false},
      {"ERROR: login required", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(lib::namesLocalShortage(c.said), c.shortage);
  }
}

// A number that only begins like one of the shortages' is another error:
// ETIMEDOUT is 110, ENOTSOCK 88 is not EMFILE 24 and so on.
TEST(NamesLocalShortage, ReadsWholeErrorNumbersOnly) {
  const struct {
    const char* said;
    bool shortage;
  } cases[] = {
      {"dial tcp: connect: errno=110", false},  // ETIMEDOUT, not EAGAIN (11)
      {"errno=121", false},                     // EREMOTEIO, not ENOMEM (12)
      {"errno=240", false},
      {"errno=11)", true},
      {"errno=11", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(lib::namesLocalShortage(c.said), c.shortage);
  }
}

// The descriptors this process has open now.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n - 1;  // the directory's own
}

TEST(DescriptorShortage, SaysEmfileWhenFewerThanWantedAreFree) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const std::size_t open = openDescriptors();
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(open + 3);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::array<int, 5> got = {
      lib::descriptorShortage(0), lib::descriptorShortage(1),
      lib::descriptorShortage(3), lib::descriptorShortage(4),
      lib::descriptorShortage(100)};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(got, (std::array<int, 5>{0, 0, 0, EMFILE, EMFILE}));
}

TEST(ShortageWait, PausesDoubleFromOneMillisecondToAHundred) {
  lib::ShortageWait w;
  std::vector<long> got;
  got.reserve(10);
  for (int i = 0; i < 10; ++i) {
    got.push_back(w.advance().count());
  }
  EXPECT_EQ(got, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 100, 100, 100}));
  w.reset();
  EXPECT_EQ(w.advance().count(), 1);
  EXPECT_EQ(w.advance().count(), 2);
}

// pause() sleeps the next pause, never past the deadline, and says false
// without sleeping once the deadline has passed.
TEST(ShortageWait, PauseSleepsUntilTheDeadlineAndNoLonger) {
  {
    SCOPED_TRACE("no deadline");
    lib::ShortageWait w;
    const auto start = Clock::now();
    EXPECT_TRUE(w.pause());
    EXPECT_GE(Clock::now() - start, 1ms);
    EXPECT_EQ(w.advance().count(), 2);
  }
  {
    SCOPED_TRACE("a deadline 40 ms away");
    const auto start = Clock::now();
    lib::ShortageWait w(start + 40ms);
    int pauses = 0;
    while (w.pause()) {
      ++pauses;
      ASSERT_LE(pauses, 6) << "1+2+4+8+16 ms, then what is left of 40";
    }
    const auto took = Clock::now() - start;
    EXPECT_GE(pauses, 1);
    EXPECT_GE(took, 40ms);
    EXPECT_LT(took, 40ms + kSlack);
    const auto after = Clock::now();
    EXPECT_FALSE(w.pause());
    EXPECT_LT(Clock::now() - after, kSlack);
  }
  {
    SCOPED_TRACE("a deadline already passed");
    lib::ShortageWait w(Clock::now() - 1ms);
    EXPECT_FALSE(w.pause());
  }
}

TEST(RoomWait, EachLoopHasOneOfItsOwn) {
  asio::io_context a;
  asio::io_context b;
  lib::RoomWait& first = lib::roomWait(a.get_executor());
  EXPECT_EQ(&first, &lib::roomWait(a.get_executor()));
  EXPECT_NE(&first, &lib::roomWait(b.get_executor()));
  EXPECT_EQ(first.waiting(), 0u);
}

// When each wait ended after the first began, and whether it was woken.
struct Wakes {
  std::vector<Clock::duration> at;
  std::vector<bool> woken;
};

// Waits n times in a row, as a start that is refused again and again does.
lib::Async<void> waitAgain(lib::RoomWait& room, int n, Wakes& out,
                           Clock::time_point start) {
  for (int i = 0; i < n; ++i) {
    const bool woken = co_await room.wait();
    out.at.push_back(Clock::now() - start);
    out.woken.push_back(woken);
  }
}

lib::Async<void> waitAgainFromNow(lib::RoomWait& room, int n, Wakes& out) {
  co_await waitAgain(room, n, out, Clock::now());
}

// With nothing ending, a waiter is still woken, at pauses that double from
// 1 ms to 100 ms: at 1, 3, 7, 15, 31, 63 and 127 ms, then every 100 ms.
// Timers never fire early, so each wake comes no sooner than that; the
// bounds above are generous, but tell a doubling that stops at 100 ms from
// one that goes on (the tenth wake would come at 1023 ms) or from one that
// never started small.
TEST(RoomWait, WithNothingEndingWaitersAreWokenAtDoublingPauses) {
  lib::RoomWait room;
  // Asked to give back what it holds when the waits begin, and again while
  // they go on at the longest pause.
  const auto start = Clock::now();
  std::vector<Clock::duration> released;
  room.addReleaser([&] { released.push_back(Clock::now() - start); });
  Wakes got;
  lib::runSync(waitAgain(room, 10, got, start));
  ASSERT_FALSE(released.empty());
  EXPECT_LT(released.front(), 50ms);
  EXPECT_GE(released.back(), 127ms);
  const long nominal[] = {1, 3, 7, 15, 31, 63, 127, 227, 327, 427};
  ASSERT_EQ(got.at.size(), std::size(nominal));
  for (std::size_t i = 0; i < got.at.size(); ++i) {
    SCOPED_TRACE("wake " + std::to_string(i + 1));
    EXPECT_TRUE(got.woken[i]);
    EXPECT_GE(got.at[i], std::chrono::milliseconds(nominal[i]));
  }
  EXPECT_LT(got.at[0], 50ms);
  EXPECT_LT(got.at[6], 127ms + 150ms);
  EXPECT_LT(got.at[9], 427ms + 300ms);
  EXPECT_EQ(room.waiting(), 0u);
}

// The waiters of one case, woken in turn.
struct Line {
  int started = 0;
  std::string woken;  // their names, in the order they were woken
  lib::Signal progress;
};

lib::Async<void> waitOnce(
    lib::RoomWait& room, Line& line, char name,
    Clock::time_point deadline = Clock::time_point::max()) {
  ++line.started;
  const bool woken = co_await room.wait(deadline);
  line.woken += woken ? name : static_cast<char>(name - 'a' + 'A');
  line.progress.notifyAll();
}

lib::Async<void> untilWoken(Line& line, std::size_t n) {
  const auto deadline = Clock::now() + kSlack;
  while (line.woken.size() < n && Clock::now() < deadline) {
    (void)co_await line.progress.wait(deadline);
  }
}

lib::Async<void> yield() {
  auto ex = co_await lib::currentExecutor();
  co_await asio::post(ex, asio::use_awaitable);
}

// Lets the pause grow to its longest: seven wakes, 127 ms. The next wake of
// the pause is 100 ms away when this returns, time enough for a case to
// look at what the other wakes do.
lib::Async<void> growThePause(lib::RoomWait& room) {
  Wakes ramp;
  co_await waitAgainFromNow(room, 7, ramp);
}

struct Turns {
  std::vector<std::string> woken;  // at each check
  std::vector<std::size_t> waiting;
  Wakes after;  // a waiter's wakes once gotRoom() came
};

lib::Async<void> wakeInTurn(lib::RoomWait& room, Turns& out) {
  const lib::Executor ex = co_await lib::currentExecutor();
  co_await growThePause(room);
  Line line;
  const auto check = [&] {
    out.woken.push_back(line.woken);
    out.waiting.push_back(room.waiting());
  };
  for (const char name : {'a', 'b', 'c'}) {
    lib::spawnDetached(ex, waitOnce(room, line, name));
  }
  while (line.started < 3) {
    co_await yield();
  }
  check();
  room.ended();
  co_await untilWoken(line, 1);
  co_await yield();
  check();
  room.ended();
  co_await untilWoken(line, 2);
  co_await yield();
  check();
  room.gotRoom();
  co_await untilWoken(line, 3);
  co_await yield();
  check();
  room.ended();  // with nobody waiting: nothing to do
  check();
  // The pause starts small again.
  co_await waitAgainFromNow(room, 4, out.after);
}

// ended() wakes one waiter, the longest first; gotRoom() wakes the next, and
// since room was found, the pause starts again from its shortest; waiting()
// counts those still waiting.
TEST(RoomWait, EndedAndGotRoomWakeOneWaiterTheLongestFirst) {
  lib::RoomWait room;
  Turns got;
  lib::runSync(wakeInTurn(room, got));
  EXPECT_EQ(got.woken, (std::vector<std::string>{"", "a", "ab", "abc", "abc"}));
  EXPECT_EQ(got.waiting, (std::vector<std::size_t>{3, 2, 1, 0, 0}));
  ASSERT_EQ(got.after.at.size(), 4u);
  // The first wake ends the pause that was under way (at most 100 ms); the
  // next three come at 2, 4 and 8 ms, not at 100 ms each.
  EXPECT_LT(got.after.at[0], 100ms + kSlack);
  EXPECT_LT(got.after.at[3] - got.after.at[0], 150ms);
  EXPECT_EQ(room.waiting(), 0u);
}

struct Deadlined {
  std::string woken;
  Clock::duration took{};
  std::size_t waitingBefore = 0;
  std::size_t waitingAfter = 1;
};

lib::Async<void> waitPastDeadline(lib::RoomWait& room, Deadlined& out) {
  const lib::Executor ex = co_await lib::currentExecutor();
  co_await growThePause(room);
  Line line;
  const auto start = Clock::now();
  lib::spawnDetached(ex, waitOnce(room, line, 'a', start + 20ms));
  co_await yield();
  out.waitingBefore = room.waiting();
  co_await untilWoken(line, 1);
  out.took = Clock::now() - start;
  out.woken = line.woken;
  out.waitingAfter = room.waiting();
}

// A wait whose deadline comes before any wake returns false there.
TEST(RoomWait, AWaitEndsAtItsDeadline) {
  lib::RoomWait room;
  Deadlined got;
  lib::runSync(waitPastDeadline(room, got));
  EXPECT_EQ(got.woken, "A") << "not woken: the deadline came first";
  EXPECT_GE(got.took, 20ms);
  EXPECT_LT(got.took, kSlack);
  EXPECT_EQ(got.waitingBefore, 1u);
  EXPECT_EQ(got.waitingAfter, 0u);
}

}  // namespace
