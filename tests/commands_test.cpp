/*
 * Checks the text of a meeting reply and the requests and log entries that setupMeeting leaves
 * behind. The MeetingReply tests call the formatter directly on meetings they fill in. The
 * fixture's tests run the whole coroutine with a recording chat client and canned HTTP answers,
 * then compare what was sent and logged. Both doubles keep their records for a whole test, so
 * tests that loop over cases count from the size before each run.
 */
#include "commands.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bot.h"
#include "jitsi.h"
#include "keybaseclient/client.h"
#include "lib/loop.h"
#include "tests/support/fake_http.h"
#include "tests/support/recording_client.h"
#include "tests/support/requests.h"
#include "tests/support/stderr_capture.h"

namespace botcore {
namespace {

// Uses the same constant as the bot, so the expected text follows the host the program is built
// for.
std::string url(const std::string& name) {
  return "https://" + std::string(meetingHost) + "/" + name;
}

// The lines above the dial-in numbers, for a meeting named n with PIN pin.
std::string head(const std::string& n, const std::string& pin) {
  // The caller passes pin already grouped and with its "#". This opens the code fence, and each
  // expected text must close it after its rows.
  return "Here's your meeting:\n"
         "URL:       " +
         url(n) +
         "\n"
         "PIN:       " +
         pin +
         "\n"
         "Dial In:   \n"
         "```\n";
}

TEST(MeetingReply, LaysOutColumns) {
  // A row is four spaces, then each cell padded to its column's widest entry plus three spaces. In
  // the worked example the numbers are 15 and 11 characters wide, so the second is followed by 4 +
  // 3 = 7 spaces. The PINs show that ten digits are split 4-4-2 while nine stay in one piece.
  const struct {
    const char* what;
    std::string id;
    std::vector<phoneNumber> phone;
    std::string want;
  } cases[] = {
      {"worked example",
       "1234567890",
       {{"XA", "+1.555.555.0199"}, {"XB", "+1.555.0100"}},
       head("N", "1234 5678 90#") + "    XA   +1.555.555.0199   \n"
                                    "    XB   +1.555.0100       \n"
                                    "```\n"},
      {"no numbers", "0", {}, head("N", "0#") + "```\n"},
      {"one number",
       "123456789",
       {{"US", "+1"}},
       head("N", "123456789#") + "    US   +1   \n```\n"},
      {"country widths 2 and 7",
       "1234567890",
       {{"Germany", "+49.89.380.38719"}, {"UK", "+44.203.885.2179"}},
       head("N", "1234 5678 90#") + "    Germany   +49.89.380.38719   \n"
                                    "    UK        +44.203.885.2179   \n"
                                    "```\n"},
      // Ö is two bytes but one character: "Österreich" is 10 wide.
      {"non-ASCII country key",
       "1234567890",
       {{"UK", "+44"}, {"\xC3\x96sterreich", "+43.720.815337"}},
       head("N", "1234 5678 90#") +
           "    UK           +44              \n"
           "    \xC3\x96sterreich   +43.720.815337   \n"
           "```\n"},
      {"empty country and number",
       "1",
       {{"", ""}, {"US", "+1"}},
       head("N", "1#") + "              \n"
                         "    US   +1   \n"
                         "```\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    jitsiMeeting m;
    m.Name = "N";
    m.ID = c.id;
    m.Phone = c.phone;
    EXPECT_EQ(meetingReply(m), c.want);
  }
}

TEST(MeetingReply, LongAddressDoesNotMoveTheColumns) {
  // The address and the PIN are trailing cells: they set no column width.
  jitsiMeeting m;
  m.Name = "VsUKLMXsxvcEwNRvo7qEZo";
  // The sign counts as a character: with it the ID is ten long and is split like a ten-digit one,
  // unlike the plain nine digits in the table above.
  m.ID = "-123456789";
  m.Phone = {{"US", "+1.512.402.2718"}};
  EXPECT_EQ(meetingReply(m), head(m.Name, "-123 4567 89#") +
                                 "    US   +1.512.402.2718   \n"
                                 "```\n");
}

using testsupport::sendRequest;

const std::string kFailureRequest = sendRequest(
    "c0ffee",
    "I'm sorry, i'm not sure what happened... I was unable to set up a new "
    "meeting.\nI've written the appropriate logs and notified my humans.");

// A bot on the Keybase client test double, with canned meeting-service
// answers, whose log the test reads.
class SetupMeetingTest : public testing::Test {
 protected:
  // The members' order matters: client is declared before b, which is built from it, and fake
  // before client, which gets its runner from it.
  SetupMeetingTest() : b(client) { client.runner = fake.runner(); }

  // US comes before UK in this answer, but the expected reply lists UK first, so a test using it
  // also checks the order of the rows.
  void answerWell() {
    http.route(testsupport::idPrefix(), 200, R"({"id":1234567890})");
    http.route(
        testsupport::numbersPrefix(), 200,
        R"({"numbers":{"US":["+1.512.402.2718"],"UK":["+44.203.885.2179"]}})");
  }

  // Runs setupMeeting and returns the log entries it wrote.
  std::vector<std::string> run(
      keybaseclient::MessageId msgid = 7,
      const std::vector<std::string>& words = {"!jitsi"},
      const std::string& membersType = "impteamnative") {
    return run(&http, msgid, words, membersType);
  }
  std::vector<std::string> run(
      testsupport::FakeHttp* service, keybaseclient::MessageId msgid = 7,
      const std::vector<std::string>& words = {"!jitsi"},
      const std::string& membersType = "impteamnative") {
    // Capturing starts before the coroutine and stops after runSync has driven it to its end, so
    // the entries are those of this run alone.
    testsupport::StderrCapture capture;
    // Set anew on each run, which lets one test switch between services.
    b.http = service->sessions();
    lib::runSync(setupMeeting(b, "c0ffee", msgid, words, membersType));
    return testsupport::logEntries(capture.stop());
  }

  // The meeting name the lookups asked about.
  std::string askedName() const {
    // Looks at the first request since the test began, so it fits tests with a single run. The
    // name is what stands between the lookup's prefix and the "@".
    const std::vector<std::string> urls = http.requests();
    if (urls.empty()) {
      return "";
    }
    const std::string& u = urls.front();
    const std::size_t from = testsupport::idPrefix().size();
    return u.substr(from, u.find('@') - from);
  }

  testsupport::RecordingClient fake;
  keybaseclient::KeybaseClient client;
  bot b;
  testsupport::FakeHttp http;
};

TEST_F(SetupMeetingTest, PostsTheReplyIntoTheConversation) {
  answerWell();
  const std::vector<std::string> log = run();
  EXPECT_EQ(log, std::vector<std::string>{});
  const std::string name = askedName();
  // The name is made up during the run, so the test reads it back from the lookup and can check
  // only its length before expecting it in the reply.
  ASSERT_GE(name.size(), 14u);
  const std::string reply = head(name, "1234 5678 90#") +
                            "    UK   +44.203.885.2179   \n"
                            "    US   +1.512.402.2718    \n"
                            "```\n";
  EXPECT_EQ(fake.requests(),
            std::vector<std::string>{sendRequest("c0ffee", reply)});
  EXPECT_EQ(fake.invocations().size(), 1u);
}

TEST_F(SetupMeetingTest, DebugEntryNamesTheConversation) {
  answerWell();
  b.config.Debug = true;
  EXPECT_EQ(run(), std::vector<std::string>{
                       "command recieved in conversation c0ffee"});
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(SetupMeetingTest, FailureIsLoggedOnceAndApologised) {
  const struct {
    const char* what;
    bool debug;
    std::vector<std::string> log;
  } cases[] = {
      {"debug off", false, {"conference ID lookup failed: GET x: refused"}},
      {"debug on",
       true,
       {"command recieved in conversation c0ffee",
        "conference ID lookup failed: GET x: refused"}},
  };
  http.route(testsupport::idPrefix(), lib::Error{"GET x: refused"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    b.config.Debug = c.debug;
    // fake still holds the requests of earlier cases; exactly one more may appear for this one.
    const std::size_t before = fake.requests().size();
    EXPECT_EQ(run(), c.log);
    const std::vector<std::string> sent = fake.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), kFailureRequest);
  }
  // The numbers were never asked for.
  for (const std::string& u : http.requests()) {
    EXPECT_TRUE(u.starts_with(testsupport::idPrefix())) << u;
  }
}

TEST_F(SetupMeetingTest, UndecodableAnswerIsLoggedWithItsAddress) {
  // The log entry is about decoding the body, not about the 502 status. The decoder's own reason
  // ends the entry and is left open by comparing only the start.
  http.route(testsupport::idPrefix(), 502, "<html>Bad Gateway</html>");
  const std::vector<std::string> log = run();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("conference ID lookup failed: decoding " +
                                 testsupport::idPrefix() + askedName() + "@" +
                                 std::string(conferenceDomain) + " answer: "))
      << log[0];
  EXPECT_EQ(fake.requests(), std::vector<std::string>{kFailureRequest});
}

TEST_F(SetupMeetingTest, RequestDetailsDoNotChangeTheReply) {
  http.route(testsupport::idPrefix(), 200, R"({"id":-123456789})");
  http.route(testsupport::numbersPrefix(), 200, R"({"numbers":{"XA":["+1"]}})");
  const struct {
    // The values run from 0 to the largest 64-bit unsigned number, and none may alter the reply or
    // add a log entry.
    keybaseclient::MessageId msgid;
    std::vector<std::string> words;
    std::string membersType;
  } cases[] = {
      {0, {}, ""},
      {42, {"!meeting", "now", "please"}, "team"},
      {18446744073709551615u, {"@quorvelbot"}, "impteamupgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msgid);
    const std::size_t before = http.requests().size();
    EXPECT_EQ(run(c.msgid, c.words, c.membersType), std::vector<std::string>{});
    const std::vector<std::string> urls = http.requests();
    ASSERT_EQ(urls.size(), before + 2);
    // A good run makes two lookups, the ID's first, so this index is the current case's ID lookup.
    // askedName() would keep returning the first case's name.
    const std::string& u = urls[before];
    const std::size_t from = testsupport::idPrefix().size();
    const std::string name = u.substr(from, u.find('@') - from);
    const std::vector<std::string> sent = fake.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), sendRequest("c0ffee", head(name, "-123 4567 89#") +
                                                     "    XA   +1   \n```\n"));
  }
}

TEST_F(SetupMeetingTest, FailedPostIsIgnored) {
  // The client fails every request: nothing more is logged, nothing retried.
  fake.fail("api", 3);
  answerWell();
  testsupport::FakeHttp down;
  down.route(testsupport::idPrefix(), lib::Error{"GET x: refused"});
  const struct {
    const char* what;
    // Chooses which message fails to post: http leads to a reply, down to an apology.
    testsupport::FakeHttp* service;
    std::vector<std::string> log;
  } cases[] = {
      {"reply", &http, {}},
      {"apology", &down, {"conference ID lookup failed: GET x: refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = fake.requests().size();
    EXPECT_EQ(run(c.service), c.log);
    // One attempt per run, though the client fails it; a retry would show up here as a second
    // request.
    EXPECT_EQ(fake.requests().size(), before + 1);
  }
}

}  // namespace
}  // namespace botcore
