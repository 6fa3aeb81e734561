// The handlers in the running bot: the real meetingbot reads its events from
// the Keybase client test double and, for meetings, reaches the local meeting
// service (tools/fake-meet) through its proxy. Everything checked here is
// what a user or operator sees: the requests the client received, the log
// and the exit status.

#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "jitsi.h"
#include "lib/json_value.h"
#include "lib/json_writer.h"
#include "tests/support/bot_process.h"
#include "tests/support/fake_keybase.h"
#include "tests/support/fault_run.h"
#include "tests/support/meet_service.h"
#include "tests/support/requests.h"
#include "tests/support/stderr_capture.h"

namespace {

using testsupport::ChatRequest;

using testsupport::BotProcess;
using testsupport::ExitStatus;
using testsupport::FakeKeybase;
using testsupport::MeetService;

std::string quoted(std::string_view s) {
  std::string out;
  lib::json::appendQuoted(out, s);
  return out;
}

// Event lines as the client writes them, cut down to the keys the bot reads.
using testsupport::chatLine;
using testsupport::failedPayment;

std::string sentPayment(std::string_view id) {
  return R"({"username":"quorvelbot","paymentText":"+5XLM@quorvelbot","result":{"resultTyp":0,"sent":)" +
         quoted(id) + "}}";
}

std::string walletLine(std::string_view id, int status) {
  return R"({"type":"wallet","source":"payment_status","notification":{"summary":{"id":)" +
         quoted(id) + R"(,"statusSimplified":)" + std::to_string(status) +
         R"(,"statusDescription":"completed"}}})"
         "\n";
}

std::string convLine(std::string_view id, std::string_view name) {
  return R"({"type":"chat_conv","conv":{"id":)" + quoted(id) +
         R"(,"channel":{"name":)" + quoted(name) +
         R"(,"members_type":"team","topic_type":"chat","topic_name":"general"},"is_default_conv":true}})"
         "\n";
}

// A line of the fixture file of real event lines, with its line feed.
std::string fixtureLine(int n) {
  const std::string all = testsupport::fixture("events-real.jsonl");
  std::size_t start = 0;
  for (int i = 1; i < n; ++i) {
    start = all.find('\n', start) + 1;
  }
  return all.substr(start, all.find('\n', start) + 1 - start);
}

// The chat requests after the command advertisement at start.
std::vector<ChatRequest> chatRequests(const FakeKeybase& fake) {
  std::vector<ChatRequest> out;
  for (const std::string& json : fake.requests()) {
    std::optional<ChatRequest> r = testsupport::parseChatRequest(json);
    EXPECT_TRUE(r.has_value()) << json;
    if (r && r->method != "advertisecommands") {
      out.push_back(*r);
    }
  }
  return out;
}

// The reply for the meeting service's built-in answers; name is matched.
const std::regex kReply(
    "Here's your meeting:\n"
    "URL:       https://meet\\.jit\\.si/([2-9A-HJ-NP-Za-km-z]{14,22})\n"
    "PIN:       1234 5678 90#\n"
    "Dial In:   \n"
    "```\n"
    "    DE   \\+49\\.89\\.380\\.38719   \n"
    "    UK   \\+44\\.203\\.885\\.2179   \n"
    "    US   \\+1\\.512\\.402\\.2718    \n"
    "```\n");

constexpr std::string_view kApology =
    "I'm sorry, i'm not sure what happened... I was unable to set up a new "
    "meeting.\nI've written the appropriate logs and notified my humans.";

constexpr std::string_view kThanks =
    "Thank you so much!  I'll use this to offset my hosting costs!";

constexpr std::string_view kWelcome =
    "Hello there!! I'm the Jitsi meeting bot, made by @velkorin\n"
    "I can start Jitsi meetings right here in this chat!\n"
    "I can be activated in 2 ways:\n"
    "    1. `@quorvel`\n"
    "    2.`!jitsi`\n"
    "I also accept donations to offset hosting costs,\n"
    "just send some XLM to my wallet if you feel like it by typing "
    "`+5XLM@quorvel`";

class HandlersEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    // The test certificates name api.jitsi.net.
    if (botcore::apiHost != "api.jitsi.net") {
      GTEST_SKIP() << "built for " << botcore::apiHost;
    }
  }

  // Starts the local meeting service.
  void startMeetService() {
    auto service = MeetService::start();
    ASSERT_TRUE(service.has_value()) << service.error().text;
    meet = std::move(*service);
  }

  // Starts the bot; its first api-listen writes events, then passes on
  // whatever appendEvents adds. HTTPS goes to the meeting service when one
  // runs, and otherwise to a proxy address where nothing listens. extraEnv
  // is applied last.
  void startBot(std::string_view events, std::vector<std::string> args = {},
                const testsupport::EnvChanges& extraEnv = {}) {
    fake.listen(1, events, "follow");
    testsupport::EnvChanges env = testsupport::botEnvironment(fake, meet.get());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    bot = std::make_unique<BotProcess>(
        BotProcess::Options{.args = std::move(args), .env = std::move(env)});
    ASSERT_TRUE(bot->waitForEntry("Starting..."));
  }

  // Waits until the client has received n requests after the advertisement.
  bool waitForChatRequests(std::size_t n) {
    return fake.waitForRequests(n + 1);
  }

  // Stops the bot and returns its log entries (multi-line entries whole).
  std::vector<std::string> stopAndReadLog() {
    EXPECT_EQ(bot->stop(), ExitStatus::signaled(SIGTERM));
    return testsupport::logEntries(bot->stderrText());
  }

  FakeKeybase fake;
  std::unique_ptr<MeetService> meet;
  std::unique_ptr<BotProcess> bot;
};

// ALL_PROXY serves for https when https_proxy is not set.
TEST_F(HandlersEndToEnd, MeetingIsCreatedThroughAllProxy) {
  startMeetService();
  const std::size_t tunnels = meet->tunnels().size();
  startBot(chatLine("c-all", 41, "!jitsi"), {},
           {{"https_proxy", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"ALL_PROXY", meet->proxyUrl()}});
  ASSERT_TRUE(waitForChatRequests(1));
  EXPECT_EQ(stopAndReadLog(), std::vector<std::string>{"Starting..."});
  const std::vector<ChatRequest> requests = chatRequests(fake);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].conv, "c-all");
  EXPECT_TRUE(std::regex_match(requests[0].body, kReply)) << requests[0].body;
  const std::vector<std::string> seen = meet->tunnels();
  ASSERT_GT(seen.size(), tunnels);
  EXPECT_EQ(seen.back(), "api.jitsi.net:443");
}

TEST_F(HandlersEndToEnd, CommandAndMentionEachGetOneMeeting) {
  startMeetService();
  startBot(chatLine("c-command", 15, "!jitsi") +
           chatLine("c-mention", 16, "@quorvelbot can we talk?"));
  ASSERT_TRUE(waitForChatRequests(2));
  std::vector<std::string> names;
  std::map<std::string, int> perConv;
  for (const ChatRequest& r : chatRequests(fake)) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(r.method, "send");
    EXPECT_EQ(r.replyTo, std::nullopt);  // a new message, not a reply
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m, kReply));
    names.push_back(m[1]);
    ++perConv[r.conv];
  }
  EXPECT_EQ(perConv,
            (std::map<std::string, int>{{"c-command", 1}, {"c-mention", 1}}));
  EXPECT_EQ(stopAndReadLog(), std::vector<std::string>{"Starting..."});
  // Each meeting was asked of the service under the name in its reply.
  std::vector<std::string> asked;
  for (const auto& req : meet->requests()) {
    if (req.target.starts_with("/conferenceMapper?conference=")) {
      const std::size_t from = req.target.find('=') + 1;
      asked.push_back(req.target.substr(from, req.target.find('@') - from));
    }
  }
  std::sort(names.begin(), names.end());
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, names);
  EXPECT_EQ(chatRequests(fake).size(), 2u);
}

TEST_F(HandlersEndToEnd, AllFourHandlersAskForWalletAndConversationEvents) {
  startBot("");
  ASSERT_TRUE(fake.waitForListenStart(1));
  std::vector<std::vector<std::string>> streams;
  for (const auto& argv : fake.invocations()) {
    if (argv.size() > 2 && argv[2] == "api-listen") {
      streams.emplace_back(argv.begin() + 1, argv.end());
    }
  }
  EXPECT_EQ(streams, (std::vector<std::vector<std::string>>{
                         {"chat", "api-listen", "--wallet", "--convs"}}));
}

TEST_F(HandlersEndToEnd, UnreachableServiceGetsTheApologyAndOneLogEntry) {
  startBot(chatLine("c-command", 15, "!jitsi"));
  ASSERT_TRUE(waitForChatRequests(1));
  const std::vector<std::string> log = stopAndReadLog();
  const std::vector<ChatRequest> requests = chatRequests(fake);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "send");
  EXPECT_EQ(requests[0].conv, "c-command");
  EXPECT_EQ(requests[0].body, kApology);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "Starting...");
  EXPECT_FALSE(log[1].empty());
}

TEST_F(HandlersEndToEnd, NewConversationGetsTheWelcome) {
  const std::string line = fixtureLine(26);  // a real chat_conv line
  const std::string conv =
      "000064079cb1adfd233621e465fae31e1586046223fa985387aada955dbfdf0a";
  startBot(line, {"-debug"});
  ASSERT_TRUE(waitForChatRequests(1));
  ASSERT_TRUE(bot->waitForEntry("Added to new team: @jitsi-lovers (" + conv +
                                ") Sending welcome message"));
  const std::vector<ChatRequest> requests = chatRequests(fake);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "send");
  EXPECT_EQ(requests[0].conv, conv);
  EXPECT_EQ(requests[0].body, kWelcome);
  EXPECT_EQ(requests[0].replyTo, std::nullopt);
}

TEST_F(HandlersEndToEnd, MistypedLineLogsTwoEntriesAndRequestsNothing) {
  const std::string line =
      R"({"type":"chat","source":"remote","msg":{"id":"16","conversation_id":"c1","content":{"type":"text","text":{"body":"!jitsi"}}}})";
  const std::size_t offset = line.find(R"("16")") + 4;
  startBot(line + "\n");
  ASSERT_TRUE(bot->waitForLine([](std::string_view l) { return l == "}"; }));
  const std::vector<std::string> log = stopAndReadLog();
  EXPECT_EQ(log,
            (std::vector<std::string>{"Starting...", "---[ error ]---",
                                      "{\n"
                                      "  \"Value\": \"string\",\n"
                                      "  \"Type\": {},\n"
                                      "  \"Offset\": " +
                                          std::to_string(offset) +
                                          ",\n"
                                          "  \"Struct\": \"ChatMessage\",\n"
                                          "  \"Field\": \"msg.id\"\n"
                                          "}"}));
  EXPECT_TRUE(chatRequests(fake).empty());
}

TEST_F(HandlersEndToEnd, MistypedChannelNameLogsTheChannelRecord) {
  const std::string line =
      R"({"type":"chat_conv","conv":{"id":"c1","channel":{"name":{"n":1}}}})";
  const std::size_t offset = line.find(R"({"n")") + 1;
  startBot(line + "\n");
  ASSERT_TRUE(bot->waitForLine([](std::string_view l) { return l == "}"; }));
  const std::vector<std::string> log = stopAndReadLog();
  EXPECT_EQ(log,
            (std::vector<std::string>{"Starting...", "---[ error ]---",
                                      "{\n"
                                      "  \"Value\": \"object\",\n"
                                      "  \"Type\": {},\n"
                                      "  \"Offset\": " +
                                          std::to_string(offset) +
                                          ",\n"
                                          "  \"Struct\": \"ChannelRef\",\n"
                                          "  \"Field\": \"conv.channel.name\"\n"
                                          "}"}));
  EXPECT_TRUE(chatRequests(fake).empty());
}

// The identity query names the user twice; the later key counts.
TEST_F(HandlersEndToEnd, LaterUsernameKeyIsTheOneMentioned) {
  fake.answer("status",
              R"({"LoggedIn":true,"Username":"alpha","username":"beta"})");
  startBot(chatLine("c-alpha", 31, "@alpha hello") +
           chatLine("c-beta", 32, "@beta hello"));
  ASSERT_TRUE(waitForChatRequests(1));
  // A command after them, to see that nothing else was on its way.
  fake.appendEvents(1, chatLine("c-last", 33, "!jitsi"));
  ASSERT_TRUE(waitForChatRequests(2));
  stopAndReadLog();
  std::vector<std::string> convs;
  for (const ChatRequest& r : chatRequests(fake)) {
    convs.push_back(r.conv);
  }
  EXPECT_EQ(convs, (std::vector<std::string>{"c-beta", "c-last"}));
}

TEST_F(HandlersEndToEnd, SentPaymentIsThankedOnCompletionFailedOneCries) {
  // A real message with a sent and a failed payment to the bot, then the
  // wallet's report that the sent one completed.
  const std::string conv =
      "0000c1f1d6ac5eeb008888484bc0cf503bd3b8de1992e3ec0f863e1e4c9e08aa";
  startBot(fixtureLine(8));
  // The reaction follows the remembering of the sent payment, which comes
  // first in the message.
  ASSERT_TRUE(waitForChatRequests(1));
  fake.appendEvents(1, fixtureLine(29) + fixtureLine(30));  // status 1, 3
  ASSERT_TRUE(waitForChatRequests(2));
  const std::vector<std::string> log = stopAndReadLog();
  const std::vector<ChatRequest> requests = chatRequests(fake);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "reaction");
  EXPECT_EQ(requests[0].conv, conv);
  EXPECT_EQ(requests[0].body, ":cry:");
  EXPECT_EQ(requests[0].messageId, "16");
  EXPECT_EQ(requests[1].method, "send");
  EXPECT_EQ(requests[1].conv, conv);
  EXPECT_EQ(requests[1].body, kThanks);
  EXPECT_EQ(requests[1].replyTo, "16");
  EXPECT_EQ(log, std::vector<std::string>{"Starting..."});
}

TEST_F(HandlersEndToEnd, FailedPaymentAloneGetsOnlyTheReaction) {
  startBot(chatLine("c-pay", 21, "+2500XLM@quorvelbot",
                    "[" + failedPayment() + "]"));
  ASSERT_TRUE(waitForChatRequests(1));
  // A later completion report for an ID the bot never remembered.
  fake.appendEvents(
      1, walletLine("never-seen", 3) + chatLine("c-after", 22, "!jitsi"));
  ASSERT_TRUE(waitForChatRequests(2));
  stopAndReadLog();
  const std::vector<ChatRequest> requests = chatRequests(fake);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "reaction");
  EXPECT_EQ(requests[0].conv, "c-pay");
  EXPECT_EQ(requests[0].messageId, "21");
  EXPECT_EQ(requests[0].body, ":cry:");
  // The meeting request after it is answered (with the apology, as no
  // service runs); the unknown completion got nothing.
  EXPECT_EQ(requests[1].conv, "c-after");
  EXPECT_EQ(requests[1].body, kApology);
}

TEST_F(HandlersEndToEnd, ConcurrentRequestsAndWalletEvents) {
  startMeetService();
  constexpr int kMeetings = 8;
  constexpr int kPayments = 6;
  constexpr int kConvs = 3;
  // First burst: meetings, payments (each message carries a sent and a
  // failed one, so its reaction shows that the sent one is remembered) and
  // new conversations, all at once.
  std::string first;
  for (int i = 0; i < kMeetings; ++i) {
    first += chatLine("m" + std::to_string(i), 100 + i, "!Meeting now");
  }
  for (int i = 0; i < kPayments; ++i) {
    first += chatLine("p" + std::to_string(i), 200 + i, "+5XLM@quorvelbot",
                      "[" + sentPayment("pay" + std::to_string(i)) + "," +
                          failedPayment() + "]");
  }
  for (int i = 0; i < kConvs; ++i) {
    first += convLine("w" + std::to_string(i), "team" + std::to_string(i));
  }
  startBot(first);
  ASSERT_TRUE(waitForChatRequests(kMeetings + kPayments + kConvs));
  // Second burst: completions (twice for one payment, and some that are
  // not completions or not ours) together with more meetings.
  std::string second;
  for (int i = 0; i < kPayments; ++i) {
    second += walletLine("pay" + std::to_string(i), 3);
    second += walletLine("pay" + std::to_string(i), 1);
    second += walletLine("other" + std::to_string(i), 3);
    second += chatLine("n" + std::to_string(i), 300 + i, "@quorvelbot");
  }
  second += walletLine("pay0", 3);
  fake.appendEvents(1, second);
  const std::size_t total =
      kMeetings + kPayments + kConvs + kPayments + 1 + kPayments;
  ASSERT_TRUE(waitForChatRequests(total));
  const std::vector<std::string> log = stopAndReadLog();

  std::map<std::string, std::vector<std::string>> got;  // conv -> what
  for (const ChatRequest& r : chatRequests(fake)) {
    std::string what = r.method + ":";
    if (std::regex_match(r.body, kReply)) {
      what += "meeting";
    } else if (r.body == kThanks) {
      what += "thanks to " + r.replyTo.value_or("?");
    } else if (r.body == kWelcome) {
      what += "welcome";
    } else {
      what += r.body + "@" + r.messageId.value_or("?");
    }
    got[r.conv].push_back(what);
  }
  std::map<std::string, std::vector<std::string>> want;
  for (int i = 0; i < kMeetings; ++i) {
    want["m" + std::to_string(i)] = {"send:meeting"};
  }
  for (int i = 0; i < kPayments; ++i) {
    const std::string id = std::to_string(200 + i);
    want["p" + std::to_string(i)] = {"reaction::cry:@" + id,
                                     "send:thanks to " + id};
    want["n" + std::to_string(i)] = {"send:meeting"};
  }
  want["p0"].push_back("send:thanks to 200");
  for (int i = 0; i < kConvs; ++i) {
    want["w" + std::to_string(i)] = {"send:welcome"};
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(log, std::vector<std::string>{"Starting..."});
}

}  // namespace
