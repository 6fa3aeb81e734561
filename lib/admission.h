#pragma once

// Which waiting work runs next. Work waits in bounded first-in first-out
// queues, one per kind; the oldest waiting item over all kinds goes first,
// as long as fewer than the budget run at once, and of one kind at most the
// budget less one place for each other kind (at most a quarter of the
// budget), so that a burst of one kind whose work all waits on a peer that
// stalls leaves places for the others. Bookkeeping only: the caller runs
// what next() hands it and says when it finished, so every rule here is
// tested without threads or clocks. The budget is the caller's (for the
// bot, resources.h).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace lib {

template <class T>
class Admission {
 public:
  // capacity: places in each kind's queue; 0 means 1.
  Admission(std::size_t kinds, std::size_t capacity)
      : queues_(kinds == 0 ? 1 : kinds),
        capacity_(capacity == 0 ? 1 : capacity) {}

  std::size_t kinds() const { return queues_.size(); }
  std::size_t capacity() const { return capacity_; }
  bool full(std::size_t kind) const {
    return queues_[kind].items.size() >= capacity_;
  }
  // Appends item to its kind's queue; false, and item untouched, when the
  // queue is full.
  bool offer(std::size_t kind, T& item) {
    if (full(kind)) {
      return false;
    }
    queues_[kind].items.push_back({next_++, std::move(item)});
    ++queued_;
    return true;
  }

  // The most that run at once; at least 1.
  void setBudget(std::size_t budget) { budget_ = budget == 0 ? 1 : budget; }
  std::size_t budget() const { return budget_; }
  // The most of one kind that run at once.
  std::size_t share() const {
    return budget_ - std::min(budget_ / 4, queues_.size() - 1);
  }

  // The oldest waiting item whose kind may run one more, removed and
  // counted as running, with its kind; nullopt when none may run now.
  std::optional<std::pair<std::size_t, T>> next() {
    if (running_ >= budget_) {
      return std::nullopt;
    }
    Queue* best = nullptr;
    for (Queue& q : queues_) {
      if (!q.items.empty() && q.running < share() &&
          (best == nullptr || q.items.front().seq < best->items.front().seq)) {
        best = &q;
      }
    }
    if (best == nullptr) {
      return std::nullopt;
    }
    const auto kind = static_cast<std::size_t>(best - queues_.data());
    std::pair<std::size_t, T> out{kind, std::move(best->items.front().item)};
    best->items.pop_front();
    --queued_;
    ++best->running;
    ++running_;
    return out;
  }

  // What next() handed out of kind has finished.
  void finished(std::size_t kind) {
    --queues_[kind].running;
    --running_;
  }

  std::size_t running() const { return running_; }
  std::size_t running(std::size_t kind) const { return queues_[kind].running; }
  std::size_t queued() const { return queued_; }

  // Drops everything that waits.
  void clear() {
    for (Queue& q : queues_) {
      q.items.clear();
    }
    queued_ = 0;
  }

 private:
  struct Entry {
    std::uint64_t seq;
    T item;
  };
  struct Queue {
    std::deque<Entry> items;
    std::size_t running = 0;
  };
  std::vector<Queue> queues_;
  std::size_t capacity_;
  std::size_t budget_ = std::numeric_limits<std::size_t>::max();
  std::size_t running_ = 0;
  std::size_t queued_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace lib
