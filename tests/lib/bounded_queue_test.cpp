#include "lib/bounded_queue.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

// Long enough for a wrongly non-blocking call to have returned; a correct
// queue passes whatever the machine's speed.
constexpr milliseconds kStillBlocked{30};
constexpr std::chrono::seconds kDeadline{10};

TEST(BoundedQueue, KeepsOrderAndTakesZeroCapacityAsOne) {
  const struct {
    std::size_t asked;
    std::size_t got;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}, {100, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    lib::BoundedQueue<std::string> q(c.asked);
    EXPECT_EQ(q.capacity(), c.got);
    for (std::size_t i = 0; i < c.got; ++i) {
      ASSERT_TRUE(q.push(std::to_string(i)));
    }
    EXPECT_EQ(q.size(), c.got);
    for (std::size_t i = 0; i < c.got; ++i) {
      EXPECT_EQ(q.tryPop(), std::to_string(i));
    }
    EXPECT_EQ(q.tryPop(), std::nullopt);
  }
}

// An item that can be copied but not moved, so a queue that copies it out
// and keeps the original would keep what it holds alive.
struct CopyOnly {
  explicit CopyOnly(std::shared_ptr<int> v) : p(std::move(v)) {}
  CopyOnly(const CopyOnly&) = default;
  CopyOnly& operator=(const CopyOnly&) = default;
  ~CopyOnly() = default;
  std::shared_ptr<int> p;
};

// Pushes and pops interleaved so that the queue's storage wraps around and
// grows while wrapped; the order must match a plain list's, and a popped item
// must be gone from the queue (nothing it holds stays alive there).
TEST(BoundedQueue, KeepsOrderWhileItsPlacesWrapAndGrow) {
  for (std::size_t capacity : {1, 3, 4, 5, 9, 100}) {
    SCOPED_TRACE(capacity);
    lib::BoundedQueue<CopyOnly> q(capacity);
    std::deque<int> model;
    std::vector<std::weak_ptr<int>> popped;
    unsigned seed = 12345;
    int next = 0;
    for (int step = 0; step < 2000; ++step) {
      seed = seed * 1103515245 + 12345;
      const bool push = (seed >> 16) % 3 != 0 && model.size() < capacity;
      if (push) {
        ASSERT_TRUE(q.push(CopyOnly(std::make_shared<int>(next))));
        model.push_back(next++);
      } else if (!model.empty()) {
        std::optional<CopyOnly> item = q.tryPop();
        ASSERT_TRUE(item.has_value());
        ASSERT_EQ(*item->p, model.front());
        EXPECT_EQ(item->p.use_count(), 1);
        popped.emplace_back(item->p);
        model.pop_front();
      }
      ASSERT_EQ(q.size(), model.size());
    }
    for (const auto& w : popped) {
      EXPECT_TRUE(w.expired());
    }
    while (!model.empty()) {
      std::optional<CopyOnly> item = q.tryPop();
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(*item->p, model.front());
      model.pop_front();
    }
    EXPECT_FALSE(q.tryPop().has_value());
  }
}

TEST(BoundedQueue, PushWaitsWhileFullAndLosesNothing) {
  lib::BoundedQueue<int> q(2);
  ASSERT_TRUE(q.push(1));
  ASSERT_TRUE(q.push(2));
  auto third = std::async(std::launch::async, [&] { return q.push(3); });
  EXPECT_EQ(third.wait_for(kStillBlocked), std::future_status::timeout);
  EXPECT_EQ(q.size(), 2u);

  EXPECT_EQ(q.pop(), 1);
  ASSERT_EQ(third.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), 3);
}

TEST(BoundedQueue, PopWaitsWhileEmpty) {
  lib::BoundedQueue<int> q(1);
  auto got = std::async(std::launch::async, [&] { return q.pop(); });
  EXPECT_EQ(got.wait_for(kStillBlocked), std::future_status::timeout);
  ASSERT_TRUE(q.push(7));
  ASSERT_EQ(got.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(got.get(), 7);
}

TEST(BoundedQueue, CloseEndsWaitsAndLeavesQueuedItemsToTake) {
  lib::BoundedQueue<int> full(1);
  ASSERT_TRUE(full.push(1));
  auto pusher = std::async(std::launch::async, [&] { return full.push(2); });
  lib::BoundedQueue<int> empty(1);
  auto popper = std::async(std::launch::async, [&] { return empty.pop(); });
  EXPECT_EQ(pusher.wait_for(kStillBlocked), std::future_status::timeout);

  full.close();
  empty.close();
  ASSERT_EQ(pusher.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(popper.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(pusher.get());
  EXPECT_EQ(popper.get(), std::nullopt);

  EXPECT_FALSE(full.push(3));
  EXPECT_EQ(full.pop(), 1);  // taken after close
  EXPECT_EQ(full.pop(), std::nullopt);
}

TEST(BoundedQueue, OneProducerOneConsumerThroughASinglePlace) {
  constexpr int kItems = 20000;
  lib::BoundedQueue<int> q(1);
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(q.push(i));
    }
  });
  for (int i = 0; i < kItems; ++i) {
    auto got = q.pop();
    ASSERT_EQ(got, i);
  }
  producer.join();
  EXPECT_EQ(q.size(), 0u);
}

TEST(Notifier, WaitReturnsAtOnceForAPushAfterTheEpochWasRead) {
  lib::Notifier n;
  lib::BoundedQueue<int> a(1, &n);
  lib::BoundedQueue<int> b(1, &n);
  const std::uint64_t seen = n.epoch();
  ASSERT_TRUE(b.push(1));  // between reading the epoch and waiting
  auto woke = std::async(std::launch::async, [&] { return n.wait(seen); });
  ASSERT_EQ(woke.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(woke.get());
  EXPECT_EQ(a.tryPop(), std::nullopt);
  EXPECT_EQ(b.tryPop(), 1);
}

TEST(Notifier, WaitSleepsUntilAnyQueueGetsAnItemOrClose) {
  lib::Notifier n;
  lib::BoundedQueue<int> a(1, &n);
  const std::uint64_t seen = n.epoch();
  auto woke = std::async(std::launch::async, [&] { return n.wait(seen); });
  // Ends the wait before the future's destructor waits for it, should the
  // test fail first.
  struct CloseAtEnd {
    lib::Notifier& n;
    ~CloseAtEnd() { n.close(); }
  } closeAtEnd{n};
  EXPECT_EQ(woke.wait_for(kStillBlocked), std::future_status::timeout);
  ASSERT_TRUE(a.push(1));
  ASSERT_EQ(woke.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(woke.get());

  const std::uint64_t later = n.epoch();
  auto closed = std::async(std::launch::async, [&] { return n.wait(later); });
  n.close();
  ASSERT_EQ(closed.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(closed.get());
}

// One consumer drains four queues filled concurrently by four producers,
// sleeping on the shared notifier whenever all are empty: every item comes
// out once, in order within its queue.
TEST(Notifier, OneConsumerDrainsSeveralQueuesInOrder) {
  constexpr int kItems = 20000;
  lib::Notifier n;
  std::array<lib::BoundedQueue<int>, 4> queues = {
      lib::BoundedQueue<int>(3, &n), lib::BoundedQueue<int>(3, &n),
      lib::BoundedQueue<int>(3, &n), lib::BoundedQueue<int>(3, &n)};
  std::vector<std::thread> producers;
  producers.reserve(queues.size());
  for (auto& q : queues) {
    producers.emplace_back([&q] {
      for (int i = 0; i < kItems; ++i) {
        ASSERT_TRUE(q.push(i));
      }
    });
  }
  // A lost wake-up would leave the consumer asleep for good: after the
  // deadline the watchdog closes everything, so the test fails instead.
  std::promise<void> finished;
  std::thread watchdog([&, done = finished.get_future()] {
    if (done.wait_for(kDeadline) != std::future_status::ready) {
      n.close();
      for (auto& q : queues) {
        q.close();
      }
    }
  });
  // Joined however the test ends, so a failed assertion fails cleanly.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    finished.set_value();
    watchdog.join();
    n.close();
    for (auto& q : queues) {
      q.close();
    }
    for (auto& p : producers) {
      p.join();
    }
  }};
  std::array<int, 4> next = {0, 0, 0, 0};
  int total = 0;
  while (total < 4 * kItems) {
    const std::uint64_t seen = n.epoch();
    bool took = false;
    for (std::size_t k = 0; k < queues.size(); ++k) {
      if (auto item = queues[k].tryPop()) {
        ASSERT_EQ(*item, next[k]) << "queue " << k;
        ++next[k];
        ++total;
        took = true;
      }
    }
    if (!took) {
      ASSERT_TRUE(n.wait(seen));
    }
  }
}

}  // namespace
