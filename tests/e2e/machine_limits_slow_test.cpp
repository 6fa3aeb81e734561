// The running bot at the limits of the machine, the cases that take long
// (labelled "slow"; see machine_limits_test.cpp for the others): a burst
// under a descriptor limit so tight that only a few requests fit at once.

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jitsi.h"
#include "tests/support/fault_run.h"
#include "tests/support/machine_limits.h"
#include "tests/support/process_watch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Limit;
using testsupport::LimitCase;

class SlowBurstUnderALimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SlowBurstUnderALimit, EveryEventGetsItsReply) {
  testsupport::checkBurstUnderLimit(GetParam());
}

// 2,000 greetings and 50 meetings, each meeting a second at the service,
// with 16 descriptors: the meetings must wait for a connection, not get the
// apology. Client runs that each hold six tasks (a client with threads of
// its own), under a process limit of 40: what a run costs is what it
// really holds, not one task.
const LimitCase kLimitCases[] = {
    {"Descriptors16", Limit::Descriptors, 16, 2000, 50, 0ms, 1000ms},
    {"TasksOfTheUser40SixTasksARun", Limit::Tasks, 40, 500, 200, 20ms, 1000ms,
     6},
};

INSTANTIATE_TEST_SUITE_P(MachineLimits, SlowBurstUnderALimit,
                         ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& param) {
                           return std::string(param.param.name);
                         });

// A limit lowered while a burst runs. The bot starts with room for a few
// hundred requests at once, so that hundreds of handlers are busy when the
// limit comes down; each request takes a while.
class SlowLimitLoweredWhileRunning
    : public ::testing::TestWithParam<testsupport::LoweredCase> {};

TEST_P(SlowLimitLoweredWhileRunning, TheBotKeepsMakingProgress) {
  testsupport::checkLimitLoweredWhileRunning(GetParam());
}

const testsupport::LoweredCase kLoweredCases[] = {
    {"PidsMax600To40", Limit::CgroupTasks, 600, 40, 2200, 300ms},
    // Held past a chat request's time limit, then lifted: every greeting is
    // still sent, none dropped for the wait.
    {"PidsMax600To40HeldThenLifted", Limit::CgroupTasks, 600, 40, 2000, 300ms,
     0, 0ms, 70s},
    {"TasksOfTheUser600To40", Limit::Tasks, 600, 40, 2200, 300ms},
    {"Descriptors1024To64", Limit::Descriptors, 1024, 64, 2000, 300ms, 200,
     1000ms},
    {"Memory1GiBTo128MiB", Limit::CgroupMemory, 1L << 30, 128L << 20, 2200,
     300ms},
};

INSTANTIATE_TEST_SUITE_P(
    MachineLimits, SlowLimitLoweredWhileRunning,
    ::testing::ValuesIn(kLoweredCases),
    [](const ::testing::TestParamInfo<testsupport::LoweredCase>& param) {
      return std::string(param.param.name);
    });

// --- Memory after a long mixed run ---

// A payment of 1 XLM to the bot that was sent, as a chat message shows it.
std::string sentPayment(const std::string& id) {
  return R"([{"username":"quorvelbot","paymentText":"+1XLM@quorvelbot","result":{"resultTyp":0,"sent":")" +
         id + R"("}}])";
}

// A wallet line for payment id with the status statusSimplified.
std::string walletLine(const std::string& id, int status) {
  return R"({"type":"wallet","notification":{"summary":{"id":")" + id +
         R"(","statusSimplified":)" + std::to_string(status) + "}}}\n";
}

// One round of a long mixed run: what the client writes and how many of
// each reply it must bring.
struct Round {
  std::string lines;
  std::size_t count = 0;  // lines
  std::size_t welcomes = 0;
  std::size_t meetings = 0;
  std::size_t thanks = 0;
  std::vector<std::string> paid;  // the sent payments it remembers
};

// Ten lines at a time: four new conversations, a meeting, a meeting in a
// message that carries a sent payment (the bot remembers it before it
// answers, so once the answer is in, the payment is remembered), the
// completion of a payment of the round before (thanked), a payment still
// pending (nothing), and two lines that do not decode (logged).
Round mixedRound(std::size_t round, std::size_t tens,
                 const std::vector<std::string>& completed) {
  Round r;
  const std::string tag = std::to_string(round) + "_";
  for (std::size_t i = 0; i < tens; ++i) {
    const std::string n = tag + std::to_string(i);
    for (int g = 0; g < 4; ++g) {
      r.lines += testsupport::convLine("g" + n + "_" + std::to_string(g));
    }
    r.lines += testsupport::chatLine("m" + n, 1 + i, "!jitsi");
    const std::string payment = "pay" + n;
    r.lines +=
        testsupport::chatLine("p" + n, 1 + i, "!jitsi", sentPayment(payment));
    r.paid.push_back(payment);
    if (i < completed.size()) {
      r.lines += walletLine(completed[i], 3);
      ++r.thanks;
    } else {
      r.lines += walletLine("unknown" + n, 3);
    }
    r.lines += walletLine("pending" + n, 1);
    r.lines += R"({"type":"chat","source":"remote","msg":{"id":"seven"}})"
               "\n";
    r.lines += R"({"type":"chat_conv","conv":{"id":7}})"
               "\n";
    r.count += 10;
    r.welcomes += 4;
    r.meetings += 2;
  }
  return r;
}

// A long run of everything the bot handles (greetings, meetings, payments
// remembered and later thanked, lines that fail to decode) swells its
// memory only for a while: ten seconds after the last reply its resident
// memory is small again, and it never grew beyond a modest peak.
TEST(SlowMachineLimits, MemoryComesBackAfterALongMixedRun) {
  if (testsupport::kSanitized) {
    GTEST_SKIP() << "a sanitizer holds on to freed memory by design";
  }
  if (botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  constexpr std::size_t kRounds = 10;
  constexpr std::size_t kTensPerRound = 1000;  // 10,000 lines a round
  constexpr long kAfterKib = 32L * 1024;
  constexpr long kPeakKib = 64L * 1024;
  testsupport::FaultRun run;
  ASSERT_TRUE(testsupport::startMeetings(run));
  run.fake.listen(1, "", "follow");
  ASSERT_NO_FATAL_FAILURE(run.startBot());
  const int pid = run.bot->pid();
  ASSERT_TRUE(run.fake.waitForListenStart(1));

  testsupport::Peaks peaks;
  std::size_t lines = 0;
  std::size_t want = 0;
  std::size_t welcomes = 0;
  std::size_t meetings = 0;
  std::size_t thanks = 0;
  std::vector<std::string> paid;
  for (std::size_t round = 0; round < kRounds; ++round) {
    const Round r = mixedRound(round, kTensPerRound, paid);
    run.fake.appendEvents(1, r.lines);
    lines += r.count;
    want += r.welcomes + r.meetings + r.thanks;
    welcomes += r.welcomes;
    meetings += r.meetings;
    thanks += r.thanks;
    const testsupport::Progress p =
        run.waitForProgress(want, {.sample = [&] { peaks.sample(pid); }});
    ASSERT_TRUE(p.done()) << "round " << round << ": " << p;
    paid = r.paid;
  }
  const auto last = std::chrono::steady_clock::now();
  std::optional<testsupport::ProcMemory> after;
  const bool back = testsupport::pollUntil(
      [&] {
        after = testsupport::procMemory(pid);
        return after && after->rssKib <= kAfterKib;
      },
      10s);
  ASSERT_TRUE(after);
  std::cout << lines << " lines, " << want << " replies; resident memory at "
            << "peak " << after->peakKib / 1024 << " MiB (" << peaks.threads
            << " threads), then " << after->rssKib / 1024 << " MiB "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - last)
                   .count()
            << " ms after the last reply\n";
  EXPECT_TRUE(back) << "still " << after->rssKib / 1024
                    << " MiB resident 10 s after the last reply";
  EXPECT_LE(after->peakKib, kPeakKib);

  const std::vector<std::string> log = run.finish();
  std::size_t gotWelcomes = 0;
  std::size_t gotMeetings = 0;
  std::size_t gotThanks = 0;
  for (const testsupport::ChatRequest& r : run.chatRequests()) {
    gotWelcomes += r.body.starts_with(testsupport::kWelcomeStart) ? 1 : 0;
    gotMeetings += r.body.starts_with(testsupport::kReplyStart) ? 1 : 0;
    gotThanks += r.body.starts_with("Thank you so much!") ? 1 : 0;
  }
  EXPECT_EQ(gotWelcomes, welcomes);
  EXPECT_EQ(gotMeetings, meetings);
  EXPECT_EQ(gotThanks, thanks);
  // Two entries for each line that did not decode, and nothing else.
  std::size_t errors = 0;
  for (const std::string& entry : log) {
    errors += entry == "---[ error ]---" ? 1 : 0;
  }
  EXPECT_EQ(errors, lines / 5);
  EXPECT_EQ(log.size(), 1 + 2 * errors);
}

}  // namespace
