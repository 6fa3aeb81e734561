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
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace lib {

template <class T = void>
using Async = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// The loop's own executor, for ex of a loop: smaller than the type-erased
// one, for what is kept while it waits.
using LoopExecutor = asio::io_context::executor_type;
inline LoopExecutor loopExecutor(const Executor& ex) {
  return static_cast<asio::io_context&>(
             asio::query(ex, asio::execution::context))
      .get_executor();
}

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

// At most a fixed number of holders at once; the rest wait in line, the
// first come first. A waiter keeps only its place in the line: no timer and
// no frame of its own. Not thread-safe: one loop's coroutines only.
class Turns {
 public:
  explicit Turns(std::size_t n) : free_(n) {}
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Takes a turn if one is free.
  bool tryTake() {
    if (free_ == 0) {
      return false;
    }
    --free_;
    return true;
  }
  // Waits for a turn, which give() hands over. Call it only after tryTake()
  // failed: a free turn is not looked for here.
  Async<void> take() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          line_.push_back(std::make_unique<WaiterOf<decltype(handler)>>(
              std::move(handler)));
        },
        asio::use_awaitable);
  }
  // Gives a turn back: to the longest waiter, resumed on its own loop's
  // next turn, or to the free ones.
  void give();
  std::size_t waiting() const { return line_.size(); }
  // Drops the waiters without resuming them: for a loop that is shutting
  // down.
  void clear() { line_.clear(); }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;
  };
  template <class Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler&& h) : handler(std::move(h)) {}
    void wake() override {
      const auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    Handler handler;
  };
  std::size_t free_;
  std::deque<std::unique_ptr<Waiter>> line_;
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
