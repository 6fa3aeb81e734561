// The event stream of the running bot: the real meetingbot against the
// Keybase client test double. Checked is what an operator sees: when the
// client is started (the double records each start and end), and the chat
// requests the events lead to.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bot_process.h"
#include "tests/support/fake_keybase.h"

namespace {

using testsupport::BotProcess;
using testsupport::FakeKeybase;

std::string convLine(std::string_view id) {
  return R"({"type":"chat_conv","conv":{"id":")" + std::string(id) +
         R"(","channel":{"name":"acme","members_type":"team"}}})"
         "\n";
}

// The gap between the end of run n and the start of run n + 1 (1-based).
std::chrono::nanoseconds gapAfter(const FakeKeybase& fake, int n) {
  std::int64_t end = -1;
  std::int64_t start = -1;
  for (const auto& e : fake.listenLog()) {
    if (!e.start && e.n == n) {
      end = e.monotonicNanos;
    }
    if (e.start && e.n == n + 1) {
      start = e.monotonicNanos;
    }
  }
  EXPECT_GE(end, 0) << "run " << n << " did not end";
  EXPECT_GE(start, 0) << "run " << n + 1 << " did not start";
  return std::chrono::nanoseconds(start - end);
}

// The client writes three events and exits: the bot handles all three (one
// welcome text each) and starts the client again at once, not after the
// pause it keeps for clients that fail.
TEST(EventStream, AClientThatEndsIsRestartedAtOnceAfterItsEventsAreHandled) {
  FakeKeybase fake;
  fake.listen(1, convLine("c1") + convLine("c2") + convLine("c3"), "exit 0");
  BotProcess bot({.env = fake.env()});
  ASSERT_TRUE(fake.waitForListenStart(2)) << bot.stderrText();
  ASSERT_TRUE(fake.waitForRequests(4));  // the advertisement and 3 welcomes
  int welcomes = 0;
  for (const auto& r : fake.requests()) {
    for (const char* id : {"c1", "c2", "c3"}) {
      if (r.find(std::string(R"("conversation_id":")") + id + "\"") !=
          std::string::npos) {
        ++welcomes;
      }
    }
  }
  EXPECT_EQ(welcomes, 3);
  EXPECT_LT(gapAfter(fake, 1), std::chrono::milliseconds(900));
}

// A logged-out client writes nothing and exits at once. The bot keeps
// trying, but after a pause that starts at one second and doubles, so it
// does not start processes in a busy loop.
TEST(EventStream, ALoggedOutClientIsRetriedAfterAGrowingPause) {
  FakeKeybase fake;
  fake.statusFromFixture("status-logged-out.json");
  fake.listen(0, "", "exit 1");
  BotProcess bot({.env = fake.env()});
  ASSERT_TRUE(bot.waitForEntry("Starting..."));
  ASSERT_TRUE(fake.waitForListenStart(3)) << bot.stderrText();
  EXPECT_GE(gapAfter(fake, 1), std::chrono::seconds(1));
  EXPECT_GE(gapAfter(fake, 2), std::chrono::seconds(2));
  EXPECT_LT(gapAfter(fake, 2), std::chrono::seconds(4));
}

}  // namespace
