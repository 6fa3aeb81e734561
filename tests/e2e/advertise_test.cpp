// The command advertisement at start, as seen from outside the bot: the
// requests the Keybase client receives and the bot's log.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "jitsi.h"
#include "tests/support/bot_process.h"
#include "tests/support/fake_keybase.h"

namespace {

using testsupport::BotProcess;
using testsupport::FakeKeybase;

// The host is a build setting; with the default one this is the request the
// real client was recorded answering.
const std::string kDescription =
    "Starts a " + std::string(botcore::meetingHost) + " meeting";
const std::string kAdvertisement =
    R"({"Method":"advertisecommands","Params":{"Options":{"Alias":"","Advertisements":[{"type":"public","commands":[{"name":"jitsi","description":")" +
    kDescription + R"(","usage":""},{"name":"meeting","description":")" +
    kDescription + R"(","usage":""}]}]}}})";

// An argument list without the program name, which depends on how the bot
// found the client.
std::vector<std::string> argsOf(const std::vector<std::string>& argv) {
  return {argv.begin() + 1, argv.end()};
}

bool isChatApi(const std::vector<std::string>& argv) {
  return argv.size() >= 3 && argv[1] == "chat" && argv[2] == "api";
}

// What an operator can see of one start: every run of the client up to the
// start of the event stream, and the log by then.
struct Start {
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> log;
};

Start startUntilListening(const FakeKeybase& fake) {
  Start s;
  BotProcess::Options options;
  options.args = {"-debug"};
  options.env = fake.env();
  BotProcess bot(std::move(options));
  EXPECT_TRUE(bot.waitForEntry("Starting..."));
  EXPECT_TRUE(fake.waitForListenStart(1));
  for (const std::vector<std::string>& argv : fake.invocations()) {
    s.runs.push_back(argsOf(argv));
  }
  s.log = bot.logEntries();
  return s;
}

TEST(Advertisement, IsTheFirstChatRequestAfterTheQueriesAndBeforeStarting) {
  FakeKeybase fake;
  BotProcess::Options options;
  options.env = fake.env();
  BotProcess bot(std::move(options));
  ASSERT_TRUE(bot.waitForEntry("Starting..."));
  // Read at once: whatever ran before the entry is on record by now.
  const std::vector<std::vector<std::string>> runs = fake.invocations();

  ASSERT_GE(runs.size(), 3u);
  EXPECT_EQ(argsOf(runs[0]), (std::vector<std::string>{"status", "-j"}));
  EXPECT_EQ(argsOf(runs[1]),
            (std::vector<std::string>{"version", "-S", "-f", "s"}));
  EXPECT_EQ(argsOf(runs[2]),
            (std::vector<std::string>{"chat", "api", "-m", kAdvertisement}));
  for (std::size_t i = 3; i < runs.size(); ++i) {
    EXPECT_FALSE(isChatApi(runs[i])) << "another request before Starting...";
  }
  const std::vector<std::string> requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0], kAdvertisement);
  EXPECT_EQ(bot.logEntries(), (std::vector<std::string>{"Starting..."}));
}

TEST(Advertisement, FailureChangesNothingElse) {
  FakeKeybase good;
  const Start baseline = startUntilListening(good);
  ASSERT_FALSE(HasFailure());
  ASSERT_GE(baseline.runs.size(), 4u);
  EXPECT_EQ(baseline.log,
            (std::vector<std::string>{"Debug Enabled", "Starting..."}));

  const struct {
    const char* name;
    const char* out;
    const char* err;
    const char* end;
  } cases[] = {
      {"options refused", "",
       "\xe2\x96\xb6 ERROR must specify at least one commands advertiement\n",
       "exit 2"},
      {"error answer", R"({"error":{"code":0,"message":"boom"}})", "",
       "exit 0"},
      {"empty error answer", R"({"error":{}})", "", "exit 0"},
      {"answer that is not JSON", "Segmentation fault\n", "", "exit 0"},
      {"answer of the wrong kind", R"({"error":"boom"})", "", "exit 0"},
      {"client killed", "", "", "signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeybase fake;
    fake.answer("api.advertisecommands", c.out, c.end);
    fake.set("api.advertisecommands", "err", c.err);
    const Start s = startUntilListening(fake);
    // The same runs of the client (the advertisement once, not retried),
    // and not a word in the log.
    EXPECT_EQ(s.runs, baseline.runs);
    EXPECT_EQ(s.log, baseline.log);
  }
}

}  // namespace
