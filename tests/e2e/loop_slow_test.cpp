// The running bot's one loop, the cases that take long (labelled "slow"):
// what the bot measures of the machine costs nothing beside thousands of
// other processes. (Meetings that wait for local room and keep their own
// time limit are with the never-answering service's cases, in
// faults_slow_test.cpp.)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fault_run.h"
#include "tests/support/machine_limits.h"
#include "tests/support/process_watch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FaultRun;

// The CPU time pid has used so far, in seconds.
double cpuSeconds(int pid) {
  const std::optional<testsupport::ProcStat> st = testsupport::procStat(pid);
  return st ? std::chrono::duration<double>(st->cpu).count() : -1;
}

// Beside 6,000 other processes, a trickle of slow sends under a memory
// limit (so that the room is measured while handlers run) costs the bot
// next to no CPU: what it reads of the machine grows with what it holds,
// never with what the machine runs.
TEST(SlowLoop, MeasuringTheRoomCostsNothingBesideThousandsOfProcesses) {
  constexpr int kOthers = 6000;
  constexpr auto kTrickle = 20s;
  auto cgroup = testsupport::Cgroup::create("memory");
  if (!cgroup) {
    GTEST_SKIP() << cgroup.error().text;
  }
  ASSERT_TRUE((*cgroup)->limitMemory(1L << 30).has_value());
  // Processes that only wait, each in its own process group, all ended at
  // the end.
  std::vector<pid_t> others;
  others.reserve(kOthers);
  for (int i = 0; i < kOthers; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    if (pid < 0) {
      break;
    }
    others.push_back(pid);
  }
  struct EndOthers {
    std::vector<pid_t>& pids;
    ~EndOthers() {
      for (const pid_t pid : pids) {
        ::kill(pid, SIGKILL);
      }
      for (const pid_t pid : pids) {
        (void)::waitpid(pid, nullptr, 0);
      }
    }
  } endOthers{others};
  ASSERT_EQ(others.size(), static_cast<std::size_t>(kOthers));

  FaultRun run;
  run.fake.delay("api.send", 1500ms);
  run.fake.listen(1, "", "follow");
  ASSERT_NO_FATAL_FAILURE(run.startBot({.wrapper = (*cgroup)->wrapper()}));
  ASSERT_TRUE(run.fake.waitForListenStart(1));
  const int pid = run.bot->pid();
  const double before = cpuSeconds(pid);
  // A greeting every 200 ms, so that handlers always run.
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (std::chrono::steady_clock::now() - start < kTrickle) {
    run.fake.appendEvents(1, testsupport::convLine("c" + std::to_string(sent)));
    ++sent;
    ASSERT_TRUE(testsupport::pollUntil(
        [&] {
          return std::chrono::steady_clock::now() - start >= sent * 200ms;
        },
        5s));
  }
  ASSERT_TRUE(run.waitForChatRequests(sent));
  const double used = cpuSeconds(pid) - before;
  std::cout << sent << " greetings over " << kTrickle.count() << " s beside "
            << kOthers << " processes: " << used << " CPU s\n";
  // A walk of /proc every second would cost a few tenths of a second here.
  EXPECT_LT(used, testsupport::kSanitized ? 1.0 : 0.12);
  (void)run.finish();
}

}  // namespace
