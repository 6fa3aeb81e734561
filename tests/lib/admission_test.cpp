/*
 * Tests an admission, a bounded set of waiting items by kind with a budget on how many run at
 * once, in two ways. Hand-written cases are lists of steps that one interpreter plays in order
 * against a single admission, so each step depends on the state the earlier ones left. The last
 * test makes random steps instead and compares each answer with a small model kept beside the
 * admission. In both, a place taken by next() stays taken until finished() is called for that
 * kind, and kinds are numbered from 0.
 */
#include "lib/admission.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Admission = lib::Admission<std::string>;

// One step of a case: what is done to the admission, and what it must give.
struct Step {
  // Each operation reads just some of the fields below. The helper functions after the struct fill
  // in the right ones, so the tables of steps can be read as calls.
  enum class Op { Offer, Next, Finish, Budget, Clear, Full, Counts };
  Op op;
  std::size_t kind = 0;    // Offer, Finish, Full; Next: the kind it must give
  // Since empty text stands for "nothing comes out", a table must not offer an empty item: a
  // next() that handed it out would be taken for a failure.
  std::string item{};      // Offer: what is offered; Next: what it must give,
                           // empty for nothing
  bool yes = true;         // Offer: taken; Full: full
  std::size_t n = 0;       // Budget: the budget; Counts: running
  std::size_t queued = 0;  // Counts
};

Step offer(std::size_t kind, std::string item, bool taken = true) {
  return {.op = Step::Op::Offer,
          .kind = kind,
          .item = std::move(item),
          .yes = taken};
}
// Expects both the item and its kind, so an item handed out under the wrong kind fails too.
Step next(std::size_t kind, std::string item) {
  return {.op = Step::Op::Next, .kind = kind, .item = std::move(item)};
}
// The item stays empty, which play() reads as "next() must give nothing", whether because nothing
// waits or because the budget or a share holds it back.
Step none() { return {.op = Step::Op::Next}; }
Step finish(std::size_t kind) { return {.op = Step::Op::Finish, .kind = kind}; }
Step budget(std::size_t n) { return {.op = Step::Op::Budget, .n = n}; }
Step clear() { return {.op = Step::Op::Clear}; }
Step full(std::size_t kind, bool yes) {
  return {.op = Step::Op::Full, .kind = kind, .yes = yes};
}
// The running count travels in n, the field that holds the budget in a Budget step.
Step counts(std::size_t running, std::size_t queued) {
  return {.op = Step::Op::Counts, .n = running, .queued = queued};
}

// Failures are reported with the step's index, counted from 0. A fatal one ends this call but not
// the test, so the cases after it are still played.
void play(Admission& a, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    switch (s.op) {
      case Step::Op::Offer: {
        // A copy that offer() may change, so that after a refusal it can be compared with the
        // step's own text.
        std::string item = s.item;
        EXPECT_EQ(a.offer(s.kind, item), s.yes);
        if (!s.yes) {
          EXPECT_EQ(item, s.item) << "a refused item is left as it was";
        }
        break;
      }
      case Step::Op::Next: {
        const std::optional<std::pair<std::size_t, std::string>> got = a.next();
        if (s.item.empty()) {
          // The message is evaluated only when the expectation fails, which is when there is a
          // value to read.
          EXPECT_FALSE(got.has_value()) << got->second;
        } else {
          // Fatal, because the two lines below read the value.
          ASSERT_TRUE(got.has_value()) << "nothing for " << s.item;
          EXPECT_EQ(got->second, s.item);
          EXPECT_EQ(got->first, s.kind);
        }
        break;
      }
      case Step::Op::Finish:
        a.finished(s.kind);
        break;
      case Step::Op::Budget:
        a.setBudget(s.n);
        break;
      case Step::Op::Clear:
        a.clear();
        break;
      case Step::Op::Full:
        EXPECT_EQ(a.full(s.kind), s.yes);
        break;
      case Step::Op::Counts:
        EXPECT_EQ(a.running(), s.n);
        EXPECT_EQ(a.queued(), s.queued);
        break;
    }
  }
}

// The budget is unlimited until a case sets one. In the shrinking case four items run when the
// budget falls from 4 to 2: one finished leaves 3 and two leave 2, so next() still gives nothing;
// the third leaves 1 running, and "e" comes out.
TEST(Admission, FollowsItsRulesStepByStep) {
  const struct {
    const char* name;
    std::size_t kinds;
    // Counted for each kind by itself: in the first case kind 0 is full with two items waiting
    // while kind 1 still takes one, which makes 3 queued. Handing an item out frees its place in
    // the queue at once, before it has finished.
    std::size_t capacity;
    std::vector<Step> steps;
  } cases[] = {
      {"a full queue refuses, and leaves what it was offered",
       2,
       2,
       {offer(0, "a"), full(0, false), offer(0, "b"), full(0, true),
        offer(0, "c", false), full(1, false), offer(1, "d"), counts(0, 3),
        next(0, "a"), full(0, false), offer(0, "c"), full(0, true),
        counts(1, 3)}},
      {"capacity 0 holds one, and 0 kinds are one",
       0,
       0,
       {offer(0, "a"), full(0, true), offer(0, "b", false), next(0, "a"),
        offer(0, "b"), next(0, "b"), none()}},
      {"the oldest goes first, whatever its kind",
       3,
       4,
       {offer(2, "a"), offer(0, "b"), offer(2, "c"), offer(1, "d"),
        offer(0, "e"), next(2, "a"), next(0, "b"), next(2, "c"), next(1, "d"),
        next(0, "e"), none(), counts(5, 0)}},
      {"within a kind, first in is first out",
       1,
       3,
       {offer(0, "a"), offer(0, "b"), next(0, "a"), offer(0, "c"), next(0, "b"),
        next(0, "c"), none()}},
      {"no more than the budget run at once",
       2,
       10,
       {budget(2), offer(0, "a"), offer(1, "b"), offer(0, "c"), offer(1, "d"),
        next(0, "a"), next(1, "b"), none(), counts(2, 2), finish(1),
        next(0, "c"), none(), finish(0), finish(0), next(1, "d"),
        counts(1, 0)}},
      // Budget 4 with two kinds: a share of 3.
      {"a kind at its share leaves the next place to another",
       2,
       10,
       {budget(4), offer(0, "a0"), offer(0, "a1"), offer(0, "a2"),
        offer(0, "a3"), offer(1, "b"), next(0, "a0"), next(0, "a1"),
        next(0, "a2"), next(1, "b"), none(), finish(1), none(), finish(0),
        next(0, "a3")}},
      {"a kind at its share waits even with places left",
       2,
       10,
       {budget(4), offer(0, "a0"), offer(0, "a1"), offer(0, "a2"),
        offer(0, "a3"), next(0, "a0"), next(0, "a1"), next(0, "a2"), none(),
        counts(3, 1), offer(1, "b"), next(1, "b"), none()}},
      {"finished frees a place of its kind",
       2,
       10,
       {budget(2), offer(0, "a"), offer(0, "b"), offer(0, "c"), next(0, "a"),
        next(0, "b"), none(), finish(0), counts(1, 1), next(0, "c"),
        counts(2, 0)}},
      {"a budget that shrinks while items run holds new ones back until "
       "enough have finished",
       2,
       10,
       {budget(4),     offer(0, "a"), offer(0, "b"), offer(1, "c"),
        offer(1, "d"), offer(0, "e"), next(0, "a"),  next(0, "b"),
        next(1, "c"),  next(1, "d"),  budget(2),     none(),
        counts(4, 1),  finish(0),     none(),        finish(1),
        none(),        finish(0),     next(0, "e"),  none()}},
      {"a budget that grows is followed at once",
       1,
       10,
       {budget(1), offer(0, "a"), offer(0, "b"), offer(0, "c"), next(0, "a"),
        none(), budget(3), next(0, "b"), next(0, "c")}},
      {"a budget of 0 is 1",
       1,
       10,
       {budget(0), offer(0, "a"), offer(0, "b"), next(0, "a"), none()}},
      {"clear drops what waits, not what runs",
       2,
       2,
       {offer(0, "a"), offer(0, "b"), offer(1, "c"), next(0, "a"),
        full(0, false), offer(0, "d"), full(0, true), clear(), counts(1, 0),
        full(0, false), none(), finish(0), counts(0, 0), offer(1, "e"),
        next(1, "e")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new admission for each case, so nothing waiting or running carries over.
    Admission a(c.kinds, c.capacity);
    play(a, c.steps);
  }
}

// The getters report the numbers in force, not those asked for, and a budget that was never set
// reads as the largest std::size_t.
TEST(Admission, ZeroKindsAndCapacityCountAsOne) {
  const Admission a(0, 0);
  EXPECT_EQ(a.kinds(), 1u);
  EXPECT_EQ(a.capacity(), 1u);
  EXPECT_EQ(a.budget(), std::numeric_limits<std::size_t>::max());
  const Admission b(4, 7);
  EXPECT_EQ(b.kinds(), 4u);
  EXPECT_EQ(b.capacity(), 7u);
}

// One kind may take the budget less one place for each other kind, but
// never more than a quarter of the budget is held back; and next() keeps
// to that share.
TEST(Admission, AKindsShareIsTheBudgetLessAPlaceForEachOtherKind) {
  // Both the mark for "never set" and the budget then in force, so the last row can be computed
  // like the others: a quarter of it is far above 2, and three kinds hold back 2.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const struct {
    std::size_t kinds;
    std::size_t budget;  // kNone: never set
    // The budget less the smaller of a quarter of it, rounded down, and the number of other kinds.
    // With 9 kinds, a budget of 16 holds back min(4, 8) = 4 and leaves 12, while 40 holds back
    // min(10, 8) = 8 and leaves 32. Below 4 the quarter is 0, so one kind may take it all.
    std::size_t share;
  } cases[] = {
      {1, 1, 1},    {1, 8, 8},   {2, 1, 1},   {2, 3, 3},
      {2, 4, 3},    {2, 8, 7},   {3, 3, 3},   {3, 7, 6},
      {3, 8, 6},    {3, 20, 18}, {5, 1, 1},   {5, 8, 6},
      {5, 100, 96}, {9, 16, 12}, {9, 40, 32}, {3, kNone, kNone - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kinds) + " kinds, budget " +
                 std::to_string(c.budget));
    // Room for more than the largest budget tried, 100, so no offer below is refused for want of
    // space.
    Admission a(c.kinds, 200);
    if (c.budget != kNone) {
      a.setBudget(c.budget);
    }
    EXPECT_EQ(a.share(), c.share);
    // An unlimited budget cannot be overfilled, so only the computed share is checked.
    if (c.budget == kNone) {
      continue;
    }
    // More of kind 0 than the budget, then one of the last kind.
    for (std::size_t i = 0; i <= c.budget; ++i) {
      std::string item = "a" + std::to_string(i);
      ASSERT_TRUE(a.offer(0, item));
    }
    std::string other = "b";
    // With a single kind this is kind 0 again, which is why that case is counted apart below.
    ASSERT_TRUE(a.offer(c.kinds - 1, other));
    // How many of kind 0 and of the last kind were handed out. Nothing is finished meanwhile, so
    // the loop ends once the budget or the shares stop it.
    std::size_t first = 0;
    std::size_t last = 0;
    while (const auto got = a.next()) {
      (got->first == 0 ? first : last) += 1;
    }
    if (c.kinds == 1) {
      EXPECT_EQ(first, c.budget);
    } else {
      EXPECT_EQ(first, c.share);
      // The late item gets in only if kind 0 had to leave a place. With 3 kinds and a budget of 8,
      // kind 0 stops at 6 and the other makes 7; with 2 kinds and a budget of 3, kind 0 fills all
      // 3 and the other waits.
      EXPECT_EQ(last, c.share < c.budget ? 1u : 0u);
    }
    EXPECT_EQ(a.running(), std::min(c.budget, first + last));
    EXPECT_EQ(a.running(0), first);
  }
}

// A model of the rules, checked against the admission over many random
// steps with a fixed seed: next() hands out what the model says, nothing
// is handed out twice, and everything offered and not cleared is handed
// out in the end. (This takes the place of the old work queue's stress
// test of many jobs each run exactly once, now that there are no threads.)
TEST(Admission, AgreesWithAModelOfItsRulesOverRandomSteps) {
  // One generator serves all rounds, so a failing round can be repeated only by running those
  // before it too. The distribution's results may differ between standard libraries.
  std::mt19937 rng(20240611);
  const auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t kinds = pick(1, 5);
    // Small, so that full queues and refusals come up often.
    const std::size_t capacity = pick(1, 6);
    lib::Admission<std::uint64_t> a(kinds, capacity);
    struct Waiting {
      std::uint64_t id;
      std::size_t kind;
    };
    // One list for all kinds, in order of arrival; queue lengths are counted from it when needed
    // rather than kept beside it.
    std::deque<Waiting> waiting;  // the model: oldest first
    std::vector<std::size_t> running(kinds, 0);
    // Ids are given out from 0 without gaps, and both lists grow with each item taken, so an id is
    // its own index.
    std::vector<int> handedOut;  // by id
    std::vector<bool> cleared;   // by id
    std::size_t budget = std::numeric_limits<std::size_t>::max();
    std::uint64_t nextId = 0;

    const auto queuedOf = [&](std::size_t kind) {
      std::size_t n = 0;
      for (const Waiting& w : waiting) {
        n += w.kind == kind ? 1 : 0;
      }
      return n;
    };
    // Reads the budget at each call, so it follows changes. With 5 kinds and a budget of 12 it is
    // 12 - min(3, 4) = 9. It is at least 1, as the model's budget is.
    const auto share = [&] { return budget - std::min(budget / 4, kinds - 1); };
    const auto runningAll = [&] {
      std::size_t n = 0;
      for (std::size_t r : running) {
        n += r;
      }
      return n;
    };
    // What the model hands out next, removed from waiting.
    const auto modelNext = [&]() -> std::optional<Waiting> {
      // Checked apart from the shares, because the total can reach the budget while each kind is
      // below its share.
      if (runningAll() >= budget) {
        return std::nullopt;
      }
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        // An item whose kind is at its share is passed over, not waited for, so a younger one of
        // another kind can go first.
        if (running[it->kind] < share()) {
          // Copied before the erase, which invalidates the iterator.
          const Waiting w = *it;
          waiting.erase(it);
          return w;
        }
      }
      return std::nullopt;
    };

    const std::size_t steps = pick(10, 400);
    for (std::size_t step = 0; step < steps; ++step) {
      const std::size_t what = pick(0, 99);
      // Out of 100 steps about 45 offer, 35 take, 13 finish, 6 set the budget and 1 clears. Offers
      // outnumber takes, so the queues tend to fill.
      if (what < 45) {
        const std::size_t kind = pick(0, kinds - 1);
        std::uint64_t id = nextId;
        const bool room = queuedOf(kind) < capacity;
        ASSERT_EQ(a.full(kind), !room);
        ASSERT_EQ(a.offer(kind, id), room);
        if (room) {
          // A refused offer leaves nextId alone, so the same id is offered again later and the ids
          // stay without gaps.
          waiting.push_back({nextId, kind});
          handedOut.push_back(0);
          cleared.push_back(false);
          ++nextId;
        }
      } else if (what < 80) {
        const std::optional<Waiting> want = modelNext();
        const auto got = a.next();
        ASSERT_EQ(got.has_value(), want.has_value());
        if (got) {
          ASSERT_EQ(got->second, want->id);
          ASSERT_EQ(got->first, want->kind);
          // modelNext() only removes the item from the waiting list; the place it takes is counted
          // here.
          ++running[got->first];
          ++handedOut[got->second];
        }
      } else if (what < 93) {
        // finished() is called just for a kind that has something running. This check also makes
        // sure that the search below ends.
        if (runningAll() > 0) {
          std::size_t kind = pick(0, kinds - 1);
          while (running[kind] == 0) {
            kind = (kind + 1) % kinds;
          }
          a.finished(kind);
          --running[kind];
        }
      } else if (what < 99) {
        budget = pick(0, 12);
        a.setBudget(budget);
        // The admission was given the drawn number, perhaps 0, while the model must go on with the
        // 1 that 0 stands for.
        budget = std::max<std::size_t>(budget, 1);
      } else {
        // Marked before the list is emptied. Items already handed out are not in it, so they still
        // count as due exactly once.
        for (const Waiting& w : waiting) {
          cleared[w.id] = true;
        }
        waiting.clear();
        a.clear();
      }
      ASSERT_EQ(a.running(), runningAll());
      ASSERT_EQ(a.queued(), waiting.size());
      for (std::size_t k = 0; k < kinds; ++k) {
        ASSERT_EQ(a.running(k), running[k]);
      }
    }
    // Drain: whatever was offered and not cleared comes out once.
    for (std::size_t k = 0; k < kinds; ++k) {
      for (; running[k] > 0; --running[k]) {
        a.finished(k);
      }
    }
    // With nothing running and no limit in practice, neither budget nor share can hold back what
    // still waits.
    a.setBudget(std::numeric_limits<std::size_t>::max());
    while (const auto got = a.next()) {
      ++handedOut[got->second];
    }
    EXPECT_EQ(a.queued(), 0u);
    for (std::uint64_t id = 0; id < nextId; ++id) {
      // Catches a lost item (0 instead of 1), one handed out twice (2), and a cleared one that
      // came out after all (1 instead of 0).
      ASSERT_EQ(handedOut[id], cleared[id] ? 0 : 1) << "item " << id;
    }
  }
}

}  // namespace
