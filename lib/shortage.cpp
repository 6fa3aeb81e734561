/*
 * Tells a shortage of this machine from other failures, and paces the retries that follow.
 * ShortageWait blocks the calling thread between tries, while RoomWait suspends coroutines and has
 * one pace() coroutine wake them in turn. A waiter that finds no pace() running starts it, and it
 * ends once it sees no waiters left. They share the count and the flag without a lock because one
 * loop runs them all.
 */
#include "lib/shortage.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "lib/fd.h"
#include "lib/procfs.h"
#include "lib/result.h"

#include <asio/execution_context.hpp>

namespace lib {

bool isLocalShortage(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == EAGAIN ||
         errnum == ENOMEM || errnum == ENOBUFS;
}

bool namesLocalShortage(std::string_view said) {
  if (said.empty()) {
    return false;
  }
  // "errno=N" counts only with the whole number: errno=110 is ETIMEDOUT.
  const auto namesNumber = [said](int e) {
    const std::string key = "errno=" + std::to_string(e);
    // A rejected match does not end the search: in "errno=110 errno=11" the key "errno=11" fails
    // at the first place, where a 0 follows, and matches at the second.
    for (std::size_t at = said.find(key); at != std::string_view::npos;
         at = said.find(key, at + 1)) {
      const std::size_t end = at + key.size();
      if (end == said.size() || said[end] < '0' || said[end] > '9') {
        return true;
      }
    }
    return false;
  };
  for (const int e : {EAGAIN, ENOMEM, EMFILE, ENFILE}) {
    if (said.find(errnoText(e)) != std::string_view::npos || namesNumber(e)) {
      return true;
    }
  }
  return false;
}

int descriptorShortage(std::size_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return 0;
  }
  const Result<std::size_t> open = openDescriptors();
  if (!open) {
    // Counting can itself fail for want of a descriptor, which answers the question; other
    // failures prove nothing and give 0.
    const int err = open.error().errnum;
    return err == EMFILE || err == ENFILE ? err : 0;
  }
  return *open + want > rl.rlim_cur ? EMFILE : 0;
}

bool ShortageWait::pause() {
  const auto now = Clock::now();
  if (now >= deadline_) {
    return false;
  }
  std::this_thread::sleep_for(
      std::min<Clock::duration>(advance(), deadline_ - now));
  return true;
}

std::chrono::milliseconds ShortageWait::advance() {
  const std::chrono::milliseconds now = next_;
  next_ = std::min(next_ * 2, kLongest);
  return now;
}

namespace {

// Keeps one RoomWait for each loop, for as long as the loop exists.
class RoomService final : public asio::execution_context::service {
 public:
  using key_type = RoomService;
  static inline asio::execution_context::id id;
  explicit RoomService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx) {}
  RoomWait room;

 private:
  void shutdown() override {}
};

}  // namespace

RoomWait& roomWait(const Executor& ex) {
  return asio::use_service<RoomService>(
             asio::query(ex, asio::execution::context))
      .room;
}

Async<bool> RoomWait::wait(Clock::time_point deadline) {
  if (waiting_++ == 0) {
    release();
  }
  // pace() may still be asleep from an earlier waiter; the flag keeps a second one from starting.
  if (!pacing_) {
    pacing_ = true;
    const Executor ex = co_await asio::this_coro::executor;
    spawnDetached(ex, pace());
  }
  const bool woken = co_await turn_.wait(deadline);
  --waiting_;
  co_return woken;
}

void RoomWait::ended() {
  if (turn_.waiting()) {
    turn_.notifyOne();
  }
}

void RoomWait::gotRoom() {
  pause_ = ShortageWait::kFirst;
  // Success passes the turn on, so waiters follow one another while room lasts, without sitting
  // out a pause.
  ended();
}

// While anyone waits: wakes the longest waiter after each pause, which
// doubles while the waits go on.
Async<void> RoomWait::pace() {
  while (waiting_ > 0) {
    co_await sleepFor(pause_);
    pause_ = std::min(pause_ * 2, ShortageWait::kLongest);
    // Starting from 1 ms, this first holds after the 64 ms sleep, 127 ms in all, then on each
    // round until gotRoom() resets the pause.
    if (pause_ == ShortageWait::kLongest) {
      release();
    }
    turn_.notifyOne();
  }
  pacing_ = false;
}

}  // namespace lib
