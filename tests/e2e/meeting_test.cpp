// Meetings over real TLS: setupMeeting creates a meeting at the local
// meeting service (tools/fake-meet), reached as "https://api.jitsi.net/..."
// through its proxy, and posts through a Keybase client answered in-process.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bot.h"
#include "commands.h"
#include "jitsi.h"
#include "keybaseclient/client.h"
#include "lib/fd.h"
#include "lib/http.h"
#include "lib/process.h"
#include "tests/support/env_guard.h"
#include "tests/support/meet_service.h"
#include "tests/support/recording_client.h"
#include "tests/support/requests.h"
#include "tests/support/stderr_capture.h"

#include <netinet/in.h>
#include <stdlib.h>

namespace botcore {
namespace {

using namespace std::chrono_literals;
using testsupport::MeetService;

// An environment guard that can also send every https request through a
// proxy.
class EnvGuard : public testsupport::EnvGuard {
 public:
  void proxy(const std::string& proxy) {
    // The other proxy variables are cleared because an inherited no_proxy entry could send the
    // request past the test's proxy, and an inherited all_proxy could name another one. Both
    // spellings of https_proxy get the same value, so it does not matter which one the client
    // reads.
    for (const char* name :
         {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      set(name, std::nullopt);
    }
    set("https_proxy", proxy);
    set("HTTPS_PROXY", proxy);
  }
};

std::string url(const std::string& name) {
  return "https://" + std::string(meetingHost) + "/" + name;
}

using testsupport::sendRequest;

// The reply for the service's built-in answers.
std::string defaultReply(const std::string& name) {
  // Compared byte for byte, padding included. Numbers are padded to the longest one plus three
  // spaces: the DE and UK numbers have 16 characters and 3 spaces after them, the US number has 15
  // and therefore 4.
  return "Here's your meeting:\n"
         "URL:       " +
         url(name) +
         "\n"
         "PIN:       1234 5678 90#\n"
         "Dial In:   \n"
         "```\n"
         "    DE   +49.89.380.38719   \n"
         "    UK   +44.203.885.2179   \n"
         "    US   +1.512.402.2718    \n"
         "```\n";
}

// The whole send request, not just its text. "c0ffee" is also what the tests pass to setupMeeting,
// so an apology sent anywhere else would not compare equal.
const std::string kApology = sendRequest(
    "c0ffee",
    "I'm sorry, i'm not sure what happened... I was unable to set up a new "
    "meeting.\nI've written the appropriate logs and notified my humans.");

// The meeting name in a service request target.
std::string nameIn(const std::string& target) {
  // The "=" matters: the path "/conferenceMapper" also contains "conference", and searching for
  // the bare word would stop there.
  const std::size_t from = target.find("conference=");
  if (from == std::string::npos) {
    return "";
  }
  const std::size_t at = target.find('@', from);
  // 11 is the length of "conference=". In "/conferenceMapper?conference=Abc@x" the match is at 18
  // and the "@" at 32, so the name starts at 29 and has 32 - 18 - 11 = 3 characters. Without an
  // "@" the length becomes huge and substr returns the rest of the target.
  return target.substr(from + 11, at - from - 11);
}

std::string idTarget(const std::string& name) {
  return "/conferenceMapper?conference=" + name + "@" +
         std::string(conferenceDomain);
}
std::string numbersTarget(const std::string& name) {
  return "/phoneNumberList?conference=" + name + "@" +
         std::string(conferenceDomain);
}

class MeetingTest : public testing::Test {
 protected:
  // The process-wide client reads SSL_CERT_FILE once, at initialisation, so
  // one service, started first, serves every test that uses that client.
  static void SetUpTestSuite() {
    // The tests include peers that close connections early; by default, a write to such a socket
    // would end the whole test process with SIGPIPE.
    lib::ignoreSigpipe();
    auto service = MeetService::start();
    if (!service) {
      // Kept for SetUp, which fails each test with this text. shared_ stays null in that case, so
      // nothing may use it before startError_ has been checked.
      startError_ = new std::string(service.error().text);
      return;
    }
    // Ownership passes to the raw static pointer, which TearDownTestSuite deletes. If the start
    // failed, that deletes a null pointer, which does nothing.
    shared_ = service->release();
    // Has to come before httpGlobalInit(); set afterwards, the service's CA would go unnoticed and
    // the shared client would reject its certificate.
    testsupport::putEnv("SSL_CERT_FILE", shared_->caFile());
    testsupport::putEnv("SSL_CERT_DIR", std::nullopt);
    lib::httpGlobalInit();
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  MeetingTest() : b(client) { client.runner = fake.runner(); }

  // A fatal failure or a skip here keeps the test body from running, so the bodies can use shared_
  // without checking it.
  void SetUp() override {
    if (startError_ != nullptr) {
      GTEST_FAIL() << "fake-meet did not start: " << *startError_;
    }
    // The test certificates name api.jitsi.net; a bot built for another
    // service cannot be checked against them.
    if (apiHost != "api.jitsi.net") {
      GTEST_SKIP() << "built for " << apiHost;
    }
    env.proxy(shared_->proxyUrl());
  }

  // Runs setupMeeting and returns its log entries.
  std::vector<std::string> run() {
    // An empty result means that nothing was logged. runSync returns only when setupMeeting has
    // finished, so callers can look at the recorded requests right after run().
    testsupport::StderrCapture capture;
    lib::runSync(setupMeeting(b, "c0ffee", 7, {"!jitsi"}, "impteamnative"));
    return testsupport::logEntries(capture.stop());
  }

  static MeetService* shared_;
  static std::string* startError_;

  // The declaration order matters: b is constructed from client, and client.runner comes from
  // fake, so fake is built before both and destroyed after them.
  EnvGuard env;
  testsupport::RecordingClient fake;
  keybaseclient::KeybaseClient client;
  bot b;
};

MeetService* MeetingTest::shared_ = nullptr;
std::string* MeetingTest::startError_ = nullptr;

TEST_F(MeetingTest, PostsTheMeetingCreatedThroughTheProxy) {
  // The service is shared by the suite and its counters keep growing, so the test compares against
  // values taken here. seen is also the index of this test's first request.
  const testsupport::MeetStats before = shared_->stats();
  const std::size_t seen = shared_->requests().size();

  EXPECT_EQ(run(), std::vector<std::string>{});

  const std::vector<testsupport::MeetRequest> got = shared_->requests();
  ASSERT_EQ(got.size(), seen + 2);
  const std::string name = nameIn(got[seen].target);
  ASSERT_GE(name.size(), 14u) << got[seen].target;
  EXPECT_EQ(got[seen].method, "GET");
  EXPECT_EQ(got[seen].target, idTarget(name));
  EXPECT_EQ(got[seen].host, "api.jitsi.net");
  EXPECT_EQ(got[seen + 1].target, numbersTarget(name));
  // Both lookups of a meeting go over one connection.
  EXPECT_EQ(got[seen + 1].connection, got[seen].connection);
  EXPECT_EQ(fake.requests(), std::vector<std::string>{
                                 sendRequest("c0ffee", defaultReply(name))});
  const testsupport::MeetStats after = shared_->stats();
  // At most one rather than exactly one: an earlier test may have left a connection open, and then
  // no handshake is needed.
  EXPECT_LE(after.handshakes - before.handshakes, 1);
  ASSERT_FALSE(shared_->tunnels().empty());
  EXPECT_EQ(shared_->tunnels().back(), "api.jitsi.net:443");

  // The next meeting finds that connection open and makes no new one.
  EXPECT_EQ(run(), std::vector<std::string>{});
  // Compared with after, not before: the second meeting must add two requests but no connection
  // and no handshake.
  const testsupport::MeetStats again = shared_->stats();
  EXPECT_EQ(again.connections, after.connections);
  EXPECT_EQ(again.handshakes, after.handshakes);
  EXPECT_EQ(again.requests, after.requests + 2);
  const std::vector<std::string> sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  const std::string second = nameIn(shared_->requests().back().target);
  EXPECT_NE(second, name);
  EXPECT_EQ(sent[1], sendRequest("c0ffee", defaultReply(second)));
}

TEST_F(MeetingTest, ConcurrentMeetingsEachGetTheirOwnReply) {
  // Loops on several threads create meetings at the same time through the
  // shared client; the lookups reuse the connections (no more are opened
  // than meetings run at once) and each reply carries its own meeting.
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kEach = 3;
  const std::size_t seen = shared_->requests().size();
  // One capture surrounds all threads, instead of run() in each, because stderr belongs to the
  // whole process and overlapping captures would interfere.
  testsupport::StderrCapture capture;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (std::size_t i = 0; i < kEach; ++i) {
        lib::runSync(setupMeeting(b, "c0ffee", 7, {"!jitsi"}, "impteamnative"));
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(testsupport::logEntries(capture.stop()),
            std::vector<std::string>{});

  const std::vector<testsupport::MeetRequest> got = shared_->requests();
  // Two lookups for each of 8 * 3 = 24 meetings, so 48 new requests.
  ASSERT_EQ(got.size(), seen + 2 * kThreads * kEach);
  // Requests of different meetings interleave in the service's list, but one meeting's ID lookup
  // always precedes its number lookup, so grouping by name keeps that pair in order.
  std::map<std::string, std::vector<testsupport::MeetRequest>> byName;
  for (std::size_t i = seen; i < got.size(); ++i) {
    byName[nameIn(got[i].target)].push_back(got[i]);
  }
  // Two meetings given the same name would share an entry and make this count fall short of 24.
  ASSERT_EQ(byName.size(), kThreads * kEach);
  std::multiset<std::string> want;
  std::set<long> connections;
  for (const auto& [name, reqs] : byName) {
    ASSERT_EQ(reqs.size(), 2u) << name;
    EXPECT_EQ(reqs[0].target, idTarget(name));
    EXPECT_EQ(reqs[1].target, numbersTarget(name));
    connections.insert(reqs[0].connection);
    connections.insert(reqs[1].connection);
    want.insert(sendRequest("c0ffee", defaultReply(name)));
  }
  EXPECT_LE(connections.size(), kThreads);
  const std::vector<std::string> sent = fake.requests();
  // Replies are sent in no fixed order, so they are compared as multisets, which still notice a
  // reply that is missing, doubled or carries another meeting's name.
  EXPECT_EQ(std::multiset<std::string>(sent.begin(), sent.end()), want);
}

TEST_F(MeetingTest, UnreachableServiceGetsTheApology) {
  // A bound socket that never listens refuses connections, and holding it
  // keeps anyone else from taking the port.
  lib::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(s.valid());
  // Zero-initialised, so the port is 0 and bind lets the kernel choose a free one; getsockname
  // then reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len),
            0);
  // Replaces the proxy that SetUp chose, so this lookup fails at the connection to the proxy.
  env.proxy("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));

  const std::vector<std::string> log = run();
  ASSERT_EQ(log.size(), 1u);
  // Stops just before the meeting name, which differs from run to run.
  const std::string prefix = "conference ID lookup failed: GET https://" +
                             std::string(apiHost) +
                             "/conferenceMapper?conference=";
  EXPECT_TRUE(log[0].starts_with(prefix)) << log[0];
  EXPECT_GT(log[0].size(), prefix.size() + 30) << "no reason given";
  EXPECT_EQ(fake.requests(), std::vector<std::string>{kApology});
}

TEST_F(MeetingTest, FaultyServiceGetsTheApology) {
  const struct {
    const char* what;
    const char* fixture;
    bool untrusted;
    // "decoding" is expected when an answer arrived but its body is not the expected JSON, even
    // with status 502; "GET" when no final answer was obtained.
    const char* logStart;     // the log entry's start
    // With 11 redirects, the first request and ten followed ones make 11, and the eleventh
    // redirect is not followed. An untrusted certificate ends the handshake before any request is
    // sent, hence 0.
    std::size_t serviceGets;  // requests that reached the service
  } cases[] = {
      {"HTML page",
       "path /conferenceMapper\nstatus 200\ntype text/html\n"
       "body <html><body>maintenance</body></html>\n",
       false, "conference ID lookup failed: decoding https://", 1},
      {"ID as a string", "path /conferenceMapper\nbody {\"id\":\"1\"}\n", false,
       "conference ID lookup failed: decoding https://", 1},
      {"numbers page down",
       "path /conferenceMapper\nbody {\"id\":1}\n"
       "path /phoneNumberList\nstatus 502\ntype text/html\nbody <html>bad "
       "gateway</html>\n",
       false, "dial-in number lookup failed: decoding https://", 2},
      {"connection closed",
       "path /conferenceMapper\nbody {\"id\":1}\npath "
       "/phoneNumberList\nclose\n",
       // A reused connection that dies unanswered is retried once on a
       // fresh one, as HTTP clients do.
       false, "dial-in number lookup failed: GET https://", 3},
      {"too many redirects",
       "path /conferenceMapper\nredirects 11\nbody {\"id\":1}\n", false,
       "conference ID lookup failed: GET https://", 11},
      {"untrusted certificate", "", true,
       "conference ID lookup failed: GET https://", 0},
      {"stalled answer",
       "path /conferenceMapper\ndelay-ms 20000\nbody {\"id\":1}\n", false,
       "conference ID lookup failed: GET https://", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::MeetOptions options;
    options.fixture = c.fixture;
    options.untrusted = c.untrusted;
    auto service = MeetService::start(options);
    ASSERT_TRUE(service) << service.error().text;
    EnvGuard scoped;
    scoped.proxy((*service)->proxyUrl());
    // The seam: a client that trusts this service's CA, with lowered limits
    // so a stall ends quickly.
    lib::HttpClient http(lib::HttpLimits{2000ms, 1500ms},
                         lib::HttpTrust{(*service)->caFile(), ""});
    // Takes the suite's shared client out of play for this case, so no connection left open by
    // another test can affect the request counts.
    b.http = httpSessionsOf(http);

    // fake lives for the whole test and collects the apologies of all cases, while each case's
    // service starts with an empty request list.
    const std::size_t before = fake.requests().size();
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> log = run();
    // Well below the stalled case's 20 s delay, so passing shows that the client's own limits
    // ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with(c.logStart)) << log[0];
    EXPECT_EQ((*service)->requests().size(), c.serviceGets);
    const std::vector<std::string> sent = fake.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), kApology);
  }
}

TEST_F(MeetingTest, RedirectedLookupsStillMakeTheMeeting) {
  auto service = MeetService::start(testsupport::MeetOptions{
      .fixture =
          "path /conferenceMapper\nredirects 10\nbody {\"id\":-123456789}\n"
          "path /phoneNumberList\nredirects 3\n"
          "body {\"numbers\":{\"XB\":[\"+1.555.0100\"],"
          "\"XA\":[\"+1.555.555.0199\",\"+1.555.555.0100\"]}}\n"});
  ASSERT_TRUE(service) << service.error().text;
  env.proxy((*service)->proxyUrl());
  lib::HttpClient http(lib::HttpLimits{},
                       lib::HttpTrust{(*service)->caFile(), ""});
  b.http = httpSessionsOf(http);

  EXPECT_EQ(run(), std::vector<std::string>{});
  const std::vector<testsupport::MeetRequest> got = (*service)->requests();
  // Each redirect costs one more request: 10 + 1 for the ID and 3 + 1 for the numbers. Ten
  // redirects are still followed, one fewer than the count that fails in the test above.
  ASSERT_EQ(got.size(), 15u);
  const std::string name = nameIn(got[0].target);
  // The minus sign counts as a character when the PIN is split into fours: "-123", "4567", "89".
  // Countries come out sorted although the fixture lists XB first, and only the first of XA's two
  // numbers is shown.
  EXPECT_EQ(fake.requests(),
            std::vector<std::string>{sendRequest(
                "c0ffee", "Here's your meeting:\nURL:       " + url(name) +
                              "\nPIN:       -123 4567 89#\nDial In:   \n```\n"
                              "    XA   +1.555.555.0199   \n"
                              "    XB   +1.555.0100       \n```\n")});
}

}  // namespace
}  // namespace botcore
