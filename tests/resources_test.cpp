#include "resources.h"

#include <limits>

#include <gtest/gtest.h>

#include "jitsi.h"
#include "keybaseclient/client.h"

namespace botcore {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

TEST(HandlerBudget, LeavesEachHandlerRoomUnderEveryLimit) {
  const Cost each{.tasks = 2, .descriptors = 4, .bytes = 2 * kMiB};
  const Cost fixed{.tasks = 3, .descriptors = 12, .bytes = 28 * kMiB};
  const struct {
    const char* what;
    lib::Room room;
    std::size_t want;
    bool tasksKnown = true;
  } cases[] = {
      {"nothing limited", {}, kUnlimited},
      {"tasks", {.tasks = 40}, (40 - 3) / 2},
      {"descriptors", {.descriptors = 64}, (64 - 12) / 4},
      {"descriptors, the default limit", {.descriptors = 1024}, 253},
      {"memory", {.bytes = 64 * kMiB}, 18},
      {"the least of them",
       {.tasks = 1000, .descriptors = 100, .bytes = 1000 * kMiB},
       22},
      {"less room than the bot itself takes still lets one run",
       {.tasks = 2},
       1},
      {"no room at all still lets one run", {.descriptors = 0}, 1},
      {"tasks, before a client run was seen: one at a time",
       {.tasks = 1000},
       1,
       false},
      {"the least of them, before a client run was seen",
       {.tasks = 1000, .descriptors = 100},
       1,
       false},
      {"no limit on tasks, before a client run was seen",
       {.descriptors = 64},
       (64 - 12) / 4,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cost handler = each;
    handler.tasksKnown = c.tasksKnown;
    EXPECT_EQ(handlerBudget(c.room, handler, fixed), c.want);
  }
}

// A handler is counted at the costlier of its two kinds of work, each at
// its own worst: the meeting request's four descriptors and megabytes, a
// client run's tasks once a run turned out to hold more than the lookup.
TEST(HandlerCost, TakesTheCostlierOfAMeetingAndAClientRun) {
  const Cost cost = handlerCost();
  const keybaseclient::ClientRunCost run = keybaseclient::clientRunCost();
  EXPECT_EQ(cost.tasks, 1 + std::max(run.tasks, kMeetingCost.tasks));
  EXPECT_EQ(cost.descriptors, kMeetingCost.descriptors);
  EXPECT_GT(cost.bytes, kMeetingCost.bytes);
  EXPECT_GT(cost.bytes, run.bytes);
}

// What the bot holds at start, and the stream's client, come off the room
// before anything is divided.
TEST(FixedCost, IsWhatTheBotHeldAtStartWithTheStreamAndSlack) {
  const lib::Holding atStart{.tasks = 1, .descriptors = 5, .bytes = 10 * kMiB};
  const Cost fixed = fixedCost(atStart);
  const keybaseclient::ClientRunCost stream = keybaseclient::clientRunCost();
  EXPECT_GE(fixed.tasks, 2 + stream.tasks);
  EXPECT_GT(fixed.descriptors, atStart.descriptors);
  EXPECT_GE(fixed.bytes, atStart.bytes + stream.bytes);
}

}  // namespace
}  // namespace botcore
