#pragma once

// Bounded first-in first-out queues, and a Notifier through which one
// consumer waits on several queues at once.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lib/threads.h"

namespace lib {

// Counts the items pushed into the queues that share it, so that a consumer
// of several queues can sleep until any of them receives one. The consumer
// reads epoch(), looks at its queues, and when all are empty calls
// wait(epoch) with the value it read; a push that came in between makes the
// wait return at once, so no wake-up is lost. epoch() takes no lock, so a
// consumer may also poll it for a moment before it sleeps. notify() makes a
// system call only when a consumer sleeps. Thread-safe.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  std::uint64_t epoch() const { return epoch_.load(); }

  // Waits until a notification later than seen, or close(). Returns false
  // once closed.
  bool wait(std::uint64_t seen) {
    std::unique_lock lock(mu_);
    // Registered before the epoch is checked again, and notify() bumps the
    // epoch before it looks for sleepers (both sequentially consistent), so
    // one of the two always sees the other.
    ++sleepers_;
    cv_.wait(lock, [&] { return closed_ || epoch_.load() != seen; });
    --sleepers_;
    return !closed_;
  }

  void notify() {
    ++epoch_;
    if (sleepers_.load() != 0) {
      // Taking the lock orders this with a sleeper that has checked the
      // epoch but not yet gone to sleep.
      { std::scoped_lock lock(mu_); }
      cv_.notify_all();
    }
  }

  // Wakes every waiter, now and later.
  void close() {
    {
      std::scoped_lock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<int> sleepers_{0};
  bool closed_ = false;  // Guarded by mu_.
};

// A first-in first-out queue of at most capacity items. push() waits while
// the queue is full and pop() while it is empty; nothing is ever dropped
// for want of room. close() ends every wait. Thread-safe.
template <class T>
class BoundedQueue {
 public:
  // A queue of capacity places (0 is taken as 1). Every push notifies
  // notifier, if one is given; it must outlive the queue.
  explicit BoundedQueue(std::size_t capacity, Notifier* notifier = nullptr)
      : capacity_(capacity == 0 ? 1 : capacity), notifier_(notifier) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::scoped_lock lock(mu_);
    return items_.size();
  }

  // Appends item, waiting while the queue is full. Returns false, and drops
  // item, once the queue is closed.
  bool push(T item) {
    {
      std::unique_lock lock(mu_, std::defer_lock);
      lib::lockSoon(lock);
      notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) {
        return false;
      }
      items_.push_back(std::move(item), capacity_);
      count_.store(items_.size());
    }
    notEmpty_.notify_one();
    if (notifier_ != nullptr) {
      notifier_->notify();
    }
    return true;
  }

  // Takes the oldest item, waiting while the queue is empty. Returns nullopt
  // once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return takeFront(lock);
  }

  // Takes the oldest item if there is one, without waiting. An empty queue
  // is seen without taking the lock, so a consumer that looks at several
  // queues does not hold up their producers. A push whose item this misses
  // comes with a notification later than any epoch() read before the call.
  std::optional<T> tryPop() {
    if (count_.load() == 0) {
      return std::nullopt;
    }
    std::unique_lock lock(mu_, std::defer_lock);
    lib::lockSoon(lock);
    return takeFront(lock);
  }

  // Ends every wait: later pushes fail, pops take what is left and then
  // return nullopt.
  void close() {
    {
      std::scoped_lock lock(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  // REQUIRES: lock holds mu_. Releases it before waking a pusher.
  std::optional<T> takeFront(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) {
      return std::nullopt;
    }
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    count_.store(items_.size());
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  Notifier* const notifier_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  // A ring of places that grows, up to the queue's capacity, as items
  // arrive and then stays: unlike a deque of large items it allocates
  // nothing per item, so a producer and a consumer on different threads do
  // not meet in the allocator.
  class Ring {
   public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& front() { return *places_[head_]; }

    // REQUIRES: size() < limit.
    void push_back(T&& item, std::size_t limit) {
      if (size_ == places_.size()) {
        grow(std::min(limit, std::max<std::size_t>(4, 2 * size_)));
      }
      places_[(head_ + size_) % places_.size()].emplace(std::move(item));
      ++size_;
    }

    void pop_front() {
      places_[head_].reset();
      head_ = (head_ + 1) % places_.size();
      --size_;
    }

   private:
    void grow(std::size_t n) {
      std::vector<std::optional<T>> bigger(n);
      for (std::size_t i = 0; i < size_; ++i) {
        bigger[i] = std::move(places_[(head_ + i) % places_.size()]);
      }
      places_.swap(bigger);
      head_ = 0;
    }

    std::vector<std::optional<T>> places_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  Ring items_;  // Guarded by mu_.
  // items_.size(), written under mu_ and read without it.
  std::atomic<std::size_t> count_{0};
  bool closed_ = false;  // Guarded by mu_.
};

}  // namespace lib
