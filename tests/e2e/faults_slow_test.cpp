// Faults that take long to show, labelled "slow": ctest -L slow runs them
// (CI does); the everyday suite leaves them out. The real meetingbot
// against the Keybase client test double and the local meeting service;
// checked is what an operator sees.

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jitsi.h"
#include "tests/support/fault_run.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChatRequest;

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

}  // namespace
