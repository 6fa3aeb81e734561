// The running bot's one loop: whatever the burst, its waits hold no thread,
// and it behaves the same with /proc mounted for processes only, as the
// packaged unit shows it.

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jitsi.h"
#include "lib/process.h"
#include "tests/support/fault_run.h"
#include "tests/support/machine_limits.h"
#include "tests/support/process_watch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FaultRun;
using testsupport::Progress;

// The most threads the running bot has: its loop's, the meeting lookups'
// and those that start clients (and a sanitizer's own).
constexpr long kLoopThreads = 2 + static_cast<long>(lib::kMaxSpawnThreads) +
                              (testsupport::kSanitized ? 1 : 0);

// 500 greetings whose sends each take 2 s, and 50 meetings at a service
// that takes 1 s a lookup, all at once: every one is waited for on the
// loop, so the bot runs them side by side on its loop's thread, the
// meeting lookups' one and the few that start clients, where a thread a
// waiting handler would be hundreds.
TEST(Loop, ABurstOfSlowRequestsHoldsNoThreadOfItsOwn) {
  if (botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  constexpr std::size_t kGreetings = 500;
  constexpr std::size_t kMeetings = 50;
  // The loop, the meeting lookups' thread and those that start clients,
  // and ThreadSanitizer's own. The proxy's host is an address, so no name
  // lookup thread starts.
  constexpr long kThreads = kLoopThreads;
  FaultRun run;
  ASSERT_TRUE(testsupport::startMeetings(run, 1000ms));
  run.fake.delay("api.send", 2000ms);
  run.fake.listen(1, "", "follow");
  ASSERT_NO_FATAL_FAILURE(run.startBot());
  ASSERT_TRUE(run.fake.waitForListenStart(1));
  const testsupport::Burst burst =
      testsupport::mixedBurst(kGreetings, kMeetings);
  testsupport::Peaks peaks;
  const int pid = run.bot->pid();
  run.fake.appendEvents(1, burst.events);
  const Progress p = run.waitForProgress(
      burst.want.size(), {.stall = 20s, .sample = [&] { peaks.sample(pid); }});
  std::cout << kGreetings << " greetings in 2 s sends and " << kMeetings
            << " meetings at a 1 s service: " << p << "; at most "
            << peaks.threads << " threads\n";
  EXPECT_TRUE(p.done()) << p;
  EXPECT_LE(peaks.threads, kThreads);
  // Side by side: far less than one send after another would take.
  EXPECT_LT(p.took, 30s);
  EXPECT_EQ(run.finish(), std::vector<std::string>{"Starting..."});
  const testsupport::Tally t = run.tally(burst.want);
  EXPECT_TRUE(t.allRight()) << t;
}

// systemd's ProcSubset=pid hides all of /proc but the processes (the load
// average among them): a burst of slow requests under a descriptor limit is
// answered in full there too, on no more threads than anywhere else.
TEST(Loop, ABurstIsAnsweredWithProcForProcessesOnly) {
  if (botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting /proc takes root";
  }
  const std::optional<std::string> prlimit =
      testsupport::systemProgram("prlimit");
  if (!prlimit) {
    GTEST_SKIP() << "no prlimit on this machine";
  }
  FaultRun run;
  ASSERT_TRUE(testsupport::startMeetings(run, 200ms));
  run.fake.delay("api.send", 500ms);
  run.fake.listen(1, "", "follow");
  ASSERT_NO_FATAL_FAILURE(
      run.startBot({.wrapper = {IN_PID_PROC_PATH, *prlimit, "--nofile=64"}}));
  ASSERT_TRUE(run.fake.waitForListenStart(1));
  const testsupport::Burst burst = testsupport::mixedBurst(500, 50);
  testsupport::Peaks peaks;
  const int pid = run.bot->pid();
  run.fake.appendEvents(1, burst.events);
  const Progress p = run.waitForProgress(
      burst.want.size(), {.stall = 20s, .sample = [&] { peaks.sample(pid); }});
  std::cout << "500 greetings and 50 meetings, 64 descriptors, /proc for "
               "processes only: "
            << p << "; at most " << peaks.threads << " threads\n";
  EXPECT_TRUE(p.done()) << p;
  EXPECT_LE(peaks.threads, kLoopThreads);
  const std::vector<std::string> log = run.finish();
  const testsupport::Tally t = run.tally(burst.want);
  EXPECT_TRUE(t.allRight()) << t;
  testsupport::expectOnlyShortageNotes(log);
}

}  // namespace
