// The running bot at the bounds of its two outside edges: how much of a
// meeting service answer and of a Keybase client answer it reads, and where
// it lets a redirect take it. The real meetingbot against the Keybase client
// test double and the local meeting service; checked is what an operator
// sees: the chat requests the client received, the log, the bot's memory
// and its children in /proc.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jitsi.h"
#include "tests/support/fault_run.h"
#include "tests/support/process_watch.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChatRequest;
using testsupport::MeetService;
using testsupport::ProcMemory;

// The sanitizers' allocators hold freed memory back and add their own, so
// the bot's memory says nothing about its buffers in such a build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr long kKibPerMiB = 1024;

// A conference ID answer of exactly size bytes, for the default ID.
std::string idAnswerOfSize(std::size_t size) {
  const std::string head = R"({"id":1234567890,"message":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

constexpr std::string_view kNumbers =
    "path /phoneNumberList\n"
    "body {\"numbers\":{\"US\":[\"+1.512.402.2718\"]}}\n";

// What one "!jitsi" came to: the text posted, the log, and the bot's memory
// before the request and once the answer was posted.
struct Meeting {
  std::string posted;
  std::vector<std::string> log;
  ProcMemory before;
  ProcMemory after;
  std::chrono::milliseconds took{0};
  std::vector<testsupport::MeetRequest> served;
};

// Starts a bot and a meeting service with fixture, asks for one meeting and
// waits for what the bot posts.
Meeting meetingWith(const std::string& fixture) {
  Meeting m;
  testsupport::FaultRun run;
  auto service = MeetService::start({.fixture = fixture});
  if (!service) {
    ADD_FAILURE() << service.error().text;
    return m;
  }
  run.meet = std::move(*service);
  run.fake.listen(1, "", "follow");
  run.startBot();
  if (testing::Test::HasFatalFailure()) {
    return m;
  }
  m.before = testsupport::procMemory(run.bot->pid()).value_or(ProcMemory{});
  const auto start = std::chrono::steady_clock::now();
  run.fake.appendEvents(1, testsupport::chatLine("room", 15, "!jitsi"));
  EXPECT_TRUE(run.waitForChatRequests(1, 40s));
  m.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  m.after = testsupport::procMemory(run.bot->pid()).value_or(ProcMemory{});
  const std::vector<ChatRequest> sent = run.chatRequests();
  EXPECT_EQ(sent.size(), 1u);
  if (!sent.empty()) {
    EXPECT_EQ(sent[0].conv, "room");
    m.posted = sent[0].body;
  }
  m.served = run.meet->requests();
  m.log = run.finish();
  return m;
}

// The PIN line of a posted meeting reply, or "" for any other text.
std::string pinOf(const std::string& posted) {
  if (!posted.starts_with(testsupport::kReplyStart)) {
    return "";
  }
  const std::size_t at = posted.find("PIN:");
  return posted.substr(at, posted.find('\n', at) - at);
}

TEST(Limits, AMeetingServiceAnswerIsReadUpToOneMebibyte) {
  if (botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  ASSERT_EQ(botcore::kMaxAnswerBody, kMiB);
  const struct {
    const char* what;
    std::string fixture;
    bool meeting;
  } cases[] = {
      {"1 MiB - 1",
       "path /conferenceMapper\nbody " + idAnswerOfSize(kMiB - 1) + "\n" +
           std::string(kNumbers),
       true},
      {"2 MiB",
       "path /conferenceMapper\nbody " + idAnswerOfSize(2 * kMiB) + "\n" +
           std::string(kNumbers),
       false},
      {"2 MiB in chunks",
       "path /conferenceMapper\nchunked\nbody " + idAnswerOfSize(2 * kMiB) +
           "\n" + std::string(kNumbers),
       false},
      {"a chunked body that never ends",
       "path /conferenceMapper\nendless\nbody " +
           std::string(std::size_t{64} * 1024, 'x') + "\n" +
           std::string(kNumbers),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Meeting m = meetingWith(c.fixture);
    std::cout << c.what << ": answered after " << m.took.count()
              << " ms; resident before " << m.before.rssKib / kKibPerMiB
              << " MiB (peak " << m.before.peakKib / kKibPerMiB << "), after "
              << m.after.rssKib / kKibPerMiB << " MiB (peak "
              << m.after.peakKib / kKibPerMiB << ")\n";
    EXPECT_LT(m.took, 10s);
    if (kMemoryTells) {
      // The body is buffered once, at most to the limit, and given back.
      EXPECT_LT(m.after.peakKib - m.before.rssKib, 16 * kKibPerMiB);
      EXPECT_LT(m.after.rssKib - m.before.rssKib, 8 * kKibPerMiB);
    }
    if (c.meeting) {
      EXPECT_EQ(pinOf(m.posted), "PIN:       1234 5678 90#") << m.posted;
      EXPECT_EQ(m.log, std::vector<std::string>{"Starting..."});
      continue;
    }
    EXPECT_EQ(m.posted, testsupport::kApology);
    ASSERT_EQ(m.log.size(), 2u);
    EXPECT_TRUE(m.log[1].starts_with(
        "conference ID lookup failed: GET https://api.jitsi.net/"
        "conferenceMapper?conference="))
        << m.log[1];
    EXPECT_TRUE(
        m.log[1].ends_with(": the response body is longer than 1048576 bytes"))
        << m.log[1];
  }
}

// The conference ID lookup answers with status and a Location header that
// points elsewhere; the answer there and the one of the status itself carry
// different IDs.
std::string redirectFixture(int status, const std::string& location) {
  const std::string n = std::to_string(status);
  return "path /conferenceMapper\nstatus " + n +
         "\nheader Location: " + location + "\nbody {\"id\":3000000" + n +
         "}\n" + "path /moved/conferenceMapper\nbody {\"id\":1234567890}\n" +
         "path /plain/conferenceMapper\nbody {\"id\":1234567890}\n" +
         std::string(kNumbers);
}

// Only 301, 302, 303, 307 and 308 are followed; any other status is an
// answer like any other, its body decoded: 304's is empty, which fails the
// lookup.
TEST(Limits, OnlyRedirectStatusesAreFollowed) {
  if (botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  const struct {
    int status;
    const char* pin;  // nullptr: the apology
  } cases[] = {
      {300, "3000 0003 00#"}, {301, "1234 5678 90#"}, {302, "1234 5678 90#"},
      {303, "1234 5678 90#"}, {304, nullptr},         {305, "3000 0003 05#"},
      {306, "3000 0003 06#"}, {307, "1234 5678 90#"}, {308, "1234 5678 90#"},
      {399, "3000 0003 99#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const Meeting m = meetingWith(
        redirectFixture(c.status,
                        "https://api.jitsi.net/moved/"
                        "conferenceMapper?conference={conference}"));
    const bool followed =
        std::string_view(c.pin == nullptr ? "" : c.pin).starts_with("1234");
    ASSERT_FALSE(m.served.empty());
    std::size_t moved = 0;
    for (const auto& r : m.served) {
      moved += r.target.starts_with("/moved/") ? 1 : 0;
    }
    EXPECT_EQ(moved, followed ? 1u : 0u);
    if (c.pin == nullptr) {
      EXPECT_EQ(m.posted, testsupport::kApology);
      ASSERT_EQ(m.log.size(), 2u);
      EXPECT_TRUE(m.log[1].starts_with(
          "conference ID lookup failed: decoding https://api.jitsi.net/"))
          << m.log[1];
    } else {
      EXPECT_EQ(pinOf(m.posted), std::string("PIN:       ") + c.pin)
          << m.posted;
      EXPECT_EQ(m.log, std::vector<std::string>{"Starting..."});
    }
  }
}

// A redirect from https to cleartext http is refused, and the log names the
// address; one to another https address is followed.
TEST(Limits, RedirectsStayOnHttps) {
  if (botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  const struct {
    const char* what;
    int status;
    const char* location;
    bool followed;
  } cases[] = {
      {"https to https", 302,
       "https://api.jitsi.net/moved/conferenceMapper?conference={conference}",
       true},
      {"https to http", 302,
       "http://127.0.0.1:{plain-port}/plain/conferenceMapper?conference="
       "{conference}",
       false},
      {"https to http, kept method", 307,
       "http://127.0.0.1:{plain-port}/plain/conferenceMapper?conference="
       "{conference}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Meeting m = meetingWith(redirectFixture(c.status, c.location));
    for (const auto& r : m.served) {
      EXPECT_EQ(r.scheme, "https") << r.target;
    }
    if (c.followed) {
      EXPECT_EQ(pinOf(m.posted), "PIN:       1234 5678 90#") << m.posted;
      EXPECT_EQ(m.log, std::vector<std::string>{"Starting..."});
      continue;
    }
    EXPECT_EQ(m.posted, testsupport::kApology);
    ASSERT_EQ(m.log.size(), 2u);
    ASSERT_FALSE(m.served.empty());
    const std::string& target = m.served[0].target;
    const std::string conference =
        target.substr(target.find("conference=") + 11);
    EXPECT_NE(m.log[1].find(": redirect to http://127.0.0.1:"),
              std::string::npos)
        << m.log[1];
    EXPECT_TRUE(
        m.log[1].ends_with("/plain/conferenceMapper?conference=" + conference +
                           " refused: only https addresses are "
                           "followed"))
        << m.log[1];
  }
}

// The client's commands that ran as children of pid and still run.
std::size_t clientRuns(int pid) {
  std::size_t n = 0;
  for (const auto& c : testsupport::childrenOf(pid)) {
    n += c.command.find(" chat api -m ") != std::string::npos ? 1 : 0;
  }
  return n;
}

// The process ID of the client run whose request went into conv and that
// has written its whole answer (answered.log), or 0.
int answeredRun(const testsupport::FakeKeybase& fake, const std::string& conv) {
  const std::string want = "\"conversation_id\":\"" + conv + "\"";
  for (const std::string& line :
       testsupport::readLines(fake.scriptDir() + "/answered.log")) {
    if (line.find(want) != std::string::npos) {
      return std::atoi(line.c_str());
    }
  }
  return 0;
}

// A client answer is read up to 256 KiB: one of exactly 256 KiB is taken
// whole, and the bot waits for the rest of the run; one byte more fails the
// run at once, even from a client that would go on: the client is ended and
// reaped, the bot reads no more of it and gives the memory back.
TEST(Limits, AClientAnswerBeyond256KiBEndsTheRun) {
  constexpr std::size_t kLimit = std::size_t{256} * 1024;
  testsupport::FaultRun run;
  run.fake.set("answered", "log", "");  // switches the record on
  run.fake.set("api.send", "select",
               "\"conversation_id\":\"at\"\tat\n"
               "\"conversation_id\":\"over\"\tover\n");
  run.fake.answer("at", std::string(kLimit, ' '), "stay");
  run.fake.answer("over", std::string(kLimit + 1, ' '), "stay");
  // Far beyond the limit, and within what a bot that read 16 MiB would take.
  run.fake.answer("api.send", std::string(8 * kMiB, ' '), "stay");
  run.fake.listen(1, "", "follow");
  ASSERT_NO_FATAL_FAILURE(run.startBot());
  const int pid = run.bot->pid();
  const std::optional<ProcMemory> before = testsupport::procMemory(pid);
  ASSERT_TRUE(before);

  // Taken whole: the client wrote it all, and it still runs, as the bot
  // waits for its end.
  run.fake.appendEvents(1, testsupport::convLine("at"));
  int at = 0;
  ASSERT_TRUE(run.fake.waitUntil([&] {
    at = answeredRun(run.fake, "at");
    return at != 0;
  }));
  EXPECT_EQ(clientRuns(pid), 1u);

  for (const char* conv : {"over", "c1", "c2", "c3"}) {
    SCOPED_TRACE(conv);
    const std::size_t seen = run.chatRequests().size();
    run.fake.appendEvents(1, testsupport::convLine(conv));
    ASSERT_TRUE(run.waitForChatRequests(seen + 1));
    ASSERT_TRUE(testsupport::pollUntil([&] { return clientRuns(pid) == 1; },
                                       testsupport::kDeadline))
        << "the client still runs";
  }
  const std::optional<testsupport::ProcStat> atRun = testsupport::procStat(at);
  EXPECT_TRUE(atRun && atRun->ppid == pid && atRun->state != 'Z')
      << "the run that answered 256 KiB was ended";
  // The handler frees the answer just after it has reaped the client.
  std::optional<ProcMemory> after;
  (void)testsupport::pollUntil(
      [&] {
        after = testsupport::procMemory(pid);
        return after && after->rssKib - before->rssKib < 4 * kKibPerMiB;
      },
      testsupport::kDeadline);
  ASSERT_TRUE(after);
  std::cout << "resident before " << before->rssKib << " KiB (peak "
            << before->peakKib << "), after " << after->rssKib << " KiB (peak "
            << after->peakKib << ")\n";
  if (kMemoryTells) {
    // One answer at a time, buffered at most to the limit, then given back:
    // an 8 MiB answer read whole would show here.
    EXPECT_LT(after->peakKib - before->rssKib, 4 * kKibPerMiB);
    EXPECT_LT(after->rssKib - before->rssKib, 4 * kKibPerMiB);
  }
  EXPECT_EQ(run.welcomesPerConv(),
            (std::map<std::string, int>{
                {"at", 1}, {"over", 1}, {"c1", 1}, {"c2", 1}, {"c3", 1}}));
  // A failed welcome is not logged.
  EXPECT_EQ(run.finish(), std::vector<std::string>{"Starting..."});
}

}  // namespace
