/*
 * Wakes coroutines that wait on a loop: a notification cancels the waiter's timer, a returned turn
 * goes straight to the first in line, and detached work has its escaped exceptions logged.
 */
#include "lib/loop.h"

#include <exception>
#include <string>

#include "lib/log.h"

namespace lib {

Async<bool> Signal::wait(Clock::time_point deadline) {
  const Executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  Waiter w{&timer};
  waiters_.push_back(&w);
  const auto at = std::prev(waiters_.end());
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A notifier has already unlinked w, so at is still valid only when the deadline ended the wait.
  if (!w.notified) {
    waiters_.erase(at);
  }
  co_return w.notified;
}

void Signal::notifyOne() {
  if (waiters_.empty()) {
    return;
  }
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->notified = true;
  w->timer->cancel();
}

void Signal::notifyAll() {
  // Cancelling a timer only queues the resumption, so no waiter can rejoin the list during this
  // loop.
  while (!waiters_.empty()) {
    notifyOne();
  }
}

void Turns::give() {
  if (line_.empty()) {
    ++free_;
    return;
  }
  // free_ stays at 0 here, so a newcomer's tryTake() cannot overtake the waiter.
  const std::unique_ptr<Waiter> next = std::move(line_.front());
  line_.pop_front();
  next->wake();
}

void spawnDetached(const Executor& ex, Async<void> a) {
  asio::co_spawn(ex, std::move(a), [](const std::exception_ptr& e) {
    if (!e) {
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log(std::string("unexpected exception: ") + x.what());
    } catch (...) {
      log("unexpected exception");
    }
  });
}

}  // namespace lib
