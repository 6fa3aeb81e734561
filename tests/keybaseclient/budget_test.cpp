/*
 * Checks how many handlers may run at once in a given Room, and that measureRoom follows the
 * descriptors this process has left. The first test passes made-up rooms to handlerBudget; the
 * second opens files and lowers the soft limit between measurements.
 */
#include "keybaseclient/budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace keybaseclient {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

TEST(HandlerBudget, LeavesEachHandlerRoomUnderEveryLimit) {
  const struct {
    const char* what;
    // Limits left unset do not count, and the tightest of the others wins: 100 descriptors give
    // (100 - 8) / 3 = 30, rounded down.
    Room room;
    std::size_t want;
  } cases[] = {
      {"nothing limited", {}, kUnlimited},
      // 40 tasks with the bot's three in use: two places per handler.
      {"tasks", {.tasks = 37}, (37 - kReservedTasks) / 2},
      {"descriptors", {.descriptors = 11}, 1},
      {"descriptors, default limit", {.descriptors = 1010}, (1010 - 8) / 3},
      {"memory", {.bytes = 52 * kMiB}, 36},
      {"the least of them",
       {.tasks = 1000, .descriptors = 100, .bytes = 1000 * kMiB},
       30},
      {"no room at all still lets one run", {.tasks = 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(handlerBudget(c.room), c.want);
  }
}

// The descriptor room is the soft limit less what is open.
TEST(HandlerBudget, MeasuresTheDescriptorsLeft) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const Room before = measureRoom();
  ASSERT_TRUE(before.descriptors.has_value());
  std::vector<int> fds;
  fds.reserve(10);
  for (int i = 0; i < 10; ++i) {
    fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  const Room after = measureRoom();
  EXPECT_EQ(*before.descriptors - *after.descriptors, 10u);
  // Only the soft limit changes, so it can be raised again without privileges.
  rlimit lower = old;
  lower.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  const Room limited = measureRoom();
  ::setrlimit(RLIMIT_NOFILE, &old);
  for (int fd : fds) {
    ::close(fd);
  }
  ASSERT_TRUE(limited.descriptors.has_value());
  // Both sides are the number of descriptors in use, measured under two limits.
  EXPECT_EQ(64 - *limited.descriptors, old.rlim_cur - *after.descriptors);
}

}  // namespace
}  // namespace keybaseclient
