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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/bot_process.h"
#include "tests/support/fake_keybase.h"
#include "tests/support/meet_service.h"
#include "tests/support/requests.h"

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

// What a conversation of a burst should get back.
enum class Reply { Welcome, Meeting };

// Events that arrive at once: new team conversations conv0, conv1, ...
// (each greeted) and "!jitsi" in the private conversations room0, room1, ...
// (each answered with a meeting), spread evenly among each other; with the
// reply each conversation should get.
struct Burst {
  std::string events;
  std::map<std::string, Reply> want;
};
Burst mixedBurst(std::size_t greetings, std::size_t meetings);

// The environment of a bot on fake: the fake's, without the proxy and
// certificate settings of this process; HTTPS goes to meet when there is
// one, and otherwise to a proxy address where nothing listens.
EnvChanges botEnvironment(const FakeKeybase& fake, const MeetService* meet);

// How the requests the client received compare with the replies a burst
// should get: every conversation exactly its one reply is allRight().
struct Tally {
  std::size_t wanted = 0;
  std::size_t right = 0;      // exactly one request, the wanted reply
  std::size_t missing = 0;    // no request
  std::size_t doubled = 0;    // more than one request
  std::size_t apologies = 0;  // the apology where a meeting was wanted
  std::size_t wrong = 0;      // one request, but some other one
  std::size_t stray = 0;      // requests into conversations not in the burst
  std::string examples;       // the first few of what went wrong
  bool allRight() const { return right == wanted && stray == 0; }
};
std::ostream& operator<<(std::ostream& os, const Tally& t);
Tally tally(const std::vector<ChatRequest>& got,
            const std::map<std::string, Reply>& want);

// How long to wait for replies that come at the bot's own pace.
struct Patience {
  // Gives up when no request has come for this long: the bot has stalled.
  std::chrono::milliseconds stall{20000};
  // Gives up after this long in any case.
  std::chrono::milliseconds limit{180000};
  // Called on every look (every 20 ms or so), such as to sample peaks. The
  // wait also ends when the bot does.
  std::function<void()> sample{};
};

// Where a wait for replies ended.
struct Progress {
  std::size_t wanted = 0;
  std::size_t got = 0;  // chat requests after the advertisement
  std::chrono::milliseconds took{0};
  std::chrono::milliseconds quiet{0};  // since the last new request
  bool ended = false;                  // the bot ended meanwhile
  // When each request came, from the start of the wait (to within a look).
  std::vector<std::chrono::milliseconds> arrivals{};
  bool done() const { return got >= wanted; }
};
// "700 of 700 requests in 3.1 s", or where it stopped: "434 of 700
// requests, then none for 20.0 s (25.3 s in all)"
std::ostream& operator<<(std::ostream& os, const Progress& p);

// The start of the welcome text and of the meeting reply.
inline constexpr std::string_view kWelcomeStart = "Hello there!! I'm the Jitsi";
inline constexpr std::string_view kReplyStart = "Here's your meeting:\nURL:";
inline constexpr std::string_view kApology =
    "I'm sorry, i'm not sure what happened... I was unable to set up a new "
    "meeting.\nI've written the appropriate logs and notified my humans.";

// The client's chat API runs ("keybase chat api -m ...") that a bot starts,
// followed by looking at its children now and then: how long each was seen
// running, and which of them outlive the bot.
class ClientRunWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ClientRunWatch(int botPid) : bot_(botPid) {}
  // Looks at the bot's children now. It scans all of /proc, so a few times
  // a second is enough.
  void sample();
  // Runs seen running (not ended, not zombies) at the last sample.
  std::size_t running() const { return running_; }
  // Runs seen at all so far.
  std::size_t seen() const { return runs_.size(); }
  // The longest that one run was seen running, from its first sample to its
  // last.
  std::chrono::milliseconds longest() const;
  // Once the bot has ended: ends the runs it started that still run after
  // grace (those about to end by themselves may), which nobody would end
  // otherwise, and returns how many there were.
  std::size_t endOrphans(
      std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  struct Seen {
    Clock::time_point first;
    Clock::time_point last;
    // When the process started (/proc/PID/stat), so that another process
    // that got its number later is not taken for it.
    unsigned long long started = 0;
  };
  int bot_;
  std::size_t running_ = 0;
  std::map<int, Seen> runs_;
};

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
  // Waits until the client has received n chat requests after the
  // advertisement, for as long as they keep coming (see Patience).
  Progress waitForProgress(std::size_t n, const Patience& patience) const;
  // The requests so far against what a burst should get.
  Tally tally(const std::map<std::string, Reply>& want) const {
    return testsupport::tally(chatRequests(), want);
  }

  // Checks that the bot has reaped every child that ended, stops it (it must
  // end by the SIGTERM, not before) and returns its log entries, multi-line
  // ones whole.
  std::vector<std::string> finish();

  FakeKeybase fake;
  std::unique_ptr<MeetService> meet;
  std::unique_ptr<BotProcess> bot;
};

}  // namespace testsupport
