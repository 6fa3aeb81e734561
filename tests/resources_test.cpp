#include "resources.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include <gtest/gtest.h>

#include "jitsi.h"
#include "keybaseclient/client.h"
#include "keybaseclient/events.h"
#include "lib/room.h"

namespace botcore {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// Each row's figures are worked out by hand: what is left of each limit
// once the bot's own share is taken, in whole handlers, the least of them.
TEST(HandlerBudget, LeavesEachHandlerRoomUnderEveryLimit) {
  const lib::Footprint each{.descriptors = 4, .bytes = 2 * kMiB};
  const lib::Footprint fixed{.descriptors = 12, .bytes = 28 * kMiB};
  const struct {
    const char* what;
    lib::Room room;
    lib::Footprint each;
    lib::Footprint fixed;
    std::size_t want;
  } cases[] = {
      {"nothing limited", {}, each, fixed, kUnlimited},
      {"descriptors", {.descriptors = 64}, each, fixed, 13},
      {"descriptors, the default limit",
       {.descriptors = 1024},
       each,
       fixed,
       253},
      {"memory", {.bytes = 64 * kMiB}, each, fixed, 18},
      {"the least of them",
       {.descriptors = 100, .bytes = 1000 * kMiB},
       each,
       fixed,
       22},
      {"the least of them, memory this time",
       {.descriptors = 1024, .bytes = 64 * kMiB},
       each,
       fixed,
       18},
      {"room for exactly two", {.descriptors = 20}, each, fixed, 2},
      {"one short of two", {.descriptors = 19}, each, fixed, 1},
      {"room for one and a half", {.bytes = 31 * kMiB}, each, fixed, 1},
      {"less room than the bot itself takes still lets one run",
       {.descriptors = 8},
       each,
       fixed,
       1},
      {"no room at all still lets one run", {.descriptors = 0}, each, fixed, 1},
      {"just the bot's own share still lets one run",
       {.descriptors = 12, .bytes = 28 * kMiB},
       each,
       fixed,
       1},
      {"nothing fixed",
       {.descriptors = 64},
       each,
       {.descriptors = 0, .bytes = 0},
       16},
      {"a limit the handler does not draw on leaves it unbounded",
       {.descriptors = 10},
       {.descriptors = 0, .bytes = 2 * kMiB},
       fixed,
       kUnlimited},
      {"the other limit still counts then",
       {.descriptors = 10, .bytes = 128 * kMiB},
       {.descriptors = 0, .bytes = 2 * kMiB},
       fixed,
       50},
      {"a costly handler under a large memory limit",
       {.descriptors = 65536, .bytes = 4096 * kMiB},
       {.descriptors = 4, .bytes = 9 * kMiB / 2},
       {.descriptors = 20, .bytes = 48 * kMiB},
       899},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(handlerBudget(c.room, c.each, c.fixed), c.want);
  }
}

constexpr std::size_t kKiB = 1024;

// A handler is counted at the costlier of its two kinds of work, each at
// its own worst, and 16 KiB for its frames and record: a meeting request
// (four descriptors; a 64 KiB connection and twice its 1 MiB answer) or a
// client run (512 KiB for its answer, and what the client was seen
// holding at work).
TEST(HandlerCost, TakesTheCostlierOfAMeetingAndAClientRun) {
  const struct {
    const char* what;
    std::size_t clientBytes;
    lib::Footprint want;
  } cases[] = {
      {"client not seen yet: the meeting's memory",
       0,
       {.descriptors = 4, .bytes = (16 + 64 + 2048) * kKiB}},
      {"a small client: still the meeting's",
       1 * kMiB,
       {.descriptors = 4, .bytes = (16 + 64 + 2048) * kKiB}},
      {"a large client: the client run's",
       5 * kMiB,
       {.descriptors = 4, .bytes = (16 + 512) * kKiB + 5 * kMiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clientAtWork client;
    client.note(c.clientBytes);
    EXPECT_EQ(handlerCost(client), c.want);
  }
}

// What the bot holds at start, the stream's client (its 512 KiB answer and
// what it holds at work) and the slack (8 descriptors, 16 MiB) come off the
// room before anything is divided.
TEST(FixedCost, IsWhatTheBotHeldAtStartWithTheStreamAndSlack) {
  const lib::Footprint atStart{.descriptors = 5, .bytes = 10 * kMiB};
  clientAtWork client;
  EXPECT_EQ(
      fixedCost(atStart, client),
      (lib::Footprint{.descriptors = 13, .bytes = 26 * kMiB + 512 * kKiB}));
  client.note(3 * kMiB);
  EXPECT_EQ(
      fixedCost(atStart, client),
      (lib::Footprint{.descriptors = 13, .bytes = 29 * kMiB + 512 * kKiB}));
}

// The largest memory a run of the client was seen holding at work is kept:
// a run seen holding nothing (it had ended: a zombie holds nothing), or
// less, leaves the figure as it was.
TEST(ClientAtWork, KeepsTheLargestRunSeenAtWork) {
  clientAtWork client;
  EXPECT_EQ(client.bytes(), 0u);
  client.note(5 * kMiB);
  client.note(0);  // not seen at work
  EXPECT_EQ(client.bytes(), 5 * kMiB);
  client.note(kMiB);
  EXPECT_EQ(client.bytes(), 5 * kMiB);  // the largest stays
  client.note(6 * kMiB);
  EXPECT_EQ(client.bytes(), 6 * kMiB);
}

// Descriptors are not counted ahead, as memory is: a start refused for
// want of one waits for room where it ran out. So a descriptor limit that
// leaves no room for a second handler's descriptors does not hold the
// budget to one.
TEST(ResourcePolicy, LeavesDescriptorsToWhereTheyRunOut) {
  keybaseclient::ListenOptions opts;
  applyResourcePolicy(opts);
  ASSERT_TRUE(opts.handlerBudget);
  ASSERT_TRUE(opts.onClientAtWork);
  const std::size_t byMemory = handlerBudget(
      {.bytes = lib::measureRoom().bytes}, handlerCost(clientAtWork{}),
      fixedCost(lib::measureHolding(), clientAtWork{}));
  if (byMemory < 2) {
    GTEST_SKIP() << "too little memory here for two handlers";
  }
  ::rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ::rlimit tight = saved;
  // What the bot holds and its slack, and nothing for handlers.
  tight.rlim_cur = lib::measureHolding().descriptors + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::size_t budget = opts.handlerBudget();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GT(budget, 1u) << "the descriptor limit held the budget down";
}

// Where nothing limits the bot, a burst still takes on no more than
// kMostHandlers at once; a smaller budget is kept as it is.
TEST(ResourcePolicy, TakesOnAtMostTheMostHandlersAtOnce) {
  const struct {
    std::size_t budget;
    std::size_t limited;
  } cases[] = {
      {std::numeric_limits<std::size_t>::max(), kMostHandlers},
      {kMostHandlers + 1, kMostHandlers},
      {kMostHandlers, kMostHandlers},
      {10, 10},
      {1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limitedBudget(c.budget), c.limited) << c.budget;
  }
  keybaseclient::ListenOptions opts;
  applyResourcePolicy(opts);
  ASSERT_TRUE(opts.handlerBudget);
  EXPECT_LE(opts.handlerBudget(), kMostHandlers);
}

}  // namespace
}  // namespace botcore
