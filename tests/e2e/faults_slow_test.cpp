// Faults that take long to show, labelled "slow": ctest -L slow runs them
// (CI does); the everyday suite leaves them out. The real meetingbot
// against the Keybase client test double and the local meeting service;
// checked is what an operator sees.

#include <sys/resource.h>
#include <unistd.h>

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
#include "tests/support/machine_limits.h"
#include "tests/support/process_watch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Burst;
using testsupport::ChatRequest;
using testsupport::ClientRunWatch;
using testsupport::FaultRun;
using testsupport::Progress;

// The time limit of every chat request.
constexpr auto kRequestLimit = 60s;

double seconds(std::chrono::milliseconds d) {
  return static_cast<double>(d.count()) / 1000;
}

// The wrapper that gives the bot n descriptors, or nullopt (with the reason
// in why) when this machine cannot.
std::optional<std::vector<std::string>> withDescriptors(long n,
                                                        std::string& why) {
  const std::optional<std::string> prlimit =
      testsupport::systemProgram("prlimit");
  if (!prlimit) {
    why = "no prlimit on this machine";
    return std::nullopt;
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 ||
      (rl.rlim_max < static_cast<rlim_t>(n) && ::geteuid() != 0)) {
    why = "cannot raise the descriptor limit to " + std::to_string(n);
    return std::nullopt;
  }
  return std::vector<std::string>{*prlimit, "--nofile=" + std::to_string(n)};
}

// A meeting service that accepts the request and then says nothing: the
// bot gives up at its 30-second limit and posts the apology.
TEST(SlowFaults, AServiceThatStallsPastTheLimitGetsTheApologyAtTheLimit) {
  if (botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  testsupport::FaultRun run;
  auto service = testsupport::MeetService::start(
      {.fixture = "path /conferenceMapper\ndelay-ms 45000\n"
                  "body {\"message\":\"\",\"id\":1234567890}\n"});
  ASSERT_TRUE(service.has_value()) << service.error().text;
  run.meet = std::move(*service);
  run.fake.listen(1, testsupport::chatLine("room", 15, "!jitsi"), "stay");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(run.startBot());
  ASSERT_TRUE(run.waitForChatRequests(1, 60s));
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout
      << "apology after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms\n";
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 40s);
  const std::vector<ChatRequest> sent = run.chatRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].conv, "room");
  EXPECT_EQ(sent[0].body, testsupport::kApology);
  const std::vector<std::string> log = run.finish();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[1].starts_with("conference ID lookup failed: ")) << log[1];
}

// Every chat request's "send" never ends: the client neither answers nor
// exits, whatever the bot does short of killing it. Each request has a time
// limit: the bot kills the client then, reaps it and counts the request as
// failed (nothing logged, nothing tried again), so within that limit of the
// burst every hung client is gone, the handler threads with them, and
// nothing is left behind once the bot is stopped.
TEST(SlowFaults, HungChatRequestsAreKilledAndReapedAtTheirTimeLimit) {
  constexpr std::size_t kEvents = 2000;
  std::string why;
  // Room for every request at once: each handler is counted at the four
  // descriptors a meeting request may hold, besides what the bot keeps.
  const auto wrapper = withDescriptors(5 * kEvents, why);
  if (!wrapper) {
    GTEST_SKIP() << why;
  }
  FaultRun run;
  run.fake.answer("api.send", "", "hang");
  const Burst burst = testsupport::mixedBurst(kEvents, 0);
  run.fake.listen(1, burst.events, "stay");
  ASSERT_NO_FATAL_FAILURE(run.startBot({.wrapper = *wrapper}));
  ClientRunWatch runs(run.bot->pid());
  auto sample = [&, next = std::chrono::steady_clock::now()]() mutable {
    if (std::chrono::steady_clock::now() >= next) {
      runs.sample();
      next = std::chrono::steady_clock::now() + 250ms;
    }
  };
  const Progress made = run.waitForProgress(kEvents, {.sample = sample});
  std::cout << "requests made: " << made << "\n";
  ASSERT_TRUE(made.done()) << made;
  // Every hung run must be gone by its limit after the last one started.
  const auto madeAt = std::chrono::steady_clock::now();
  const bool gone = testsupport::pollUntil(
      [&] {
        sample();
        return runs.running() == 0;
      },
      kRequestLimit + 15s);
  std::cout << runs.seen() << " client runs; "
            << (gone ? "none" : std::to_string(runs.running()))
            << " still running "
            << seconds(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - madeAt))
            << " s after the last request; the longest ran "
            << seconds(runs.longest()) << " s\n";
  EXPECT_TRUE(gone) << runs.running() << " hung client runs still running";
  EXPECT_LT(runs.longest(), kRequestLimit + 10s);
  // The handler threads end with their requests.
  long threads = 0;
  EXPECT_TRUE(testsupport::pollUntil(
      [&] {
        threads = testsupport::procStatus(run.bot->pid(), "Threads");
        return threads <= 40;
      },
      10s))
      << threads << " threads";
  const std::vector<std::string> log = run.finish();
  const std::size_t orphans = runs.endOrphans();
  EXPECT_EQ(orphans, 0u) << "client runs left running after the bot ended";
  // One request each: a request that failed is not made again.
  const testsupport::Tally t = run.tally(burst.want);
  EXPECT_TRUE(t.allRight()) << t;
  testsupport::expectOnlyShortageNotes(log);
}

// A flood of requests that hang, then conversations whose requests are
// answered: with descriptors for a few hundred requests at once, the hung
// ones hold them only up to their time limit, so the rest of the burst
// still gets its welcomes, a round of time limits later for every few
// hundred hung requests. (Five hundred of them are more than fit at once,
// about 250, and take two rounds, about two minutes.)
TEST(SlowFaults, RequestsAfterAFloodOfHungOnesAreStillMade) {
  constexpr std::size_t kHung = 500;
  constexpr std::size_t kAnswered = 500;
  std::string why;
  const auto wrapper = withDescriptors(1024, why);
  if (!wrapper) {
    GTEST_SKIP() << why;
  }
  FaultRun run;
  run.fake.set("api.send", "select", "\"conversation_id\":\"hung\thung\n");
  run.fake.answer("hung", "", "hang");
  std::string events;
  std::map<std::string, testsupport::Reply> want;
  for (std::size_t i = 0; i < kHung; ++i) {
    const std::string conv = "hung" + std::to_string(i);
    events += testsupport::convLine(conv);
    want[conv] = testsupport::Reply::Welcome;
  }
  const Burst answered = testsupport::mixedBurst(kAnswered, 0);
  events += answered.events;
  want.insert(answered.want.begin(), answered.want.end());
  run.fake.listen(1, events, "stay");
  ASSERT_NO_FATAL_FAILURE(run.startBot({.wrapper = *wrapper}));
  ClientRunWatch runs(run.bot->pid());
  auto sample = [&, next = std::chrono::steady_clock::now()]() mutable {
    if (std::chrono::steady_clock::now() >= next) {
      runs.sample();
      next = std::chrono::steady_clock::now() + 500ms;
    }
  };
  // Between rounds nothing comes while the hung requests wait out their
  // limit.
  const Progress p = run.waitForProgress(
      want.size(),
      {.stall = kRequestLimit + 30s, .limit = 900s, .sample = sample});
  std::size_t welcomed = 0;
  for (const ChatRequest& r : run.chatRequests()) {
    welcomed += answered.want.contains(r.conv) ? 1 : 0;
  }
  std::cout << kHung << " hung requests, then " << kAnswered
            << " answered ones, with 1024 descriptors: " << p << "; "
            << welcomed << " of the " << kAnswered
            << " answered conversations welcomed; the longest run "
            << seconds(runs.longest()) << " s\n";
  EXPECT_TRUE(p.done()) << p;
  EXPECT_EQ(welcomed, kAnswered);
  const std::vector<std::string> log = run.finish();
  // The last hung runs are still within their limit when the bot is
  // stopped, and nothing ends them then.
  (void)runs.endOrphans();
  const testsupport::Tally t = run.tally(want);
  EXPECT_TRUE(t.allRight()) << t;
  testsupport::expectOnlyShortageNotes(log);
}

// Meetings at once at a service that takes every request and never
// answers: each meeting has one time limit, of 30 seconds, for all it
// waits for, so every one of them gets the apology at that limit, none
// queued behind the others' limits. With 64 descriptors the room runs
// short too, and each limit still runs from its meeting's own start.
struct NeverAnsweringCase {
  const char* name;
  std::size_t meetings;
  long descriptors;  // 0: the bot's own limit
  std::chrono::seconds waitFor;
  std::chrono::seconds lastBy;
  std::chrono::seconds lastBySanitized;
  // Whether the log holds exactly one failed lookup for each meeting (a
  // shortage adds notes of its own).
  bool eachLookupLogged;
};

void PrintTo(const NeverAnsweringCase& c, std::ostream* os) { *os << c.name; }

class SlowNeverAnsweringService
    : public ::testing::TestWithParam<NeverAnsweringCase> {};

TEST_P(SlowNeverAnsweringService, EveryMeetingGetsTheApologyAtTheLimit) {
  const NeverAnsweringCase& c = GetParam();
  if (botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  std::vector<std::string> wrapper;
  if (c.descriptors > 0) {
    std::string why;
    std::optional<std::vector<std::string>> w =
        withDescriptors(c.descriptors, why);
    if (!w) {
      GTEST_SKIP() << why;
    }
    wrapper = std::move(*w);
  }
  FaultRun run;
  auto service = testsupport::MeetService::start(
      {.fixture = "path /conferenceMapper\ndelay-ms 3600000\nbody {}\n"});
  ASSERT_TRUE(service.has_value()) << service.error().text;
  run.meet = std::move(*service);
  run.fake.listen(1, "", "follow");
  ASSERT_NO_FATAL_FAILURE(run.startBot({.wrapper = wrapper}));
  ASSERT_TRUE(run.fake.waitForListenStart(1));
  const Burst burst = testsupport::mixedBurst(0, c.meetings);
  run.fake.appendEvents(1, burst.events);
  const Progress p =
      run.waitForProgress(c.meetings, {.stall = c.waitFor, .limit = c.waitFor});
  std::cout << c.meetings << " meetings at a service that never answers ("
            << c.name << "): " << p;
  if (!p.arrivals.empty()) {
    std::cout << "; first after " << seconds(p.arrivals.front())
              << " s, median " << seconds(p.arrivals[p.arrivals.size() / 2])
              << " s, last " << seconds(p.arrivals.back()) << " s";
  }
  std::cout << "\n";
  EXPECT_TRUE(p.done()) << p;
  if (!p.arrivals.empty()) {
    EXPECT_GE(p.arrivals.front(), 29s);
    EXPECT_LE(p.arrivals.back(),
              testsupport::kSanitized ? c.lastBySanitized : c.lastBy);
  }
  const std::vector<std::string> log = run.finish();
  for (const ChatRequest& r : run.chatRequests()) {
    EXPECT_EQ(r.body, testsupport::kApology) << r.conv;
  }
  if (c.eachLookupLogged && p.done()) {
    ASSERT_EQ(log.size(), c.meetings + 1);
    for (std::size_t i = 1; i < log.size(); ++i) {
      EXPECT_TRUE(log[i].starts_with("conference ID lookup failed: "))
          << log[i];
    }
  }
}

const NeverAnsweringCase kNeverAnsweringCases[] = {
    {.name = "TwoHundred",
     .meetings = 200,
     .descriptors = 0,
     .waitFor = 40s,
     .lastBy = 35s,
     .lastBySanitized = 35s,
     .eachLookupLogged = true},
    {.name = "FortyWith64Descriptors",
     .meetings = 40,
     .descriptors = 64,
     .waitFor = 60s,
     .lastBy = 33s,
     .lastBySanitized = 38s,
     .eachLookupLogged = false},
};

INSTANTIATE_TEST_SUITE_P(
    SlowFaults, SlowNeverAnsweringService,
    ::testing::ValuesIn(kNeverAnsweringCases),
    [](const ::testing::TestParamInfo<NeverAnsweringCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
