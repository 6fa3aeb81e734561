#include "tests/support/dir_watch.h"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Far beyond what any of these takes, so that reaching it means the wait
// was not woken.
constexpr auto kLong = 60s;

TEST(DirWatch, AChangeMadeBeforeTheWaitWakesIt) {
  testsupport::TempDir dir;
  testsupport::DirWatch watch(dir.path());
  ASSERT_TRUE(watch.armed()) << watch.error();
  ASSERT_TRUE(testsupport::storeFile(dir.file("log"), "one\n"));
  int looks = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // The first look says no; only the change queued before can wake it.
  EXPECT_TRUE(watch.waitUntil([&] { return ++looks == 2; }, kLong));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kLong / 2);
  EXPECT_EQ(looks, 2);
}

TEST(DirWatch, EndsAtTheTimeoutWhenNothingHolds) {
  testsupport::TempDir dir;
  testsupport::DirWatch watch(dir.path());
  int looks = 0;
  EXPECT_FALSE(watch.waitUntil(
      [&] {
        ++looks;
        return false;
      },
      20ms, 5ms));
  EXPECT_GE(looks, 2);  // at once, and again after a recheck at least
}

TEST(DirWatch, WithoutAWatchItChecksAtEachRecheck) {
  testsupport::TempDir dir;
  testsupport::DirWatch watch(dir.file("missing"));
  EXPECT_FALSE(watch.armed());
  EXPECT_NE(watch.error().find(dir.file("missing")), std::string::npos)
      << watch.error();
  int looks = 0;
  EXPECT_TRUE(watch.waitUntil([&] { return ++looks == 3; }, kLong, 1ms));
  EXPECT_EQ(looks, 3);
}

}  // namespace
