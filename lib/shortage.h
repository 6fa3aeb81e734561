#pragma once

// What the program does when the machine runs short. A shortage of this
// machine (no descriptor, no process or thread, no memory) passes on its own
// as other work ends, unlike a fault of whatever was being started or asked,
// so it is waited out rather than reported: in short pauses that double,
// for as long as the caller's own deadline allows. Every layer that meets
// one (child processes, HTTP transfers, threads) asks isLocalShortage and
// waits with a ShortageWait, so the policy is decided here alone.

#include <chrono>
#include <cstddef>

namespace lib {

// Whether the error number errnum says this machine ran short: EMFILE and
// ENFILE (descriptors), EAGAIN (processes or threads), ENOMEM and ENOBUFS
// (memory).
bool isLocalShortage(int errnum);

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

}  // namespace lib
