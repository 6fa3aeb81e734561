// Start-up calls that hang, at their real 30-second limit, labelled "slow":
// ctest -L slow runs them (CI does). The real meetingbot against the Keybase
// client test double; checked is what an operator sees: the log, the runs of
// the client and the bot's children.

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bot_process.h"
#include "tests/support/fake_keybase.h"
#include "tests/support/process_watch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BotProcess;
using testsupport::FakeKeybase;
using Argv = std::vector<std::string>;

// Starts the bot on fake and checks that start-up goes on 30 seconds after
// the call that hangs: "Starting..." is logged, the event stream starts, and
// the hung client was ended and reaped.
void expectStartAfterTheLimit(const FakeKeybase& fake,
                              const std::string& hungArgs) {
  const auto start = std::chrono::steady_clock::now();
  BotProcess bot({.env = fake.env()});
  ASSERT_TRUE(bot.waitForEntry("Starting...", 60s)) << bot.stderrText();
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout
      << "Starting... after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms\n";
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 45s);
  ASSERT_TRUE(fake.waitForListenStart(1));
  for (const auto& child : testsupport::childrenOf(bot.pid())) {
    EXPECT_EQ(child.command.find(hungArgs), std::string::npos)
        << "still there: " << child.command;
  }
  const std::vector<Argv> runs = fake.invocations();
  ASSERT_GE(runs.size(), 4u);
  EXPECT_EQ(Argv(runs[0].begin() + 1, runs[0].end()), (Argv{"status", "-j"}));
  EXPECT_EQ(Argv(runs[1].begin() + 1, runs[1].end()),
            (Argv{"version", "-S", "-f", "s"}));
  EXPECT_EQ(runs[2][1] + " " + runs[2][2], "chat api");
  EXPECT_EQ(runs[3][1] + " " + runs[3][2], "chat api-listen");
  EXPECT_TRUE(testsupport::zombiesLeft(bot.pid()).empty());
  EXPECT_EQ(bot.logEntries(), std::vector<std::string>{"Starting..."});
}

TEST(SlowStartup, AnIdentityQueryThatNeverEndsIsGivenUpAtTheLimit) {
  FakeKeybase fake;
  fake.delay("status", 1h);
  expectStartAfterTheLimit(fake, " status -j");
}

TEST(SlowStartup, AVersionQueryThatNeverEndsIsGivenUpAtTheLimit) {
  FakeKeybase fake;
  fake.delay("version", 1h);
  expectStartAfterTheLimit(fake, " version -S");
}

TEST(SlowStartup, AnAdvertisementWhoseClientRunsOnIsGivenUpAtTheLimit) {
  FakeKeybase fake;
  fake.answer("api.advertisecommands", R"({"result":{}})", "linger");
  expectStartAfterTheLimit(fake, "advertisecommands");
}

}  // namespace
