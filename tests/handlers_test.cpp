/*
 * Runs the bot's chat, wallet, conversation and error handlers in this process and compares the
 * requests that reach a recording client, byte for byte, with texts written out here. BotOnFake
 * joins a bot to that client and to an HTTP double without answers. State passes between handlers
 * through the bot's payment table: chatHandler enters a sent payment under its ID, and
 * walletHandler looks the ID up when a completion arrives, so the order of the two calls decides
 * whether thanks are posted. Most tests run a handler to its end with runSync; the concurrent ones
 * put handlers on an io_context and hold the client's answers at a gate. The word rules for
 * meeting requests and the payment table are also tested on their own.
 */
#include "handlers.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "bot.h"
#include "commands.h"
#include "keybaseclient/client.h"
#include "keybaseclient/events.h"
#include "lib/json_value.h"
#include "lib/loop.h"
#include "tests/support/fake_http.h"
#include "tests/support/recording_client.h"
#include "tests/support/requests.h"
#include "tests/support/stderr_capture.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace {

using Words = std::optional<std::vector<std::string>>;
using W = std::vector<std::string>;

// A body asks for a meeting if it starts with "@" plus the username, or if its first word, less
// one "!" and lowered, is a known command. "!JITSI" lowers to "jitsi" and matches, yet the word
// comes back as typed; "!jitsi!" leaves "jitsi!", which does not. The split follows Unicode white
// space, so U+00A0 and U+3000 end a word while U+200B stays inside it.
TEST(MeetingRequestWords, RecognisesMentionsAndCommands) {
  const std::string name = "quorvelbot";
  const struct {
    const char* why;
    std::string body;
    // An empty optional means no meeting is asked for; otherwise these are the words of the whole
    // body, the mention or command included.
    Words want;
  } cases[] = {
      // Mentions: a byte-for-byte prefix, no word boundary.
      {"mention alone", "@quorvelbot", W{"@quorvelbot"}},
      {"mention and text", "@quorvelbot please", W{"@quorvelbot", "please"}},
      {"mention without boundary", "@quorvelbotxyz", W{"@quorvelbotxyz"}},
      {"mention then command: one meeting", "@quorvelbot !jitsi",
       W{"@quorvelbot", "!jitsi"}},
      {"mention letter case counts", "@QUORVELBOT", std::nullopt},
      {"mention of a shorter name", "@quorvel", std::nullopt},
      {"at sign alone", "@", std::nullopt},
      {"mention not at the start", "hi @quorvelbot", std::nullopt},
      {"mention behind a space", " @quorvelbot", std::nullopt},
      {"mention behind a line feed", "\n@quorvelbot", std::nullopt},
      {"mention behind a no-break space", "\u00A0@quorvelbot", std::nullopt},
      // Commands: the first word, less one "!", lowered.
      {"command", "!jitsi", W{"!jitsi"}},
      {"command kept as typed", "!JITSI", W{"!JITSI"}},
      {"other command", "!Meeting", W{"!Meeting"}},
      {"command and a word", "!jitsi now", W{"!jitsi", "now"}},
      {"command and words", "!meeting at noon", W{"!meeting", "at", "noon"}},
      {"white space runs and ends", "!jitsi \t now\r\n", W{"!jitsi", "now"}},
      {"capital I with dot above", "!J\u0130TS\u0130", W{"!J\u0130TS\u0130"}},
      {"capital I with dot above in meeting", "!MEET\u0130NG",
       W{"!MEET\u0130NG"}},
      {"no-break space ends the first word", "!jitsi\u00A0now",
       W{"!jitsi", "now"}},
      {"ideographic space ends the first word", "!jitsi\u3000now",
       W{"!jitsi", "now"}},
      {"line separator ends the first word", "!meeting\u2028x",
       W{"!meeting", "x"}},
      {"zero width space is no white space", "!jitsi\u200Bnow", std::nullopt},
      {"comma attached", "!jitsi,", std::nullopt},
      {"question mark attached", "!jitsi?", std::nullopt},
      {"two exclamation marks", "!!jitsi", std::nullopt},
      {"only the first mark is removed", "!jitsi!", std::nullopt},
      {"space after the mark", "! jitsi", std::nullopt},
      {"split command", "!jit si", std::nullopt},
      {"no mark", "jitsi", std::nullopt},
      {"mark alone", "!", std::nullopt},
      {"mark and spaces", "!   ", std::nullopt},
      {"command behind a space", " !jitsi", std::nullopt},
      {"unknown command", "!zoom", std::nullopt},
      {"longer word", "!jitsis", std::nullopt},
      {"fullwidth letters do not lower into ASCII",
       "!\uFF4A\uFF49\uFF54\uFF53\uFF49", std::nullopt},
      {"invalid byte stays in the word", "!jitsi\xFF", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(botcore::meetingRequestWords(c.body, name), c.want);
  }
}

// With an empty username the mention prefix shrinks to "@" alone, which a body such as "@anyone
// here" meets. Commands keep working, and an "@" behind a space still does not count.
TEST(MeetingRequestWords, EmptyUsernameMakesEveryAtSignAMention) {
  const struct {
    std::string body;
    Words want;
  } cases[] = {
      {"@", W{"@"}},           {"@anyone here", W{"@anyone", "here"}},
      {"!jitsi", W{"!jitsi"}}, {"hello", std::nullopt},
      {" @", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(botcore::meetingRequestWords(c.body, ""), c.want);
  }
}

}  // namespace

namespace {

// The empty username is the widest mention rule there is, so a text that passes here asks for no
// meeting under a longer name either. This matters if the bot is shown its own messages: a text
// that matched would make it answer itself. The welcome does contain "!jitsi", but not as its
// first word.
TEST(MeetingRequestWords, TheBotsOwnTextsNeverAskForAMeeting) {
  const std::string_view texts[] = {botcore::welcomeText, botcore::thanksText,
                                    botcore::failedPaymentReaction,
                                    botcore::meetingFailureText};
  for (std::string_view t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(botcore::meetingRequestWords(t, ""), std::nullopt);
  }
}

}  // namespace

namespace botcore {
namespace {

using keybaseclient::ChatMessage;
using keybaseclient::ConversationSummary;
using keybaseclient::PaymentNotification;
using keybaseclient::TextPayment;

// Must not be empty: a remembered payment without a conversation ID gets no thanks, and the
// welcome request leaves its key out.
constexpr std::string_view kConv = "0a1b";
constexpr keybaseclient::MessageId kMsg = 42;

// The requests the client must receive, byte for byte. body is already
// written as JSON string content.
std::string reactRequest(std::string_view conv, keybaseclient::MessageId id) {
  // The conversation ID goes in unescaped, so test IDs must not contain characters that JSON has
  // to escape. The order of the keys is part of what is compared.
  return R"({"Method":"reaction","Params":{"Options":{"channel":{"name":""},"conversation_id":")" +
         std::string(conv) + R"(","Message":{"Body":":cry:"},"message_id":)" +
         std::to_string(id) + R"(,"confirm_lumen_send":false}}})";
}

// The ID of the message that carried the payment ends up in reply_to, so the thanks is a reply to
// that message.
std::string thanksRequest(std::string_view conv, keybaseclient::MessageId id) {
  return R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"conversation_id":")" +
         std::string(conv) +
         R"(","Message":{"Body":"Thank you so much!  I'll use this to offset my hosting costs!"},"confirm_lumen_send":false,"reply_to":)" +
         std::to_string(id) + "}}}";
}

// The welcome text, written out here line by line rather than taken from
// the constant under test.
constexpr std::string_view kWelcomeJson =
    "Hello there!! I'm the Jitsi meeting bot, made by @velkorin\\n"
    "I can start Jitsi meetings right here in this chat!\\n"
    "I can be activated in 2 ways:\\n"
    "    1. `@quorvel`\\n"
    "    2.`!jitsi`\\n"
    "I also accept donations to offset hosting costs,\\n"
    "just send some XLM to my wallet if you feel like it by typing "
    "`+5XLM@quorvel`";

std::string welcomeRequest(std::string_view conv) {
  std::string options = R"({"channel":{"name":""},)";
  // An empty ID drops the whole key rather than sending an empty string, unlike the channel name,
  // which is written even when empty.
  if (!conv.empty()) {
    options += R"("conversation_id":")" + std::string(conv) + R"(",)";
  }
  // The three braces at the end close Options, Params and the request; the brace that opens
  // Options came with the options string above.
  return R"({"Method":"send","Params":{"Options":)" + options +
         R"("Message":{"Body":")" + std::string(kWelcomeJson) +
         R"("},"confirm_lumen_send":false}}})";
}

// The handler looks for the bot's name in paymentText, not in username; the separate username
// parameter lets a case set the two against each other.
TextPayment payment(std::string paymentText, std::int64_t resultTyp,
                    std::optional<std::string> error,
                    std::optional<std::string> sent,
                    std::string username = "quorvelbot") {
  TextPayment p;
  p.username = std::move(username);
  p.paymentText = std::move(paymentText);
  p.result.resultTyp = resultTyp;
  p.result.error = std::move(error);
  p.result.sent = std::move(sent);
  return p;
}

// Success takes three things together: result type 0, no error and a sent ID, which becomes the
// key in the payment table.
TextPayment sent(std::string id) {
  return payment("+5XLM@quorvelbot", 0, std::nullopt, std::move(id));
}

// Carries a sent ID in spite of the error, so that a test can look the ID up and show that a
// failed payment was not remembered.
TextPayment failed(std::string id) {
  return payment("+5XLM@quorvelbot", 1, "insufficient funds", std::move(id));
}

// The message ID and conversation given here are what a sent payment is remembered with, and what
// a reaction is addressed to.
ChatMessage textMessage(std::string body, std::vector<TextPayment> payments,
                        std::string_view conv = kConv,
                        keybaseclient::MessageId id = kMsg) {
  ChatMessage m;
  m.id = id;
  m.conversationId = std::string(conv);
  m.channel.name = "acme";
  m.channel.membersType = "team";
  m.content.type = "text";
  m.content.text.emplace();
  m.content.text->body = std::move(body);
  m.content.text->payments = std::move(payments);
  return m;
}

// The status stays a plain integer, so that cases can pass values outside the known list, such as
// -3 or 300.
PaymentNotification notification(std::string id, std::int64_t status) {
  PaymentNotification n;
  n.summary.id = std::move(id);
  n.summary.statusSimplified = status;
  return n;
}

// A bot whose client answers in this process, logged in as username.
class BotOnFake {
 public:
  // The member b is built from client before this body runs, so the tests rely on the bot seeing
  // what is set in client afterwards. One of them changes the username later still.
  explicit BotOnFake(std::string username = "quorvelbot") {
    client.runner = fake.runner();
    client.loggedIn = true;
    client.username = std::move(username);
    b.http = http.sessions();
  }
  // The runner and the sessions come from this object's own doubles, and b is built from its own
  // client; a copy would mix the parts of two objects.
  BotOnFake(const BotOnFake&) = delete;
  BotOnFake& operator=(const BotOnFake&) = delete;

  // Order matters in these members: client must exist before b is built from it, and as
  // destruction runs backwards, the doubles outlive the client and the bot that use them.
  testsupport::RecordingClient fake;
  testsupport::FakeHttp http;  // answers nothing: no meeting can be made
  keybaseclient::KeybaseClient client;
  bot b{client};
};

// With n = 0 the result is an empty list, which states that no request was made.
std::vector<std::string> times(int n, const std::string& s) {
  return std::vector<std::string>(static_cast<std::size_t>(n), s);
}

// A payment counts if its text contains the username, anywhere and in the same letter case. A
// counted payment fails if an error is present, even an empty one, or if the result type is not 0;
// it then draws one reaction and is not remembered. In "sent and failed", P1 is stored and P2
// brings the single reaction. A success without a sent ID has no key to be stored under and is
// passed over without stopping the loop.
TEST(DonationStep, ReactsToFailedPaymentsAndRemembersSentOnes) {
  // What the table must give back for a remembered payment: the conversation and the ID of the
  // message that carried it.
  const botReply here{std::string(kConv), kMsg};
  const struct {
    const char* why;
    std::string username;
    std::vector<TextPayment> payments;
    int reactions;
    std::vector<std::string> remembered;
    // IDs that must be missing from the table afterwards, whether their payment failed, did not
    // name the bot or was not in the message.
    std::vector<std::string> forgotten;
  } cases[] = {
      {"sent", "quorvelbot", {sent("P1")}, 0, {"P1"}, {}},
      {"failed, with an ID", "quorvelbot", {failed("P1")}, 1, {}, {"P1"}},
      {"sent and failed",
       "quorvelbot",
       {sent("P1"), failed("P2")},
       1,
       {"P1"},
       {"P2"}},
      {"two failed",
       "quorvelbot",
       {failed("P1"), failed("P2")},
       2,
       {},
       {"P1", "P2"}},
      {"two sent", "quorvelbot", {sent("P1"), sent("P2")}, 0, {"P1", "P2"}, {}},
      {"name inside a longer name, sent",
       "quorvelbot",
       {payment("+5XLM@quorvelbotxyz", 0, std::nullopt, "P1")},
       0,
       {"P1"},
       {}},
      {"name inside a longer name, failed",
       "quorvelbot",
       {payment("+5XLM@quorvelbotxyz", 1, "boom", "P1")},
       1,
       {},
       {"P1"}},
      {"name anywhere in the text",
       "quorvelbot",
       {payment("thanks quorvelbot!", 0, std::nullopt, "P1")},
       0,
       {"P1"},
       {}},
      {"username field alone does not count",
       "quorvelbot",
       {payment("+5XLM@someone", 1, "boom", "P1", "quorvelbot"),
        payment("+5XLM@someone", 0, std::nullopt, "P2", "quorvelbot")},
       0,
       {},
       {"P1", "P2"}},
      {"letter case counts",
       "quorvelbot",
       {payment("+5XLM@QuorvelBot", 1, "boom", "P1")},
       0,
       {},
       {"P1"}},
      {"error present but empty",
       "quorvelbot",
       {payment("+5XLM@quorvelbot", 0, "", "P1")},
       1,
       {},
       {"P1"}},
      {"resultTyp 1 without error",
       "quorvelbot",
       {payment("+5XLM@quorvelbot", 1, std::nullopt, "P1")},
       1,
       {},
       {"P1"}},
      {"other result types fail",
       "quorvelbot",
       {payment("+5XLM@quorvelbot", 2, std::nullopt, "P1"),
        payment("+5XLM@quorvelbot", -1, std::nullopt, "P2")},
       2,
       {},
       {"P1", "P2"}},
      {"no sent ID: passed over, next still handled",
       "quorvelbot",
       {payment("+5XLM@quorvelbot", 0, std::nullopt, std::nullopt),
        failed("P2"), sent("P3")},
       1,
       {"P3"},
       {"P2"}},
      {"empty username: every payment counts",
       "",
       {payment("+1XLM@someone", 1, "boom", "P1"),
        payment("", 0, std::nullopt, "P2")},
       1,
       {"P2"},
       {"P1"}},
      {"no payments", "quorvelbot", {}, 0, {}, {"P1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    BotOnFake t(c.username);
    // The body "hello" asks for no meeting under either username used here, so whatever requests
    // appear come from the payments.
    lib::runSync(chatHandler(t.b, textMessage("hello", c.payments)));
    // Reactions to two failed payments go to the same message and are therefore equal texts; the
    // comparison shows how many there were, not which payment led to which.
    EXPECT_EQ(t.fake.requests(), times(c.reactions, reactRequest(kConv, kMsg)));
    for (const auto& id : c.remembered) {
      EXPECT_EQ(t.b.payments.find(id), here) << id;
    }
    for (const auto& id : c.forgotten) {
      EXPECT_EQ(t.b.payments.find(id), std::nullopt) << id;
    }
    EXPECT_TRUE(t.http.requests().empty());
  }
}

// The second message overwrites the entry (c1, 7) with (c2, 8), so the completion leads to one
// thanks, in c2 and as a reply to 8, and none in c1.
TEST(DonationStep, LaterMessageWithTheSameIdReplacesTheEntry) {
  BotOnFake t;
  lib::runSync(chatHandler(t.b, textMessage("", {sent("P1")}, "c1", 7)));
  lib::runSync(chatHandler(t.b, textMessage("", {sent("P1")}, "c2", 8)));
  EXPECT_EQ(t.b.payments.find("P1"), (botReply{"c2", 8}));
  lib::runSync(walletHandler(t.b, notification("P1", 3)));
  EXPECT_EQ(t.fake.requests(),
            std::vector<std::string>{thanksRequest("c2", 8)});
}

TEST(DonationStep, FailedReactionChangesNothingElse) {
  BotOnFake t;
  // The answer set here is an error with a failing exit, for the reaction alone.
  t.fake.answer("api.reaction", R"({"error":{"code":1,"message":"no"}})",
                "exit 1");
  // The failed payment stands first on purpose: P2 is remembered only if the handler goes on after
  // the reaction to P1 was refused.
  lib::runSync(
      chatHandler(t.b, textMessage("hello", {failed("P1"), sent("P2")})));
  EXPECT_EQ(t.fake.requests(),
            std::vector<std::string>{reactRequest(kConv, kMsg)});
  EXPECT_EQ(t.b.payments.find("P1"), std::nullopt);
  EXPECT_EQ(t.b.payments.find("P2"), (botReply{std::string(kConv), kMsg}));
}

// The message holds a command, a failed payment and a sent one, so a handler that got past the
// type check would leave a trace in the client, in HTTP or in the table. "TEXT" and "text " show
// that the type is compared exactly.
TEST(ChatHandler, IgnoresEveryContentTypeButText) {
  for (const char* type : {"edit", "reaction", "attachment", "delete", "system",
                           "TEXT", "text ", ""}) {
    SCOPED_TRACE(type);
    BotOnFake t;
    ChatMessage m = textMessage("!jitsi", {failed("P1"), sent("P2")});
    m.content.type = type;
    lib::runSync(chatHandler(t.b, m));
    EXPECT_TRUE(t.fake.invocations().empty());
    EXPECT_TRUE(t.http.requests().empty());
    EXPECT_EQ(t.b.payments.find("P2"), std::nullopt);
  }
}

// The type says text while the optional object is empty. The handler has to test the object too,
// as reading through an empty optional is undefined behaviour.
TEST(ChatHandler, TextMessageWithoutTextObjectDoesNothing) {
  BotOnFake t;
  ChatMessage m = textMessage("", {});
  m.content.text.reset();
  lib::runSync(chatHandler(t.b, m));
  EXPECT_TRUE(t.fake.invocations().empty());
  EXPECT_TRUE(t.http.requests().empty());
}

// The apology a meeting request posts once it gets that far: FakeHttp
// answers nothing, so the lookups fail.
std::string apologyRequest() {
  // The ID is the value of kConv spelled out; change the two together.
  return testsupport::sendRequest("0a1b", std::string(meetingFailureText));
}

// One message both pays and asks for a meeting. The request list is compared in order, so the
// reaction must precede the apology, and the sent payment must be remembered although the meeting
// fails.
TEST(ChatHandler, PaymentsComeFirstThenTheMeeting) {
  const struct {
    const char* why;
    std::string body;
  } cases[] = {{"command", "!jitsi"}, {"mention", "@quorvelbot hi"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    BotOnFake t;
    // Takes what the failing lookups write to stderr away from the test's output; the text itself
    // is dropped, as it is not the subject here.
    testsupport::StderrCapture log;
    lib::runSync(
        chatHandler(t.b, textMessage(c.body, {failed("P1"), sent("P2")})));
    (void)log.stop();
    EXPECT_EQ(t.fake.requests(),
              (std::vector<std::string>{reactRequest(kConv, kMsg),
                                        apologyRequest()}));
    // Has to stop the test when the list is empty, because the next check reads its first element.
    ASSERT_FALSE(t.http.requests().empty());
    EXPECT_TRUE(t.http.requests()[0].starts_with(testsupport::idPrefix()));
    EXPECT_EQ(t.b.payments.find("P2"), (botReply{std::string(kConv), kMsg}));
  }
}

// One bot takes the four bodies in turn, so a request caused by one of them would still be seen in
// the checks at the end.
TEST(ChatHandler, MessageThatAsksForNothingMakesNoRequest) {
  BotOnFake t;
  for (const char* body : {"hello", " !jitsi", "!jitsi?", "@QUORVELBOT"}) {
    lib::runSync(chatHandler(t.b, textMessage(body, {})));
  }
  EXPECT_TRUE(t.fake.invocations().empty());
  EXPECT_TRUE(t.http.requests().empty());
}

// Status 3 alone leads to thanks, and the entry is left in place whatever the status. Hence {3, 3}
// thanks twice, and in {4, 6, 3} the error and the cancellation post nothing but leave the entry
// for the 3 to find.
TEST(WalletHandler, ThanksOnlyForCompletedRememberedPayments) {
  const struct {
    const char* why;
    std::vector<std::int64_t> statuses;
    int thanks;
  } cases[] = {
      {"completed", {3}, 1},
      {"pending then completed", {1, 3}, 1},
      {"completed twice", {3, 3}, 2},
      {"error", {4}, 0},
      {"canceled", {6}, 0},
      {"none, claimable, unknown", {0, 2, 5}, 0},
      {"error and canceled leave the entry", {4, 6, 3}, 1},
      {"outside the list", {-3, 7, 300}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    BotOnFake t;
    lib::runSync(chatHandler(t.b, textMessage("", {sent("P1")})));
    for (std::int64_t s : c.statuses) {
      lib::runSync(walletHandler(t.b, notification("P1", s)));
    }
    // The sent payment itself posts nothing, so the list holds the thanks and nothing else.
    EXPECT_EQ(t.fake.requests(), times(c.thanks, thanksRequest(kConv, kMsg)));
    EXPECT_EQ(t.b.payments.find("P1"), (botReply{std::string(kConv), kMsg}));
  }
}

// Two reasons for silence are covered: the ID is not in the table, as for "p1", "P1 " and the
// empty one, or it is there but its entry has no conversation to post in, as for P9.
TEST(WalletHandler, UnknownIdsAndEmptyConversationsGetNothing) {
  BotOnFake t;
  lib::runSync(chatHandler(t.b, textMessage("", {sent("P1")})));
  lib::runSync(chatHandler(t.b, textMessage("", {sent("P9")}, "")));
  lib::runSync(
      walletHandler(t.b, notification("p1", 3)));  // IDs compare byte for byte
  lib::runSync(walletHandler(t.b, notification("P1 ", 3)));
  lib::runSync(walletHandler(t.b, notification("", 3)));
  lib::runSync(
      walletHandler(t.b, notification("P9", 3)));  // remembered with no conv
  EXPECT_TRUE(t.fake.invocations().empty());
}

// A completion that finds no entry is dropped, not kept for later, so the message that follows
// posts nothing by itself. The second completion then finds the entry and brings the one thanks.
TEST(WalletHandler, CompletionBeforeTheMessageIsNotRetried) {
  BotOnFake t;
  lib::runSync(walletHandler(t.b, notification("P1", 3)));
  lib::runSync(chatHandler(t.b, textMessage("", {sent("P1")})));
  EXPECT_TRUE(t.fake.requests().empty());
  lib::runSync(walletHandler(t.b, notification("P1", 3)));
  EXPECT_EQ(t.fake.requests(),
            std::vector<std::string>{thanksRequest(kConv, kMsg)});
}

TEST(WalletHandler, FailedThanksKeepsTheEntry) {
  BotOnFake t;
  // Can be set this early because a sent payment makes no request: the first api.send is the
  // thanks.
  t.fake.fail("api.send", 1);
  lib::runSync(chatHandler(t.b, textMessage("", {sent("P1")})));
  lib::runSync(walletHandler(t.b, notification("P1", 3)));
  // The same thanks can go out a second time only if the entry survived the first attempt.
  lib::runSync(walletHandler(t.b, notification("P1", 3)));
  EXPECT_EQ(t.fake.requests(), times(2, thanksRequest(kConv, kMsg)));
}

// The empty string is a key like others here, and keys differ by letter case: "P1" is stored while
// "p1" is not found.
TEST(PaymentTable, SetReplacesAndFindCopies) {
  paymentTable table;
  EXPECT_EQ(table.find("P1"), std::nullopt);
  table.set("P1", {"c1", 1});
  table.set("", {"c0", 0});
  table.set("P1", {"c2", 2});
  EXPECT_EQ(table.find("P1"), (botReply{"c2", 2}));
  EXPECT_EQ(table.find(""), (botReply{"c0", 0}));
  EXPECT_EQ(table.find("p1"), std::nullopt);
}

// Entries live as long as the bot, so they are kept off the heap that the
// handlers' short-lived work uses: however many there are, the heap's bytes
// in use stay where they were, and nothing of the table can keep that heap
// from giving freed memory back.
TEST(PaymentTable, EntriesLiveOffTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps no heap statistics";
#endif
  paymentTable table;
  constexpr int kEntries = 10000;
  // Made before the first reading, so that its own heap block is not counted as growth.
  const std::string conv(64, 'c');  // as long as a real conversation ID
  // The uordblks figure is glibc's count of bytes in use in the heap's arenas; blocks mapped apart
  // are counted in another field and do not show here.
  const std::size_t before = ::mallinfo2().uordblks;
  for (int i = 0; i < kEntries; ++i) {
    // With 56 letters and a number the ID is too long for a string's inline buffer, so strings
    // using the default allocator would show up in the reading.
    table.set(std::string(56, 'p') + std::to_string(i),
              {conv, static_cast<keybaseclient::MessageId>(i)});
  }
  const std::size_t after = ::mallinfo2().uordblks;
  // The limit is about 6.5 bytes an entry, far below the 121 or more characters that an ID and its
  // conversation hold. Entries stored on the heap would pass 1.2 million bytes, so the slack
  // covers small side allocations and nothing more.
  EXPECT_LT(after, before + std::size_t{64} * 1024)
      << "the heap grew by " << (after - before) << " bytes for " << kEntries
      << " entries";
  // Shows that the entries were really stored, as a table that dropped them would meet the heap
  // limit too.
  EXPECT_EQ(table.find(std::string(56, 'p') + "77"), (botReply{conv, 77}));
}

// Eight threads insert 500 entries each, 4000 different IDs in all, while they look up those of a
// neighbour. The value repeats the ID, so an entry that was lost, torn or mixed with another shows
// in the final comparison.
TEST(PaymentTable, ConcurrentInsertsAndLookups) {
  paymentTable table;
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&table, t] {
      for (int i = 0; i < kEach; ++i) {
        // The slash keeps the IDs apart: without it, thread 1 with 12 and thread 11 with 2 would
        // give the same text if there were that many threads.
        const std::string id = std::to_string(t) + "/" + std::to_string(i);
        table.set(id, {id, static_cast<keybaseclient::MessageId>(i)});
        // Another thread's entry, present or not yet.
        (void)table.find(std::to_string((t + 1) % kThreads) + "/" +
                         std::to_string(i));
      }
    });
  }
  // The checks below wait for the joins, so by then the insertions are complete and a missing
  // entry is an error, not a matter of timing.
  for (auto& th : threads) {
    th.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = std::to_string(t) + "/" + std::to_string(i);
      ASSERT_EQ(table.find(id),
                (botReply{id, static_cast<keybaseclient::MessageId>(i)}));
    }
  }
}

// Stops walletHandler in the middle of its request and uses the table from another thread
// meanwhile. A handler that kept the lock across the wait would block other users of the table for
// as long as the client takes to answer.
TEST(WalletHandler, TableIsNotLockedWhileTheThanksIsPosted) {
  BotOnFake t;
  lib::runSync(chatHandler(t.b, textMessage("", {sent("P1")})));
  // The client holds its answer to the thanks until the test lets it go,
  // without holding up the loop.
  testsupport::Gate released;
  t.fake.beforeAnswerAsync("api.send", [&released] { return released.hold(); });
  asio::io_context ctx;
  // A named object that lives until after the join, so a handler that refers to it while suspended
  // does not read a dead temporary.
  const PaymentNotification completed = notification("P1", 3);
  lib::spawnDetached(ctx.get_executor(), walletHandler(t.b, completed));
  // The loop needs a thread of its own, since this one has to wait for the request and then for
  // the lookup.
  std::thread loop([&ctx] { ctx.run(); });
  // Kept for a check after the join instead of being asserted here: leaving the test with a
  // joinable thread would end the whole process.
  const bool started = t.fake.waitForRequests(1);
  // With the request in flight, the table must still take an insertion and
  // a lookup.
  auto lookup = std::async(std::launch::async, [&t] {
    t.b.payments.set("P2", {"c", 1});
    return t.b.payments.find("P1");
  });
  // A lock held by the handler shows as a timeout here, not as a test that hangs, because the
  // table is touched on the other thread.
  const bool free =
      lookup.wait_for(testsupport::kDeadline) == std::future_status::ready;
  // Releases the request, whatever happened above.
  asio::post(ctx, [&released] { released.open(); });
  // The loop runs out of work once the gate is open and the handler has ended. If the handler did
  // hold the lock, it has let go by now, so the get() below can return.
  loop.join();
  EXPECT_TRUE(started);
  EXPECT_TRUE(free) << "the payments lock is held during the request";
  EXPECT_EQ(lookup.get(), (botReply{std::string(kConv), kMsg}));
  EXPECT_EQ(released.timedOut(), 0u);
}

// Runs h to its end, then counts it in done.
lib::Async<void> counted(lib::Async<void> h, std::size_t& done) {
  // The handler is moved into this coroutine's frame and lives there while it waits; done is a
  // reference, so the counter must outlive the loop's run.
  co_await std::move(h);
  ++done;
}

// Opens gate once n wait at it at once; held says whether they did.
lib::Async<void> openWhenWaiting(testsupport::Gate& gate, std::size_t n,
                                 bool& held) {
  lib::Async<bool> all = gate.waitUntilWaiting(n);
  held = co_await std::move(all);
  // Opened even if the wait failed; otherwise the held handlers would keep the loop from finishing
  // and the caller could not report held.
  gate.open();
}

// Forty handlers share one loop: 20 donations, 10 completions of stored payments and 10 of unknown
// ones. Ten thanks are expected. The gate waits for all ten together, so a bot that posted them
// one after another would not reach that number and allInFlight would stay false.
TEST(Handlers, DonationsAndCompletionsRunConcurrently) {
  BotOnFake t;
  constexpr keybaseclient::MessageId kRemembered = 10;
  constexpr keybaseclient::MessageId kNew = 20;
  std::vector<std::string> want;
  for (keybaseclient::MessageId i = 0; i < kRemembered; ++i) {
    lib::runSync(chatHandler(
        t.b, textMessage("", {sent("A" + std::to_string(i))}, kConv, 100 + i)));
    // Payment A0 is remembered with message 100, A1 with 101 and so on, so the ten expected thanks
    // differ and a swapped reply would be noticed.
    want.push_back(thanksRequest(kConv, 100 + i));
  }
  // New donations and completions of remembered and unknown payments, all
  // side by side on one loop: every thanks is held until all of them are in
  // flight at once, while the donations go on.
  testsupport::Gate thanks;
  t.fake.beforeAnswerAsync("api.send", [&thanks] { return thanks.hold(); });
  // Both lists are filled before the first handler is spawned. The handlers may refer to the
  // elements while they wait, and a later push_back could move those.
  std::vector<ChatMessage> donations;
  std::vector<PaymentNotification> completions;
  for (keybaseclient::MessageId i = 0; i < kNew; ++i) {
    donations.push_back(
        textMessage("", {sent("B" + std::to_string(i))}, "c2", i));
  }
  for (keybaseclient::MessageId i = 0; i < kRemembered; ++i) {
    completions.push_back(notification("A" + std::to_string(i), 3));
    completions.push_back(notification("C" + std::to_string(i), 3));
  }
  asio::io_context ctx;
  std::size_t done = 0;
  bool allInFlight = false;
  for (const ChatMessage& m : donations) {
    lib::spawnDetached(ctx.get_executor(), counted(chatHandler(t.b, m), done));
  }
  for (const PaymentNotification& n : completions) {
    lib::spawnDetached(ctx.get_executor(),
                       counted(walletHandler(t.b, n), done));
  }
  lib::spawnDetached(ctx.get_executor(),
                     openWhenWaiting(thanks, kRemembered, allInFlight));
  ctx.run();
  EXPECT_TRUE(allInFlight) << thanks.waiting() << " thanks were in flight";
  EXPECT_EQ(done, donations.size() + completions.size());
  EXPECT_EQ(thanks.timedOut(), 0u);
  std::vector<std::string> got = t.fake.requests();
  // The order in which handlers running side by side reach the client is not part of the promise,
  // so both lists are sorted before they are compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (keybaseclient::MessageId i = 0; i < kNew; ++i) {
    EXPECT_EQ(t.b.payments.find("B" + std::to_string(i)), (botReply{"c2", i}));
  }
}

// The members type picks one of three log texts by exact comparison; "TEAM" and "team " fall to
// the general one, which leaves out the channel name. Debug governs the log entry alone: with it
// off nothing is logged, and the welcome goes out just the same.
TEST(ConvHandler, DebugEntryByMembersTypeThenWelcome) {
  const struct {
    std::string membersType;
    std::string entry;
  } cases[] = {
      {"team", "Added to new team: @acme (0a1b) Sending welcome message"},
      {"impteamnative",
       "New conversation found acme (0a1b) Sending welcome message"},
      {"TEAM", "New convID found 0a1b, sending welcome message."},
      {"kbfs", "New convID found 0a1b, sending welcome message."},
      {"impteamupgrade", "New convID found 0a1b, sending welcome message."},
      {"team ", "New convID found 0a1b, sending welcome message."},
      {"", "New convID found 0a1b, sending welcome message."},
  };
  for (const auto& c : cases) {
    for (bool debugOn : {true, false}) {
      SCOPED_TRACE(c.membersType + (debugOn ? " (Debug on)" : " (Debug off)"));
      BotOnFake t;
      t.b.config.Debug = debugOn;
      ConversationSummary conv;
      conv.id = "0a1b";
      conv.channel.name = "acme";
      conv.channel.membersType = c.membersType;
      testsupport::StderrCapture log;
      lib::runSync(convHandler(t.b, conv));
      const std::vector<std::string> entries =
          testsupport::logEntries(log.stop());
      EXPECT_EQ(entries, debugOn ? std::vector<std::string>{c.entry}
                                 : std::vector<std::string>{});
      EXPECT_EQ(t.fake.requests(),
                std::vector<std::string>{welcomeRequest("0a1b")});
    }
  }
}

// Reads the body back through the JSON parser, so the line feeds compared are real ones, not their
// escaped form. Seven lines without a final line feed means six of them.
TEST(ConvHandler, WelcomeTextIsSevenLinesWithoutFinalLineFeed) {
  BotOnFake t;
  ConversationSummary conv;
  conv.id = "0a1b";
  lib::runSync(convHandler(t.b, conv));
  const std::vector<std::string> requests = t.fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const lib::Result<lib::json::Value> doc = lib::json::parse(requests[0]);
  ASSERT_TRUE(doc.has_value()) << requests[0];
  const lib::json::Value* body = doc->find("Params");
  for (const char* key : {"Options", "Message", "Body"}) {
    // The pointer is tested before each step down through Options, Message and Body, since find is
    // called through it and gives null for a missing key.
    ASSERT_NE(body, nullptr) << key;
    body = body->find(key);
  }
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->str(),
            "Hello there!! I'm the Jitsi meeting bot, made by @velkorin\n"
            "I can start Jitsi meetings right here in this chat!\n"
            "I can be activated in 2 ways:\n"
            "    1. `@quorvel`\n"
            "    2.`!jitsi`\n"
            "I also accept donations to offset hosting costs,\n"
            "just send some XLM to my wallet if you feel like it by typing "
            "`+5XLM@quorvel`");
}

// No memory is kept of who was welcomed: the same conversation twice gives two requests, even
// after a failure. A summary without an ID is still sent, without the conversation_id key, and the
// failures leave nothing on stderr.
TEST(ConvHandler, WelcomesEveryTimeAndIgnoresFailures) {
  BotOnFake t;  // its username never enters the text
  t.client.username = "someoneelse";
  t.fake.fail("api.send", 1);
  ConversationSummary conv;
  conv.id = "0a1b";
  ConversationSummary noId;
  testsupport::StderrCapture log;
  lib::runSync(convHandler(t.b, conv));
  lib::runSync(convHandler(t.b, conv));
  lib::runSync(convHandler(t.b, noId));
  EXPECT_EQ(log.stop(), "");
  EXPECT_EQ(t.fake.requests(), (std::vector<std::string>{welcomeRequest("0a1b"),
                                                         welcomeRequest("0a1b"),
                                                         welcomeRequest("")}));
}

// Uses one error from the real decoder and one built by hand, since the two are written
// differently: a type mismatch becomes an indented object, a base64 error the bare number of its
// position.
TEST(ErrHandler, WritesTheHeaderThenTheErrorAsIndentedJson) {
  const std::string mistyped =
      R"({"type":"chat","source":"remote","msg":{"id":"x","conversation_id":"0a1b"}})";
  // The expected offset lies just behind the mistyped value: "x" with its quotes starts at 45 and
  // is three characters long, which gives 48.
  const std::size_t offset = mistyped.find(R"("x")") + 3;
  const std::optional<keybaseclient::Event> event =
      keybaseclient::decodeEvent(mistyped);
  ASSERT_TRUE(event.has_value());
  const auto* mismatch = std::get_if<keybaseclient::DecodeError>(&*event);
  // Must stop the test when the event is of another kind, because the table below dereferences the
  // pointer.
  ASSERT_NE(mismatch, nullptr);

  keybaseclient::DecodeError badBytes;
  badBytes.kind = keybaseclient::DecodeError::Kind::BadBase64;
  badBytes.position = 12;

  const struct {
    const char* why;
    keybaseclient::DecodeError error;
    std::string entry;
  } cases[] = {
      {"type mismatch", *mismatch,
       "{\n"
       "  \"Value\": \"string\",\n"
       "  \"Type\": {},\n"
       "  \"Offset\": " +
           std::to_string(offset) +
           ",\n"
           "  \"Struct\": \"ChatMessage\",\n"
           "  \"Field\": \"msg.id\"\n"
           "}"},
      {"bad base64", badBytes, "12"},
  };
  for (const auto& c : cases) {
    // Unlike the entry for a new conversation, the error is logged whether Debug is on or off.
    for (bool debugOn : {false, true}) {
      SCOPED_TRACE(std::string(c.why) + (debugOn ? " (Debug on)" : ""));
      BotOnFake t;
      t.b.config.Debug = debugOn;
      testsupport::StderrCapture log;
      lib::runSync(errHandler(t.b, c.error));
      const std::string text = log.stop();
      EXPECT_EQ(testsupport::logEntries(text),
                (std::vector<std::string>{"---[ error ]---", c.entry}));
      // Only the first line of each entry carries the time.
      const auto lines = std::count(text.begin(), text.end(), '\n');
      // One line for the header, then the entry's inner line feeds plus its last one: 1 + 6 + 1 =
      // 8 for the mismatch and 2 for "12". An extra blank line would break the count.
      EXPECT_EQ(lines,
                1 + std::count(c.entry.begin(), c.entry.end(), '\n') + 1);
      EXPECT_TRUE(t.fake.invocations().empty());
    }
  }
}

}  // namespace
}  // namespace botcore
