#pragma once

// The running bot under faults: the real meetingbot against the Keybase
// client test double (and, for meetings, the local meeting service), seen as
// an operator sees it: the chat requests the client received, the bot's log
// and exit status, and its processes in /proc.
//
//   testsupport::FaultRun run;
//   run.fake.listen(1, testsupport::convLine("c1"), "stay");
//   ASSERT_NO_FATAL_FAILURE(run.startBot());
//   ASSERT_TRUE(run.waitForChatRequests(1));
//   EXPECT_EQ(run.welcomesPerConv(), (std::map<std::string, int>{{"c1", 1}}));
//   EXPECT_EQ(run.finish(), std::vector<std::string>{"Starting..."});

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/bot_process.h"
#include "tests/support/fake_keybase.h"
#include "tests/support/meet_service.h"

namespace testsupport {

// Event lines as the client writes them, cut down to the keys the bot reads.
// A new team conversation: the bot greets it with one "send".
std::string convLine(std::string_view conv);
// A text message in a private conversation, with an optional payments list
// (JSON).
std::string chatLine(std::string_view conv, std::uint64_t id,
                     std::string_view body, std::string_view payments = "null");
// A payment to the bot that failed (earns a ":cry:" reaction).
std::string failedPayment();

// A chat API request as the client received it.
struct ChatRequest {
  std::string method;
  std::string conv;
  std::string body;
};

// The start of the welcome text and of the meeting reply.
inline constexpr std::string_view kWelcomeStart = "Hello there!! I'm the Jitsi";
inline constexpr std::string_view kReplyStart = "Here's your meeting:\nURL:";
inline constexpr std::string_view kApology =
    "I'm sorry, i'm not sure what happened... I was unable to set up a new "
    "meeting.\nI've written the appropriate logs and notified my humans.";

// One bot, its client test double and, when the test starts one, its
// meeting service.
struct FaultRun {
  struct Start {
    std::vector<std::string> args{};
    // Changes applied after the fake's PATH and FAKE_KEYBASE_DIR.
    EnvChanges env{};
    // Runs the bot through these programs first (such as prlimit),
    // arguments included; the bot's path follows them.
    std::vector<std::string> wrapper{};
  };

  // Starts the bot and waits for "Starting..." (a fatal test failure if it
  // does not come). HTTPS goes to meet's proxy when a service runs, and
  // otherwise to a port where nothing listens.
  void startBot(const Start& how);
  void startBot() { startBot(Start{}); }

  // The chat requests after the command advertisement at start.
  std::vector<ChatRequest> chatRequests() const;
  // How many welcome texts each conversation got; fails the test on any
  // other request.
  std::map<std::string, int> welcomesPerConv() const;
  // Waits until the client has received n chat requests after the
  // advertisement. Cheap enough for tens of thousands.
  bool waitForChatRequests(std::size_t n,
                           std::chrono::milliseconds timeout = kDeadline) const;

  // Checks that the bot has reaped every child that ended, stops it (it must
  // end by the SIGTERM, not before) and returns its log entries, multi-line
  // ones whole.
  std::vector<std::string> finish();

  FakeKeybase fake;
  std::unique_ptr<MeetService> meet;
  std::unique_ptr<BotProcess> bot;
};

}  // namespace testsupport
