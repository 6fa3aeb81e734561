// The running bot at the limits of the machine: a process limit, a cgroup's
// pids.max or memory limit, a descriptor limit, a client that stops
// answering. Whatever the limit, every event is answered, only later, and
// the bot neither stalls nor grows without bound. The real meetingbot
// against the Keybase client test double and the local meeting service;
// checked is what an operator sees: the requests the client received, the
// log, the exit status, and the bot's threads, children and memory in /proc
// and in its cgroup.

#include "tests/support/machine_limits.h"

#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jitsi.h"
#include "tests/support/fault_run.h"
#include "tests/support/process_watch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Burst;
using testsupport::expectOnlyShortageNotes;
using testsupport::FaultRun;
using testsupport::Limit;
using testsupport::LimitCase;
using testsupport::Progress;
using testsupport::startMeetings;

double mib(long kib) { return static_cast<double>(kib) / 1024; }

// --- A burst of greetings and meetings under one limit of the machine ---

class BurstUnderALimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(BurstUnderALimit, EveryEventGetsItsReply) {
  testsupport::checkBurstUnderLimit(GetParam());
}

// Each meeting waits at the service, a second (half a second where all 500
// are meetings), so that many are in flight together, as in a burst at a
// slow service. The case under a descriptor limit, where few requests fit
// at once, runs long: it is among the slow tests. Under 64 descriptors,
// meetings at a service that answers at once: each lookup costs its socket,
// the name lookup's socket pair and the certificate file, and none may run
// short of them. Under 64 MiB, greetings whose answers are 15 MiB long:
// what the bot reads of them must fit beside everything else in flight.
const LimitCase kLimitCases[] = {
    {"TasksOfTheUser40", Limit::Tasks, 40, 500, 200, 20ms, 1000ms},
    {"PidsMax40", Limit::CgroupTasks, 40, 500, 200, 20ms, 1000ms},
    {"Memory64MiB", Limit::CgroupMemory, 64L << 20, 0, 500, 0ms, 500ms},
    {"Descriptors64", Limit::Descriptors, 64, 0, 200, 0ms, 0ms},
    {"Memory64MiBLongAnswers", Limit::CgroupMemory, 64L << 20, 300, 0, 0ms, 0ms,
     1, std::size_t{15} << 20},
};

INSTANTIATE_TEST_SUITE_P(MachineLimits, BurstUnderALimit,
                         ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& param) {
                           return std::string(param.param.name);
                         });

// --- A client whose chat requests never return ---

// Every greeting's "send" hangs until the test lets the client go. Each
// waiting handler holds at least one descriptor (its request's pipe), so
// under RLIMIT_NOFILE n no more than n requests can wait at once, and a
// bot that started a thread for every event anyway would hold one thread
// per event, all but n of them waiting for a descriptor. The bot keeps its
// threads and children within that budget while the rest of the burst
// waits in its queue; once the client answers again, every event gets its
// reply.
TEST(MachineLimits, AHungChatApiHoldsNoMoreThanTheDescriptorBudget) {
  const std::optional<std::string> prlimit =
      testsupport::systemProgram("prlimit");
  if (!prlimit) {
    GTEST_SKIP() << "no prlimit on this machine";
  }
  constexpr std::size_t kEvents = 2000;
  constexpr long kDescriptors = 1024;
  // A few threads of its own (the loop, the transfer thread, the
  // spawning threads) beside the handlers' clients.
  constexpr long kOwnThreads = 16;
  FaultRun run;
  run.fake.answer("api.send",
                  R"({"result":{"message":"message sent","id":1}})"
                  "\n",
                  "until released");
  const Burst burst = testsupport::mixedBurst(kEvents, 0);
  run.fake.listen(1, burst.events, "stay");
  ASSERT_NO_FATAL_FAILURE(run.startBot(
      {.wrapper = {*prlimit, "--nofile=" + std::to_string(kDescriptors)}}));

  // The requests that can start, start; then none comes for a while.
  testsupport::Peaks peaks;
  const Progress hung = run.waitForProgress(
      kEvents,
      {.stall = 2s, .sample = [&] { peaks.sample(run.bot->pid(), true); }});
  std::cout << kEvents << " events while the chat api never returns, with "
            << kDescriptors << " descriptors: " << hung << "; at peak "
            << peaks.threads << " threads, " << peaks.children << " children, "
            << mib(peaks.rssKib) << " MiB\n";
  EXPECT_LE(peaks.threads, kDescriptors + kOwnThreads)
      << "more threads than the descriptors could ever serve";
  EXPECT_LT(peaks.children, static_cast<std::size_t>(kDescriptors));
  EXPECT_GT(hung.got, 0u) << "no request was made";

  run.fake.release("released");
  const Progress all = run.waitForProgress(kEvents, {});
  std::cout << "once the chat api answers again: " << all << "\n";
  EXPECT_TRUE(all.done()) << all;
  const std::vector<std::string> log = run.finish();
  const testsupport::Tally t = run.tally(burst.want);
  EXPECT_TRUE(t.allRight()) << t;
  expectOnlyShortageNotes(log);
}

// --- Memory after a burst ---

// Resident memory once start-up has settled: the same for 200 ms running.
std::optional<long> settledRssKib(
    int pid,
    long testsupport::ProcMemory::*part = &testsupport::ProcMemory::rssKib) {
  long last = -1;
  int same = 0;
  const bool settled = testsupport::pollUntil(
      [&] {
        const auto m = testsupport::procMemory(pid);
        const long now = m ? (*m).*part : -1;
        same = now == last ? same + 1 : 0;
        last = now;
        return same >= 10;
      },
      testsupport::kDeadline);
  return settled ? std::optional(last) : std::nullopt;
}

// A burst of greetings and meetings at once swells the bot's memory with
// the threads, buffers and connections of the handlers; within seconds of
// the last reply it is back near its idle figure, not held for good.
TEST(MachineLimits, MemoryComesBackAfterABurst) {
  if (testsupport::kSanitized) {
    GTEST_SKIP() << "a sanitizer holds on to freed memory by design";
  }
  if (botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  constexpr long kSlackKb = 5L * 1024;
  constexpr auto kSettle = 5s;
  FaultRun run;
  ASSERT_TRUE(startMeetings(run));
  run.fake.listen(1, "", "follow");
  ASSERT_NO_FATAL_FAILURE(run.startBot());
  const int pid = run.bot->pid();
  ASSERT_TRUE(run.fake.waitForListenStart(1));
  // A first greeting and meeting bring in the pages of the libraries they
  // use (TLS above all), which stay mapped from then on: idle is measured
  // after them.
  std::map<std::string, testsupport::Reply> want = {
      {"warm", testsupport::Reply::Welcome},
      {"warmroom", testsupport::Reply::Meeting}};
  run.fake.appendEvents(1, testsupport::convLine("warm") +
                               testsupport::chatLine("warmroom", 1, "!jitsi"));
  ASSERT_TRUE(run.waitForProgress(want.size(), {}).done());
  // The bot's own memory: what a burst adds to the pages of its libraries
  // stays mapped, and is no memory it could give back.
  const std::optional<long> idle =
      settledRssKib(pid, &testsupport::ProcMemory::anonKib);
  ASSERT_TRUE(idle.has_value());

  Burst burst = testsupport::mixedBurst(2000, 200);
  want.merge(burst.want);
  testsupport::Peaks peaks;
  run.fake.appendEvents(1, burst.events);
  const Progress p =
      run.waitForProgress(want.size(), {.sample = [&] { peaks.sample(pid); }});
  ASSERT_TRUE(p.done()) << p;
  const auto last = std::chrono::steady_clock::now();
  long after = 0;
  const bool back = testsupport::pollUntil(
      [&] {
        const auto m = testsupport::procMemory(pid);
        after = m ? m->anonKib : 0;
        return after <= *idle + kSlackKb;
      },
      kSettle);
  std::cout
      << "own resident memory idle " << mib(*idle) << " MiB, at peak (all) "
      << mib(peaks.rssKib) << " MiB (" << peaks.threads << " threads), then "
      << mib(after) << " MiB ("
      << testsupport::procStat(pid).value_or(testsupport::ProcStat{}).threads
      << " threads) "
      << std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - last)
             .count()
      << " ms after the last reply\n";
  EXPECT_TRUE(back) << "still " << mib(after) << " MiB after "
                    << kSettle.count() << " s, against " << mib(*idle)
                    << " MiB idle";
  const std::vector<std::string> log = run.finish();
  EXPECT_TRUE(run.tally(want).allRight()) << run.tally(want);
  expectOnlyShortageNotes(log);
}

}  // namespace
