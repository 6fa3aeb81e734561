#include "lib/room.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/process.h"

namespace {

// The descriptor room is the soft limit: every descriptor the process holds
// is its own.
TEST(MeasureRoom, DescriptorsAreTheSoftLimit) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit lower = old;
  lower.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  const lib::Room limited = lib::measureRoom();
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(limited.descriptors.has_value());
  EXPECT_EQ(*limited.descriptors, 64u);
}

// What this process holds counts its children: a running child's task and
// its descriptors of ours.
TEST(MeasureHolding, CountsOurChildrenAndDescriptors) {
  const lib::Footprint before = lib::measureHolding();
  EXPECT_GE(before.tasks, 1u);
  EXPECT_GE(before.descriptors, 3u);
  auto child = lib::spawnReader({"sleep", "30"});
  ASSERT_TRUE(child) << child.error().text;
  std::vector<int> fds;
  fds.reserve(5);
  for (int i = 0; i < 5; ++i) {
    fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  const lib::Footprint during = lib::measureHolding();
  for (int fd : fds) {
    ::close(fd);
  }
  EXPECT_GE(during.tasks, before.tasks + 1);
  EXPECT_GE(during.descriptors, before.descriptors + 6);  // and the pipe
}

}  // namespace
