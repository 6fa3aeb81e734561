#pragma once

// The event loop every wait of the program goes through: one asio
// io_context, run by one thread, on which work is written as C++20
// coroutines (Async<T>) that co_await descriptors, child processes and
// clocks. Nothing here blocks the loop's thread; a coroutine that waits
// holds only its frame.
//
// Errors travel as values here too: an Async function returns a Result, and
// nothing it awaits throws (waits take an error code).

#include <chrono>
#include <list>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace lib {

template <class T = void>
using Async = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// The executor of the calling coroutine.
inline Async<Executor> currentExecutor() {
  co_return co_await asio::this_coro::executor;
}

// Waits d on the caller's loop.
inline Async<void> sleepFor(Clock::duration d) {
  const Executor ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  asio::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Waits until t on the caller's loop.
inline Async<void> sleepUntil(Clock::time_point t) {
  const Executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, t);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Something coroutines of one loop wait for: wait() returns true once
// notifyOne() (the longest waiter first) or notifyAll() has been called for
// it, false at its deadline. Not thread-safe: one loop's coroutines only.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  Async<bool> wait(Clock::time_point deadline = Clock::time_point::max());
  void notifyOne();
  void notifyAll();
  bool waiting() const { return !waiters_.empty(); }

 private:
  struct Waiter {
    asio::steady_timer* timer;
    bool notified = false;
  };
  std::list<Waiter*> waiters_;
};

// Runs a on a loop of its own until it is done and returns its result; for
// start-up code and tests that have no loop yet.
namespace detail {
template <class T>
Async<void> storeIn(Async<T> a, std::optional<T>& out) {
  T value = co_await std::move(a);
  out.emplace(std::move(value));
}
}  // namespace detail

template <class T>
T runSync(Async<T> a) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(ctx, detail::storeIn(std::move(a), out), asio::detached);
  ctx.run();
  return std::move(*out);
}

inline void runSync(Async<void> a) {
  asio::io_context ctx;
  asio::co_spawn(ctx, std::move(a), asio::detached);
  ctx.run();
}

// Starts a on ex, running by itself; an exception that escapes it is
// logged, and ends it alone.
void spawnDetached(const Executor& ex, Async<void> a);

}  // namespace lib
