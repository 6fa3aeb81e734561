#pragma once

// What the program does when the machine runs short. A shortage of this
// machine (no descriptor, no process or thread, no memory) passes on its own
// as other work ends, unlike a fault of whatever was being started or asked,
// so it is waited out rather than reported. The wait is answered where the
// room ran out: a start that was refused waits in the loop's RoomWait until
// something of ours ends (a child reaped, a transfer done) or a short
// doubling pause passes, and tries again; nothing predicts the room ahead.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "lib/loop.h"

namespace lib {

// Whether the error number errnum says this machine ran short: EMFILE and
// ENFILE (descriptors), EAGAIN (processes or threads), ENOMEM and ENOBUFS
// (memory).
bool isLocalShortage(int errnum);

// Whether a program's own words for why it failed (the first line of its
// error output) name a shortage of this machine: the C library's text for
// EAGAIN, ENOMEM, EMFILE or ENFILE ("Resource temporarily unavailable",
// ...), or "errno=N" with one of their numbers, as Go's runtime says it
// when it cannot start a thread.
bool namesLocalShortage(std::string_view said);

// EMFILE when this process has fewer than want descriptors free below its
// limit, else 0: for a failure that a want of descriptors can cause without
// saying so (a library that could not open a file it needed).
int descriptorShortage(std::size_t want);

// One wait for a shortage to pass: each pause() sleeps 1 ms, then 2, 4, ...
// up to 100 ms, never past the deadline.
class ShortageWait {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ShortageWait(Clock::time_point deadline = Clock::time_point::max())
      : deadline_(deadline) {}

  // Sleeps the next pause; false, without sleeping, once the deadline has
  // passed.
  bool pause();

  // The next pause, for a caller that waits in its own way; the one after
  // it is twice as long.
  std::chrono::milliseconds advance();
  // Back to the first pause, once the shortage has passed.
  void reset() { next_ = kFirst; }

  static constexpr std::chrono::milliseconds kFirst{1};
  static constexpr std::chrono::milliseconds kLongest{100};

 private:
  Clock::time_point deadline_;
  std::chrono::milliseconds next_ = kFirst;
};

// Where the coroutines of one loop wait for room. Waiters are woken one at
// a time, the longest first: when something of ours ends (ended()), when
// one that was woken got its room (gotRoom(): there may be more), and by a
// pause that doubles from 1 ms to 100 ms while anyone waits and nothing
// ends (the room may have been held by others). A woken waiter that is
// refused again waits again. Not thread-safe: one loop only.
class RoomWait {
 public:
  RoomWait() = default;
  RoomWait(const RoomWait&) = delete;
  RoomWait& operator=(const RoomWait&) = delete;

  // Waits for a turn to try again; false when the deadline came first.
  Async<bool> wait(Clock::time_point deadline = Clock::time_point::max());
  // Something of ours ended and gave its room back.
  void ended();
  // A waiter that was woken got the room it wanted.
  void gotRoom();
  // How many wait now. While any does, no new work is taken on.
  std::size_t waiting() const { return waiting_; }
  // Something that holds room it could give back (idle connections): asked
  // to, without waiting, whenever a wait begins and while waits go on.
  void addReleaser(std::function<void()> release) {
    releasers_.push_back(std::move(release));
  }

 private:
  void release() {
    for (const auto& r : releasers_) {
      r();
    }
  }
  std::vector<std::function<void()>> releasers_;
  Async<void> pace();

  Signal turn_;
  std::size_t waiting_ = 0;
  bool pacing_ = false;
  std::chrono::milliseconds pause_ = ShortageWait::kFirst;
};

// The RoomWait of the loop that ex belongs to, made on first use.
RoomWait& roomWait(const Executor& ex);

}  // namespace lib
