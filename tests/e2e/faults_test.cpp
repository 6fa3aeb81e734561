// The running bot under faults of the client, the machine and the meeting
// service: the real meetingbot against the Keybase client test double and
// the local meeting service. Checked is only what an operator sees: the
// requests the client received, the log, the exit status, and the bot's
// processes in /proc (its CPU time, its children, its zombies).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jitsi.h"
#include "tests/support/fault_run.h"
#include "tests/support/machine_limits.h"
#include "tests/support/process_watch.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChatRequest;
using testsupport::convLine;
using testsupport::MeetService;

// conv0, conv1, ... convN-1.
std::string convName(std::size_t i) { return "conv" + std::to_string(i); }

std::map<std::string, int> oneEach(std::size_t n) {
  std::map<std::string, int> want;
  for (std::size_t i = 0; i < n; ++i) {
    want[convName(i)] = 1;
  }
  return want;
}

int listenStarts(const testsupport::FakeKeybase& fake) {
  int n = 0;
  for (const auto& e : fake.listenLog()) {
    n += e.start ? 1 : 0;
  }
  return n;
}

// Without the client, every start of the event stream fails. The bot keeps
// trying, after a pause, so it stays idle; once the client is installed, its
// next try finds it and the events flow.
TEST(Faults, AClientMissingFromPathIsWaitedForWithAlmostNoCpu) {
  testsupport::FaultRun run;
  testsupport::TempDir path;  // the bot's PATH, empty at first
  run.fake.listen(1, convLine("late"), "stay");
  ASSERT_NO_FATAL_FAILURE(run.startBot({.env = {{"PATH", path.path()}}}));

  const std::optional<testsupport::ProcStat> before =
      testsupport::procStat(run.bot->pid());
  constexpr auto kWindow = 2500ms;
  // Measuring an idle process takes the time it measures.
  std::this_thread::sleep_for(kWindow);
  const std::optional<testsupport::ProcStat> after =
      testsupport::procStat(run.bot->pid());
  ASSERT_TRUE(before && after);
  const std::chrono::milliseconds used = after->cpu - before->cpu;
  std::cout << "CPU time over " << kWindow.count()
            << " ms without a client: " << used.count() << " ms\n";
  EXPECT_LT(used, kWindow / 50) << "more than 2% of a CPU";
  EXPECT_EQ(run.fake.invocations().size(), 0u);

  ASSERT_EQ(::symlink(FAKE_KEYBASE_PATH, path.file("keybase").c_str()), 0);
  // The pause doubles from one second, so the next try comes within a few.
  ASSERT_TRUE(run.fake.waitForListenStart(1, 20s)) << run.bot->stderrText();
  ASSERT_TRUE(run.waitForChatRequests(1));
  // A failed start is not reported.
  EXPECT_EQ(run.finish(), std::vector<std::string>{"Starting..."});
  EXPECT_EQ(run.welcomesPerConv(), (std::map<std::string, int>{{"late", 1}}));
}

// Each run of the client writes one event and exits, a thousand times over:
// the bot handles every line before it starts the client again, at once.
TEST(Faults, AClientThatExitsAfterEveryLineLosesNoLine) {
  testsupport::FaultRun run;
  constexpr std::size_t kRuns = 1000;
  for (std::size_t i = 0; i < kRuns; ++i) {
    run.fake.listen(static_cast<int>(i + 1), convLine(convName(i)), "exit 0");
  }
  run.fake.listen(kRuns + 1, "", "stay");
  ASSERT_NO_FATAL_FAILURE(run.startBot());
  ASSERT_TRUE(run.waitForChatRequests(kRuns, 60s))
      << run.chatRequests().size() << " of " << kRuns;
  EXPECT_EQ(run.finish(), std::vector<std::string>{"Starting..."});
  EXPECT_EQ(run.welcomesPerConv(), oneEach(kRuns));
  EXPECT_EQ(listenStarts(run.fake), static_cast<int>(kRuns + 1));
}

// Lines the bot must not take: over the 65,536-byte limit, or nested far
// deeper than any event within it. Each is dropped without a word, and the
// line after it is handled by the same run of the client.
TEST(Faults, OverlongAndDeeplyNestedLinesAreDroppedAndTheStreamGoesOn) {
  testsupport::FaultRun run;
  const std::string mib(std::size_t{1} << 20, 'x');
  const std::string open(30000, '[');
  const std::string close(30000, ']');
  const struct {
    const char* what;
    std::string line;
  } cases[] = {
      {"a 1 MiB conversation line",
       R"({"type":"chat_conv","conv":{"id":"big","channel":{"name":")" + mib +
           R"(","members_type":"team"}}})"},
      {"a 1 MiB line of brackets", std::string(std::size_t{1} << 20, '[')},
      {"30,000 nested lists in a chat line",
       R"({"type":"chat","msg":{"id":1,"conversation_id":"deep","content":{"type":"text","text":{"body":"!jitsi","payments":)" +
           open + close + "}}}}"},
      {"30,000 nested lists in a conversation line",
       R"({"type":"chat_conv","conv":{"id":"deep","x":)" + open + close + "}}"},
      {"30,000 lists never closed", R"({"type":"chat","x":)" + open},
      {"30,000 nested lists alone", open + close},
  };
  std::string events;
  std::map<std::string, int> want;
  for (const auto& c : cases) {
    events += c.line + "\n" + convLine(std::string("after ") + c.what);
    want[std::string("after ") + c.what] = 1;
  }
  run.fake.listen(1, events, "stay");
  ASSERT_NO_FATAL_FAILURE(run.startBot());
  ASSERT_TRUE(run.waitForChatRequests(want.size()));
  // Records of a kind are handed out in arrival order, so the record of a
  // line taken by mistake would have been handed out before the last
  // welcome; its request is in by the time the bot is stopped.
  EXPECT_EQ(run.finish(), std::vector<std::string>{"Starting..."});
  EXPECT_EQ(run.welcomesPerConv(), want);
  EXPECT_EQ(listenStarts(run.fake), 1);
}

// A burst of new conversations, each greeted with a chat request, with the
// bot held to few descriptors: far more requests are in flight than there
// are descriptors, so starting the client keeps running out of them. The
// starts wait for descriptors to come free; no greeting is lost or doubled.
TEST(Faults, ABurstWaitsOutTheDescriptorLimitAndLosesNoRequest) {
  const std::optional<std::string> prlimit =
      testsupport::systemProgram("prlimit");
  if (!prlimit) {
    GTEST_SKIP() << "no prlimit on this machine";
  }
  const struct {
    std::size_t events;
    int descriptors;
    std::chrono::milliseconds delay;  // how long each request takes
  } cases[] = {
      {2000, 32, 5ms},
      {20000, 256, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.events) + " events, " +
                 std::to_string(c.descriptors) + " descriptors");
    testsupport::FaultRun run;
    std::string events;
    for (std::size_t i = 0; i < c.events; ++i) {
      events += convLine(convName(i));
    }
    run.fake.listen(1, events, "stay");
    run.fake.delay("api.send", c.delay);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(run.startBot(
        {.wrapper = {*prlimit, "--nofile=" + std::to_string(c.descriptors)}}));
    ASSERT_TRUE(run.waitForChatRequests(c.events, 300s))
        << run.chatRequests().size() << " of " << c.events;
    std::cout << c.events << " requests with " << c.descriptors
              << " descriptors in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count()
              << " ms\n";
    EXPECT_EQ(run.finish(), std::vector<std::string>{"Starting..."});
    EXPECT_EQ(run.welcomesPerConv(), oneEach(c.events));
  }
}

// A reaction that never returns holds its own handler thread only: the
// welcomes of later conversations still go out, and so does a second
// reaction, which waits as well.
TEST(Faults, AChatRequestThatNeverReturnsHoldsUpOnlyItsOwnThread) {
  testsupport::FaultRun run;
  // The fake keeps such a run open until its reader goes away, so nothing
  // is left behind when the bot ends.
  run.fake.answer("api.reaction", "", "stay");
  const std::string payments = "[" + testsupport::failedPayment() + "]";
  run.fake.listen(
      1, testsupport::chatLine("pay1", 21, "+2500XLM@quorvelbot", payments),
      "follow");
  ASSERT_NO_FATAL_FAILURE(run.startBot());
  ASSERT_TRUE(run.waitForChatRequests(1));
  run.fake.appendEvents(
      1,
      convLine("c1") + convLine("c2") + convLine("c3") +
          testsupport::chatLine("pay2", 22, "+2500XLM@quorvelbot", payments) +
          convLine("c4"));
  ASSERT_TRUE(run.waitForChatRequests(6));
  // The welcomes' runs end; the two reactions' runs go on, and the bot
  // still waits for them.
  std::vector<testsupport::ChildProcess> waiting;
  EXPECT_TRUE(testsupport::pollUntil(
      [&] {
        waiting.clear();
        for (auto& child : testsupport::childrenOf(run.bot->pid())) {
          if (child.command.find(" chat api -m ") != std::string::npos) {
            waiting.push_back(std::move(child));
          }
        }
        return waiting.size() == 2;
      },
      testsupport::kDeadline));
  for (const auto& child : waiting) {
    EXPECT_NE(child.command.find(R"("Method":"reaction")"), std::string::npos)
        << child.command;
    EXPECT_NE(child.state, 'Z');
  }
  EXPECT_EQ(run.finish(), std::vector<std::string>{"Starting..."});
  std::multiset<std::string> got;  // "conv method"
  for (const ChatRequest& r : run.chatRequests()) {
    got.insert(r.conv + " " + r.method);
  }
  EXPECT_EQ(
      got, (std::multiset<std::string>{"pay1 reaction", "c1 send", "c2 send",
                                       "c3 send", "pay2 reaction", "c4 send"}));
  // With the bot gone, the waiting runs see their reader go and end.
  for (const auto& child : waiting) {
    EXPECT_TRUE(testsupport::pollUntil(
        [&] {
          const auto st = testsupport::procStat(child.pid);
          return !st || st->state == 'Z';
        },
        10s))
        << "client run " << child.pid;
  }
}

// A meeting request when the meeting service cannot give a meeting: the
// apology goes out each time, long before the 30-second limit, and the log
// says why. A service that is slow but answers within the limit still gives
// the meeting.
TEST(Faults, AFailingMeetingServiceGetsTheApologyEachTime) {
  if (botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  const struct {
    const char* what;
    bool service;  // false: nothing listens where the proxy should be
    const char* fixture;
    bool untrusted;
    bool meeting;  // the reply rather than the apology
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {"service down", false, "", false, false, 0ms},
      {"HTML instead of JSON", true,
       "path /conferenceMapper\nstatus 200\ntype text/html\n"
       "body <html><body>Down for maintenance</body></html>\n",
       false, false, 0ms},
      {"an error page", true,
       "path /conferenceMapper\nstatus 503\ntype text/html\n"
       "body <html><body>Service Unavailable</body></html>\n",
       false, false, 0ms},
      {"untrusted certificate", true, "", true, false, 0ms},
      {"slow, within the limit", true,
       "path /conferenceMapper\ndelay-ms 1500\n"
       "body {\"message\":\"\",\"id\":1234567890,\"conference\":\"x\"}\n"
       "path /phoneNumberList\n"
       "body {\"message\":\"\",\"numbers\":{\"US\":[\"+1.512.402.2718\"]},"
       "\"numbersEnabled\":true}\n",
       false, true, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::FaultRun run;
    if (c.service) {
      auto service =
          MeetService::start({.fixture = c.fixture, .untrusted = c.untrusted});
      ASSERT_TRUE(service.has_value()) << service.error().text;
      run.meet = std::move(*service);
    }
    run.fake.listen(1, testsupport::chatLine("room", 15, "!jitsi"), "stay");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(run.startBot());
    ASSERT_TRUE(run.waitForChatRequests(1, 40s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, 10s);
    const std::vector<ChatRequest> sent = run.chatRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "send");
    EXPECT_EQ(sent[0].conv, "room");
    const std::vector<std::string> log = run.finish();
    if (c.meeting) {
      EXPECT_TRUE(sent[0].body.starts_with(testsupport::kReplyStart))
          << sent[0].body;
      EXPECT_EQ(log, std::vector<std::string>{"Starting..."});
    } else {
      EXPECT_EQ(sent[0].body, testsupport::kApology);
      ASSERT_EQ(log.size(), 2u);
      EXPECT_TRUE(log[1].starts_with("conference ID lookup failed: "))
          << log[1];
    }
  }
}

// The bot runs as an unprivileged user whose process limit leaves room for
// a few dozen threads and processes, and a burst of conversations arrives
// whose greetings each take a while: handler threads and client runs soon
// fill the limit, and thread and process starts are refused. The bot waits
// them out: it neither ends nor loses a greeting, and it logs nothing but
// that threads were refused. (A bot that gave every place coming free to a
// new handler thread would stall for good here: each thread waits for a
// place for its client run, and threads hold them all.)
TEST(Faults, TheProcessLimitReachedWhileHandlersAreBusyLosesNoRecord) {
  // The superuser is exempt from RLIMIT_NPROC, so the bot runs as a user
  // of its own.
  if (const auto why = testsupport::cannotRunAsAnotherUser()) {
    GTEST_SKIP() << *why;
  }
  const int user = testsupport::freshUserId();
  constexpr std::size_t kLimit = 40;
  constexpr std::size_t kEvents = 500;

  testsupport::FaultRun run;
  testsupport::shareWithOtherUsers(run);
  std::string events;
  for (std::size_t i = 0; i < kEvents; ++i) {
    events += convLine(convName(i));
  }
  run.fake.listen(1, events, "stay");
  // Long enough that the handlers pass for blocked ones (few finish within
  // ten graces) even when the machine's processors are busy with others.
  run.fake.delay("api.send", 200ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(
      run.startBot({.wrapper = testsupport::asUserWithTaskLimit(
                        user, static_cast<int>(kLimit))}));
  // The bot's threads and its client runs are all the user's tasks.
  std::size_t peak = 0;
  const bool done = testsupport::pollUntil(
      [&] {
        peak = std::max(peak, testsupport::tasksOfUser(user));
        return run.waitForChatRequests(kEvents, 0ms);
      },
      120s);
  ASSERT_TRUE(done) << run.chatRequests().size() << " of " << kEvents;
  std::cout << kEvents << " greetings under a limit of " << kLimit << " tasks ("
            << peak << " seen at once) in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";
  // Unlimited, the burst would run hundreds of threads and client runs at
  // once.
  EXPECT_LE(peak, kLimit) << "the limit did not hold";
  EXPECT_GE(peak, kLimit / 2) << "the bot was never busy";
  const std::vector<std::string> log = run.finish();
  EXPECT_EQ(run.welcomesPerConv(), oneEach(kEvents));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "Starting...");
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i],
              "cannot start a thread: Resource temporarily unavailable; "
              "retrying");
  }
}

// Every client run sees descriptors 0, 1 and 2 and nothing else: not the
// read end of another run's pipe, not the event stream's, and not the
// socket of a meeting request that is open at that moment (libcurl opens
// its sockets without close-on-exec).
TEST(Faults, ClientRunsSeeOnlyTheStandardDescriptors) {
  if (botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  testsupport::FaultRun run;
  // The meeting service holds its first answer back, keeping the
  // connection open while other requests start the client.
  auto service = MeetService::start(
      {.fixture = "path /conferenceMapper\ndelay-ms 1000\n"
                  "body {\"message\":\"\",\"id\":1234567890}\n"
                  "path /phoneNumberList\n"
                  "body {\"message\":\"\",\"numbers\":{},"
                  "\"numbersEnabled\":true}\n"});
  ASSERT_TRUE(service.has_value()) << service.error().text;
  run.meet = std::move(*service);
  run.fake.set("fds", "log", "");  // switches the fake's record on
  run.fake.listen(1, testsupport::chatLine("room", 15, "!jitsi"), "follow");
  ASSERT_NO_FATAL_FAILURE(run.startBot());
  ASSERT_TRUE(testsupport::pollUntil(
      [&] { return !run.meet->requests().empty(); }, testsupport::kDeadline));
  run.fake.appendEvents(1, convLine("c1") + convLine("c2") + convLine("c3"));
  ASSERT_TRUE(run.waitForChatRequests(4));
  EXPECT_EQ(run.meet->requests().size(), 2u);
  EXPECT_EQ(run.finish(), std::vector<std::string>{"Starting..."});

  const std::vector<std::string> runs =
      testsupport::readLines(run.fake.scriptDir() + "/fds.log");
  // status, version, the advertisement, api-listen, 3 welcomes, the reply.
  EXPECT_EQ(runs.size(), 8u);
  for (const std::string& line : runs) {
    EXPECT_TRUE(line.starts_with("0 1 2\t")) << line;
  }
}

// A stream client that closes its output but runs on has ended for the
// bot, which reads no more from it: after a short grace it ends the client,
// reaps it and starts the stream again, at once since it wrote lines.
TEST(Faults, AStreamClientThatClosesItsOutputButRunsOnIsEndedAndStartedAgain) {
  testsupport::FaultRun run;
  run.fake.listen(1, convLine("c1") + convLine("c2") + convLine("c3"),
                  "linger");
  run.fake.listen(2, convLine("after"), "stay");
  ASSERT_NO_FATAL_FAILURE(run.startBot());
  // The three lines were read, so the output has been closed by now.
  ASSERT_TRUE(run.waitForChatRequests(3));
  const auto closed = std::chrono::steady_clock::now();
  int lingering = 0;
  for (const auto& child : testsupport::childrenOf(run.bot->pid())) {
    if (child.command.find(" chat api-listen") != std::string::npos) {
      lingering = child.pid;
    }
  }
  ASSERT_NE(lingering, 0) << "the first client is not running";
  constexpr auto kGrace = 5s;
  const bool restarted = run.fake.waitForListenStart(2, kGrace + 5s);
  const auto took = std::chrono::steady_clock::now() - closed;
  std::cout
      << "second api-listen " << (restarted ? "after " : "not started within ")
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms\n";
  EXPECT_TRUE(restarted) << "the lingering client was never ended";
  EXPECT_LT(took, kGrace + 3s);
  if (restarted) {
    EXPECT_TRUE(run.waitForChatRequests(4));
  }
  // Ended and reaped: gone, not a zombie.
  EXPECT_TRUE(testsupport::pollUntil(
      [&] { return !testsupport::procStat(lingering).has_value(); }, 1s))
      << "the first client, " << lingering << ", is still there";
  EXPECT_EQ(run.finish(), std::vector<std::string>{"Starting..."});
  std::map<std::string, int> want = {{"c1", 1}, {"c2", 1}, {"c3", 1}};
  if (restarted) {
    want["after"] = 1;
  }
  EXPECT_EQ(run.welcomesPerConv(), want);
  EXPECT_EQ(listenStarts(run.fake), restarted ? 2 : 1);
}

// A meeting service that answers both lookups, each after delay.
std::string serviceAnsweringAfter(std::chrono::milliseconds delay) {
  const std::string ms = std::to_string(delay.count());
  return "path /conferenceMapper\ndelay-ms " + ms +
         "\nbody {\"message\":\"\",\"id\":1234567890,"
         "\"conference\":\"{conference}\"}\n"
         "path /phoneNumberList\ndelay-ms " +
         ms +
         "\nbody {\"message\":\"\",\"numbers\":{\"US\":[\"+1.512.402."
         "2718\"]},\"numbersEnabled\":true}\n";
}

// "first 10.1 s, median 10.2 s, last 10.4 s" of the arrivals.
std::string spread(const std::vector<std::chrono::milliseconds>& arrivals) {
  if (arrivals.empty()) {
    return "none";
  }
  const auto s = [](std::chrono::milliseconds d) {
    return std::to_string(d.count() / 1000) + "." +
           std::to_string(d.count() % 1000 / 100) + " s";
  };
  return "first " + s(arrivals.front()) + ", median " +
         s(arrivals[arrivals.size() / 2]) + ", last " + s(arrivals.back());
}

// Two hundred meetings at once at a service that takes five seconds over
// each lookup: they wait at the service side by side, not in line for a
// connection, so each takes its ten seconds and no more.
TEST(Faults, MeetingsAtASlowServiceWaitSideBySide) {
  if (botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  constexpr std::size_t kMeetings = 200;
  constexpr auto kLookup = 5s;
  testsupport::FaultRun run;
  auto service =
      MeetService::start({.fixture = serviceAnsweringAfter(kLookup)});
  ASSERT_TRUE(service.has_value()) << service.error().text;
  run.meet = std::move(*service);
  run.fake.listen(1, "", "follow");
  ASSERT_NO_FATAL_FAILURE(run.startBot());
  ASSERT_TRUE(run.fake.waitForListenStart(1));
  const testsupport::Burst burst = testsupport::mixedBurst(0, kMeetings);
  run.fake.appendEvents(1, burst.events);
  const testsupport::Progress p =
      run.waitForProgress(kMeetings, {.stall = 25s, .limit = 25s});
  std::cout << kMeetings << " meetings, each lookup " << kLookup.count()
            << " s at the service: " << p << "; " << spread(p.arrivals) << "\n";
  ASSERT_TRUE(p.done()) << p;
  EXPECT_GE(p.arrivals.front(), 2 * kLookup - 500ms);
  // Two hundred TLS connections at once take a sanitized bot a while.
  EXPECT_LE(p.arrivals.back(),
            2 * kLookup + (testsupport::kSanitized ? 10s : 5s));
  EXPECT_EQ(run.finish(), std::vector<std::string>{"Starting..."});
  const testsupport::Tally t = run.tally(burst.want);
  EXPECT_TRUE(t.allRight()) << t;
}

// With 64 descriptors and meetings stalled at a service that never
// answers, a greeting waits neither for the meetings nor for their time
// limit: it is answered within seconds. (The meetings are fewer than a
// queue holds: more than that, and reading waits for room in their queue,
// as it should, until their handlers are done.)
TEST(Faults, GreetingsAreAnsweredWhileMeetingsStallUnderADescriptorLimit) {
  if (botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  const std::optional<std::string> prlimit =
      testsupport::systemProgram("prlimit");
  if (!prlimit) {
    GTEST_SKIP() << "no prlimit on this machine";
  }
  constexpr std::size_t kMeetings = 60;
  constexpr std::size_t kGreetings = 20;
  testsupport::FaultRun run;
  auto service = MeetService::start(
      {.fixture = "path /conferenceMapper\ndelay-ms 3600000\nbody {}\n"});
  ASSERT_TRUE(service.has_value()) << service.error().text;
  run.meet = std::move(*service);
  run.fake.listen(1, "", "follow");
  ASSERT_NO_FATAL_FAILURE(run.startBot({.wrapper = {*prlimit, "--nofile=64"}}));
  ASSERT_TRUE(run.fake.waitForListenStart(1));
  const testsupport::Burst meetings = testsupport::mixedBurst(0, kMeetings);
  run.fake.appendEvents(1, meetings.events);
  ASSERT_TRUE(testsupport::pollUntil(
      [&] { return !run.meet->requests().empty(); }, testsupport::kDeadline));
  std::string greetings;
  for (std::size_t i = 0; i < kGreetings; ++i) {
    greetings += convLine(convName(i));
  }
  const auto sent = std::chrono::steady_clock::now();
  run.fake.appendEvents(1, greetings);
  // The meetings' apologies may come too, after their limit; the greetings
  // must come well before it.
  std::size_t welcomed = 0;
  const bool all = testsupport::pollUntil(
      [&] {
        welcomed = 0;
        for (const ChatRequest& r : run.chatRequests()) {
          welcomed += r.body.starts_with(testsupport::kWelcomeStart) ? 1 : 0;
        }
        return welcomed == kGreetings;
      },
      20s);
  const auto took = std::chrono::steady_clock::now() - sent;
  std::cout
      << kGreetings << " greetings while " << kMeetings
      << " meetings stall, with 64 descriptors: " << welcomed
      << " welcomed after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms\n";
  EXPECT_TRUE(all) << welcomed << " of " << kGreetings << " welcomed";
  EXPECT_LT(took, testsupport::kSanitized ? 15s : 10s);
  (void)run.finish();
  std::map<std::string, int> welcomes;
  for (const ChatRequest& r : run.chatRequests()) {
    if (r.body.starts_with(testsupport::kWelcomeStart)) {
      ++welcomes[r.conv];
    } else {
      EXPECT_EQ(r.body, testsupport::kApology) << r.conv;
    }
  }
  if (all) {
    EXPECT_EQ(welcomes, oneEach(kGreetings));
  }
}

}  // namespace
