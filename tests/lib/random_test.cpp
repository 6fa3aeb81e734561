#include "lib/random.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>

namespace {

TEST(RandomBytes, FillsEveryByte) {
  std::array<std::uint8_t, 16> a{};
  std::array<std::uint8_t, 16> b{};
  ASSERT_TRUE(lib::tryRandomBytes(a));
  lib::randomBytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 16>{}));
}

void onSignal(int) {}

TEST(RandomBytes, InterruptedLargeReadsStillFillEveryByte) {
  // Requests above 256 bytes may come back short or fail with EINTR when a
  // signal arrives; the loop must still deliver every byte. A sentinel
  // pattern shows any block that was never written.
  struct sigaction sa = {};
  sa.sa_handler = onSignal;  // no SA_RESTART: interrupt the call
  struct sigaction old = {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  constexpr std::size_t kSize = 8u << 20;
  constexpr std::size_t kBlock = 64;
  std::vector<std::uint8_t> buf(kSize, 0xA5);
  std::atomic<bool> done{false};
  const pthread_t reader = pthread_self();
  std::thread pest([&] {
    while (!done.load()) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::yield();
    }
  });
  const lib::Status s = lib::tryRandomBytes(buf);
  done = true;
  pest.join();
  sigaction(SIGUSR1, &old, nullptr);

  ASSERT_TRUE(s) << s.error().text;
  const std::vector<std::uint8_t> sentinel(kBlock, 0xA5);
  for (std::size_t i = 0; i < kSize; i += kBlock) {
    ASSERT_FALSE(std::equal(sentinel.begin(), sentinel.end(), buf.begin() + i))
        << "block at " << i << " never written";
  }
}

bool seccompAvailable() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Seccomp:")) {
      return true;
    }
  }
  return false;
}

// Makes every later getrandom call of this process fail with ENOSYS, as on a
// kernel or sandbox without it.
void denyGetrandom() {
  sock_filter filter[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, SYS_getrandom},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    _exit(99);
  }
}

// Death-test bodies: each runs in a child of the test process.
void tryWithoutSource() {
  denyGetrandom();
  std::array<std::uint8_t, 16> a{};
  const lib::Status s = lib::tryRandomBytes(a);
  _exit(!s && s.error().text == "getrandom: Function not implemented" ? 0 : 1);
}

void drawWithoutSource() {
  denyGetrandom();
  std::array<std::uint8_t, 16> a{};
  lib::randomBytes(a);
  _exit(0);
}

TEST(RandomBytes, FailingSourceIsReportedWithItsReason) {
  if (!seccompAvailable()) {
    GTEST_SKIP() << "no seccomp filters here";
  }
  EXPECT_EXIT(tryWithoutSource(), testing::ExitedWithCode(0), "");
}

TEST(RandomBytes, FailingSourceEndsTheProcessWithStatus2) {
  if (!seccompAvailable()) {
    GTEST_SKIP() << "no seccomp filters here";
  }
  EXPECT_EXIT(drawWithoutSource(), testing::ExitedWithCode(2),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "getrandom: Function not implemented\n$");
}

}  // namespace
