// The running bot at the limits of the machine: a process limit, a cgroup's
// pids.max or memory limit, a descriptor limit, a client that stops
// answering. Whatever the limit, every event is answered, only later, and
// the bot neither stalls nor grows without bound. The real meetingbot
// against the Keybase client test double and the local meeting service;
// checked is what an operator sees: the requests the client received, the
// log, the exit status, and the bot's threads, children and memory in /proc
// and in its cgroup.

#include "tests/support/machine_limits.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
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
using testsupport::FaultRun;
using testsupport::MeetService;
using testsupport::Progress;

// The bot's log holds nothing but its start and notes that it waits out a
// shortage.
void expectOnlyShortageNotes(const std::vector<std::string>& log) {
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "Starting...");
  int shown = 0;
  for (std::size_t i = 1; i < log.size(); ++i) {
    if (!log[i].ends_with("retrying") && shown++ < 5) {
      ADD_FAILURE() << "logged: " << log[i];
    }
  }
}

// Starts the local meeting service for run, answering as the real one does
// after the delay; false (with a test failure) when it cannot start.
bool startMeetings(FaultRun& run, std::chrono::milliseconds delay = 0ms) {
  const std::string fixture =
      "path /conferenceMapper\ndelay-ms " + std::to_string(delay.count()) +
      "\nbody {\"message\":\"\",\"id\":1234567890,"
      "\"conference\":\"{conference}\"}\n"
      "path /phoneNumberList\n"
      "body {\"message\":\"\",\"numbers\":{\"US\":[\"+1.512.402.2718\"]},"
      "\"numbersEnabled\":true}\n";
  auto service =
      MeetService::start({.fixture = delay > 0ms ? fixture : std::string()});
  if (!service) {
    ADD_FAILURE() << service.error().text;
    return false;
  }
  run.meet = std::move(*service);
  return true;
}

double mib(long kib) {  // NOLINT(google-runtime-int)
  return static_cast<double>(kib) / 1024;
}

// --- A burst of greetings and meetings under one limit of the machine ---

enum class Limit {
  Tasks,        // RLIMIT_NPROC, the bot run as a user of its own
  CgroupTasks,  // pids.max of a cgroup of its own
  Descriptors,  // RLIMIT_NOFILE
  CgroupMemory  // the memory limit of a cgroup of its own, in bytes
};

struct LimitCase {
  const char* name;
  Limit limit;
  long value;  // NOLINT(google-runtime-int)
  std::size_t greetings;
  std::size_t meetings;
  // How long each chat request and each meeting request take, keeping
  // handlers busy.
  std::chrono::milliseconds sendDelay;
  std::chrono::milliseconds meetDelay;
};

// Names the case in gtest's messages.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class BurstUnderALimit : public ::testing::TestWithParam<LimitCase> {};

// Every event of a burst gets its one reply: each greeting its welcome,
// each "!jitsi" its meeting (never the apology, the meeting service being
// up), none lost or doubled. The bot is not killed, stays within the limit,
// and logs nothing but that it waits out the shortage. An unlimited bot
// would run hundreds of threads and client runs at once, each waiting for a
// task, descriptor or page that another holds: a bot that stalls shows here
// as replies that stop coming.
TEST_P(BurstUnderALimit, EveryEventGetsItsReply) {
  const LimitCase& c = GetParam();
  if (c.meetings > 0 && botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  if (c.limit == Limit::CgroupMemory && testsupport::kSanitized) {
    GTEST_SKIP() << "a sanitizer's own memory would fill the limit";
  }
  // Outlives the bot and its client runs.
  std::unique_ptr<testsupport::Cgroup> cgroup;
  FaultRun run;
  ASSERT_TRUE(startMeetings(run, c.meetDelay));
  FaultRun::Start how;
  int user = -1;
  switch (c.limit) {
    case Limit::Tasks:
      if (const auto why = testsupport::cannotRunAsAnotherUser()) {
        GTEST_SKIP() << *why;
      }
      user = testsupport::freshUserId();
      testsupport::shareWithOtherUsers(run);
      how.wrapper =
          testsupport::asUserWithTaskLimit(user, static_cast<int>(c.value));
      break;
    case Limit::CgroupTasks:
    case Limit::CgroupMemory: {
      auto made = testsupport::Cgroup::create(
          c.limit == Limit::CgroupTasks ? "pids" : "memory");
      if (!made) {
        GTEST_SKIP() << made.error().text;
      }
      cgroup = std::move(*made);
      const lib::Status set = c.limit == Limit::CgroupTasks
                                  ? cgroup->limitTasks(c.value)
                                  : cgroup->limitMemory(c.value);
      ASSERT_TRUE(set.has_value()) << set.error().text;
      how.wrapper = cgroup->wrapper();
      break;
    }
    case Limit::Descriptors: {
      const std::optional<std::string> prlimit =
          testsupport::systemProgram("prlimit");
      if (!prlimit) {
        GTEST_SKIP() << "no prlimit on this machine";
      }
      how.wrapper = {*prlimit, "--nofile=" + std::to_string(c.value)};
      break;
    }
  }
  const Burst burst = testsupport::mixedBurst(c.greetings, c.meetings);
  run.fake.listen(1, burst.events, "stay");
  if (c.sendDelay > 0ms) {
    run.fake.delay("api.send", c.sendDelay);
  }
  ASSERT_NO_FATAL_FAILURE(run.startBot(how));

  testsupport::Peaks peaks;
  std::size_t tasks = 0;  // of the user, or in the cgroup
  const Progress p = run.waitForProgress(
      burst.want.size(), {.sample = [&] {
        peaks.sample(run.bot->pid());
        if (user >= 0) {
          tasks = std::max(tasks, testsupport::tasksOfUser(user));
        } else if (c.limit == Limit::CgroupTasks) {
          tasks = std::max(
              tasks, static_cast<std::size_t>(std::max(0L, cgroup->tasks())));
        }
      }});
  std::cout << c.greetings << " greetings and " << c.meetings
            << " meetings under " << c.name << ": " << p << "; at peak "
            << peaks.threads << " threads, " << mib(peaks.rssKib) << " MiB";
  if (c.limit == Limit::Tasks || c.limit == Limit::CgroupTasks) {
    std::cout << ", " << tasks << " tasks";
  }
  if (c.limit == Limit::CgroupTasks) {
    std::cout << " (pids.peak " << cgroup->tasksPeak() << ", "
              << cgroup->tasksRefused() << " forks refused)";
  }
  if (c.limit == Limit::CgroupMemory) {
    std::cout << "; the cgroup's peak "
              << static_cast<double>(cgroup->memoryPeak()) / (1 << 20)
              << " MiB, " << cgroup->oomKills() << " processes killed";
  }
  std::cout << "\n";
  EXPECT_TRUE(p.done()) << p;
  if (cgroup && c.limit == Limit::CgroupMemory) {
    EXPECT_EQ(cgroup->oomKills(), 0) << "the kernel killed a process";
  }
  if (c.limit == Limit::Tasks || c.limit == Limit::CgroupTasks) {
    EXPECT_LE(tasks, static_cast<std::size_t>(c.value))
        << "the limit did not hold";
  }
  // Ends by the SIGTERM it sends, not before: a bot the kernel killed
  // fails here.
  const std::vector<std::string> log = run.finish();
  const testsupport::Tally t = run.tally(burst.want);
  EXPECT_TRUE(t.allRight()) << t;
  expectOnlyShortageNotes(log);
}

const LimitCase kLimitCases[] = {
    {"TasksOfTheUser40", Limit::Tasks, 40, 500, 200, 20ms, 1000ms},
    {"PidsMax40", Limit::CgroupTasks, 40, 500, 200, 20ms, 1000ms},
    {"Descriptors16", Limit::Descriptors, 16, 2000, 50, 0ms, 1000ms},
    {"Memory64MiB", Limit::CgroupMemory, 64L << 20, 0, 500, 0ms, 500ms},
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
  constexpr long kDescriptors = 1024;  // NOLINT(google-runtime-int)
  // A few threads of its own (listener, dispatcher, ...) beside the
  // handlers.
  constexpr long kOwnThreads = 16;  // NOLINT(google-runtime-int)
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
std::optional<long> settledRssKb(int pid) {  // NOLINT(google-runtime-int)
  long last = -1;                            // NOLINT(google-runtime-int)
  int same = 0;
  const bool settled = testsupport::pollUntil(
      [&] {
        const auto m = testsupport::procMemory(pid);
        const long now = m ? m->rssKib : -1;  // NOLINT(google-runtime-int)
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
  constexpr long kSlackKb = 8 * 1024;  // NOLINT(google-runtime-int)
  constexpr auto kSettle = 5s;
  FaultRun run;
  ASSERT_TRUE(startMeetings(run));
  run.fake.listen(1, "", "follow");
  ASSERT_NO_FATAL_FAILURE(run.startBot());
  const int pid = run.bot->pid();
  ASSERT_TRUE(run.fake.waitForListenStart(1));
  const std::optional<long> idle = settledRssKb(pid);  // NOLINT
  ASSERT_TRUE(idle.has_value());

  const Burst burst = testsupport::mixedBurst(2000, 200);
  testsupport::Peaks peaks;
  run.fake.appendEvents(1, burst.events);
  const Progress p = run.waitForProgress(
      burst.want.size(), {.sample = [&] { peaks.sample(pid); }});
  ASSERT_TRUE(p.done()) << p;
  const auto last = std::chrono::steady_clock::now();
  long after = 0;  // NOLINT(google-runtime-int)
  const bool back = testsupport::pollUntil(
      [&] {
        const auto m = testsupport::procMemory(pid);
        after = m ? m->rssKib : 0;
        return after <= *idle + kSlackKb;
      },
      kSettle);
  std::cout << "resident memory idle " << mib(*idle) << " MiB, at peak "
            << mib(peaks.rssKib) << " MiB (" << peaks.threads
            << " threads), then " << mib(after) << " MiB "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - last)
                   .count()
            << " ms after the last reply\n";
  EXPECT_TRUE(back) << "still " << mib(after) << " MiB after "
                    << kSettle.count() << " s, against " << mib(*idle)
                    << " MiB idle";
  const std::vector<std::string> log = run.finish();
  EXPECT_TRUE(run.tally(burst.want).allRight()) << run.tally(burst.want);
  expectOnlyShortageNotes(log);
}

}  // namespace
