// The running bot's one loop, the cases that take long (labelled "slow"):
// meetings that wait for local room keep their own time limit, and what
// the bot measures of the machine costs nothing beside thousands of other
// processes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jitsi.h"
#include "tests/support/fault_run.h"
#include "tests/support/machine_limits.h"
#include "tests/support/process_watch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChatRequest;
using testsupport::FaultRun;
using testsupport::Progress;

double seconds(std::chrono::milliseconds d) {
  return static_cast<double>(d.count()) / 1000.0;
}

// The CPU time pid has used so far, in seconds, from /proc/PID/stat.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) {
    fields >> skip;
  }
  long utime = 0;
  long stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Forty meetings at a service that never answers, with 64 descriptors: the
// room runs short, but each meeting's time limit of 30 s runs from its own
// start, so every apology comes at that limit, not one limit after another.
TEST(SlowLoop, MeetingsShortOfDescriptorsAllApologiseAtTheirLimit) {
  if (botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  const std::optional<std::string> prlimit =
      testsupport::systemProgram("prlimit");
  if (!prlimit) {
    GTEST_SKIP() << "no prlimit on this machine";
  }
  constexpr std::size_t kMeetings = 40;
  FaultRun run;
  auto service = testsupport::MeetService::start(
      {.fixture = "path /conferenceMapper\ndelay-ms 3600000\nbody {}\n"});
  ASSERT_TRUE(service.has_value()) << service.error().text;
  run.meet = std::move(*service);
  run.fake.listen(1, "", "follow");
  ASSERT_NO_FATAL_FAILURE(run.startBot({.wrapper = {*prlimit, "--nofile=64"}}));
  ASSERT_TRUE(run.fake.waitForListenStart(1));
  const testsupport::Burst burst = testsupport::mixedBurst(0, kMeetings);
  run.fake.appendEvents(1, burst.events);
  const Progress p =
      run.waitForProgress(kMeetings, {.stall = 45s, .limit = 60s});
  std::cout << kMeetings
            << " meetings at a service that never answers, 64 descriptors: "
            << p;
  if (!p.arrivals.empty()) {
    std::cout << "; first after " << seconds(p.arrivals.front())
              << " s, median " << seconds(p.arrivals[p.arrivals.size() / 2])
              << " s, last " << seconds(p.arrivals.back()) << " s";
  }
  std::cout << "\n";
  EXPECT_TRUE(p.done()) << p;
  if (!p.arrivals.empty()) {
    EXPECT_GE(p.arrivals.front(), 29s);
    EXPECT_LE(p.arrivals.back(), testsupport::kSanitized ? 38s : 33s);
  }
  (void)run.finish();
  for (const ChatRequest& r : run.chatRequests()) {
    EXPECT_EQ(r.body, testsupport::kApology) << r.conv;
  }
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
