/*
 * Checks the status lines the bot gives its service manager and the messages that carry them. The
 * first tests call functions that turn a state into text, from tables of inputs and expected
 * strings. The later ones drive a serviceNotifier that sends to a real datagram socket, and read
 * back what arrived. Each receive takes one datagram off the queue, so the expectations must stand
 * in the order of the sends. A last receive with no time to wait shows that nothing else was
 * queued.
 */
#include "service.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/loop.h"
#include "tests/support/datagram_socket.h"
#include "tests/support/env_guard.h"

namespace {

using botcore::failureStatus;
using botcore::requestFailures;
using botcore::serviceNotifier;
using botcore::startCallStatus;
using botcore::streamStatus;
using keybaseclient::KeybaseClient;
using keybaseclient::StreamState;
using Phase = keybaseclient::StreamState::Phase;
using std::chrono::milliseconds;

// Expected after "Listening, but " and, behind a semicolon, after an ended stream's text. The
// cases of a client that cannot start do not carry it, even for an account that is logged out.
const std::string kNotLoggedIn =
    "the Keybase client said at start that it is not logged in, so the bot "
    "runs with an empty username (log the account in, then restart the bot)";

// loggedIn is worked out before username is moved from; the other way round it would test a string
// whose content is no longer known.
KeybaseClient client(std::string path, std::string username) {
  KeybaseClient k;
  k.path = std::move(path);
  k.loggedIn = !username.empty();
  k.username = std::move(username);
  return k;
}

// The cause picks the wording: ENOENT names the missing client, while another start error quotes
// its text. An empty error on an ended stream reads as exit status 0. The wait is told in whole
// seconds, rounded up, so 1500 ms becomes 2 s; a start failure with no wait set says "trying
// again" instead.
TEST(StreamStatus, SaysWhatTheOperatorCanActOn) {
  const KeybaseClient in = client("keybase", "alice");
  const KeybaseClient out = client("keybase", "");
  // A path with a slash is not looked up on PATH, so the same ENOENT must give a different
  // sentence here than for the bare name.
  const KeybaseClient absolute = client("/opt/keybase/bin/keybase", "");
  const struct {
    const char* name;
    StreamState state;
    const KeybaseClient* k;
    // nullopt means there is nothing to tell: a stream that wrote lines before it ended leaves the
    // status as it was.
    std::optional<std::string> want;
  } cases[] = {
      {"listening", {.phase = Phase::Running}, &in, "Listening as alice"},
      {"listening, logged out",
       {.phase = Phase::Running},
       &out,
       "Listening, but " + kNotLoggedIn},
      {"not on PATH",
       {.phase = Phase::CannotStart,
        .error = {"cannot start keybase: No such file or directory", ENOENT},
        .nextTry = milliseconds(4000)},
       &out,
       "The Keybase client \"keybase\" is not on the search path (PATH); next "
       "try in 4 s"},
      {"no such file",
       {.phase = Phase::CannotStart,
        .error = {"cannot start /opt/keybase/bin/keybase: No such file or "
                  "directory",
                  ENOENT},
        .nextTry = milliseconds(1000)},
       &absolute,
       "The Keybase client /opt/keybase/bin/keybase does not exist; next try "
       "in 1 s"},
      {"other start failure",
       {.phase = Phase::CannotStart,
        .error = {"cannot start keybase: Permission denied", EACCES},
        .nextTry = milliseconds(30000)},
       &in,
       "The Keybase client does not start (cannot start keybase: Permission "
       "denied); next try in 30 s"},
      {"a start that took past the short run",
       {.phase = Phase::CannotStart,
        .error = {"cannot start keybase: Permission denied", EACCES}},
       &in,
       "The Keybase client does not start (cannot start keybase: Permission "
       "denied); trying again"},
      {"ended with a status",
       {.phase = Phase::Ended,
        .error = {"exit status 1"},
        .nextTry = milliseconds(2000)},
       &in,
       "The Keybase client's event stream ended (exit status 1) before "
       "writing anything; next try in 2 s"},
      {"ended by a signal, logged out",
       {.phase = Phase::Ended,
        .error = {"killed by signal 9"},
        .nextTry = milliseconds(8000)},
       &out,
       "The Keybase client's event stream ended (killed by signal 9) before "
       "writing anything; next try in 8 s; " +
           kNotLoggedIn},
      {"ended with status 0, part of a second",
       {.phase = Phase::Ended, .nextTry = milliseconds(1500)},
       &in,
       "The Keybase client's event stream ended (exit status 0) before "
       "writing anything; next try in 2 s"},
      {"ended and started again at once",
       {.phase = Phase::Ended, .error = {"exit status 2"}, .wroteLines = true},
       &in,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streamStatus(c.state, *c.k), c.want) << c.name;
  }
}

// A chat api call is cut after "api", so the JSON behind -m stays out of the status, while the
// version call keeps its options. The limit is rounded up to whole seconds, 1500 ms giving 2 s,
// and a call without a limit loses the whole bracket.
TEST(StartCallStatus, NamesTheCallWithoutItsRequest) {
  const struct {
    std::vector<std::string> argv;
    std::optional<milliseconds> limit;
    std::string want;
  } cases[] = {
      {{"keybase", "status", "-j"},
       milliseconds(30000),
       "Starting: waiting for the Keybase client to answer \"keybase status "
       "-j\" (it has 30 s)"},
      {{"/usr/bin/keybase", "version", "-S", "-f", "s"},
       milliseconds(1500),
       "Starting: waiting for the Keybase client to answer \"/usr/bin/keybase "
       "version -S -f s\" (it has 2 s)"},
      {{"keybase", "chat", "api", "-m", R"({"Method":"advertisecommands"})"},
       std::nullopt,
       "Starting: waiting for the Keybase client to answer \"keybase chat "
       "api\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startCallStatus(c.argv, c.limit), c.want);
  }
}

// A local time, as the log writes it and as the status shows it.
std::chrono::system_clock::time_point localTime(int year, int month, int day,
                                                int h, int m, int sec) {
  // tm counts years from 1900 and months from 0, so December 2026 goes in as 126 and 11.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = sec;
  // A negative value has mktime find out whether summer time applies on that date; 0 would claim
  // that it does not and could shift the result by an hour.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// The time is built from local fields and shown in local time, so the expected text holds in
// whatever time zone the test runs. A count of 0 gives an empty string, which lets the text be
// appended to a status without a condition.
TEST(FailureStatus, SaysHowManySinceWhenAndTheLastReason) {
  const auto since = localTime(2026, 12, 21, 1, 52, 7);
  // 299 bytes and then a two-byte character: the cut comes before it.
  const std::string longReason = std::string(299, 'x') + "\xc3\xa9" + "tail";
  const struct {
    const char* name;
    requestFailures f;
    std::string want;
  } cases[] = {
      {"none", {.count = 0, .since = since, .last = "boom"}, ""},
      {"one",
       {.count = 1, .since = since, .last = "boom"},
       "; chat requests failing: 1 since 2026/12/21 01:52:07, the last: boom"},
      {"many, no reason given",
       {.count = 12, .since = since, .last = ""},
       "; chat requests failing: 12 since 2026/12/21 01:52:07, the last: (no "
       "reason given)"},
      {"a long reason",
       {.count = 2, .since = since, .last = longReason},
       "; chat requests failing: 2 since 2026/12/21 01:52:07, the last: " +
           std::string(299, 'x') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureStatus(c.f), c.want) << c.name;
  }
}

// The beat interval is half the watchdog time, in whole milliseconds: 4000000 us gives 2000 ms,
// and 3000 us gives 1.5 ms, cut to 1. A time of zero, one that is not a plain number, or a pid
// other than this process's gives no beats, but still a notifier. Only a missing or empty socket
// gives none.
TEST(ServiceNotifier, ComesFromTheEnvironmentWhichItClears) {
  const std::string self = std::to_string(::getpid());
  const struct {
    const char* name;
    std::optional<std::string> socket, usec, pid;
    bool made;
    // Zero stands for no beats; for the cases where no notifier is made it is not compared.
    milliseconds beatEvery;
  } cases[] = {
      {"no socket", std::nullopt, "4000000", std::nullopt, false, {}},
      {"an empty socket", "", std::nullopt, std::nullopt, false, {}},
      {"no watchdog", "@x", std::nullopt, std::nullopt, true, {}},
      {"a watchdog", "@x", "4000000", std::nullopt, true, milliseconds(2000)},
      {"a watchdog for this process", "@x", "3000", self, true,
       milliseconds(1)},
      {"another process's watchdog", "@x", "4000000", "1", true, {}},
      {"a watchdog of no time", "@x", "0", std::nullopt, true, {}},
      {"a watchdog of no number", "@x", "4s", std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case has its own guard, which lives until the variables
    // have been checked below.
    testsupport::EnvGuard env;
    env.set("NOTIFY_SOCKET", c.socket);
    env.set("WATCHDOG_USEC", c.usec);
    env.set("WATCHDOG_PID", c.pid);
    const std::shared_ptr<serviceNotifier> n =
        serviceNotifier::fromEnvironment();
    EXPECT_EQ(n != nullptr, c.made);
    // The null check above does not end the test, so a missing notifier must not be dereferenced
    // here, and the environment is still checked afterwards.
    if (n) {
      EXPECT_EQ(n->beatEvery(), c.beatEvery);
    }
    // This holds for the cases that make no notifier too. A variable left behind would be
    // inherited by the child processes started with this environment.
    for (const char* name :
         {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
      EXPECT_EQ(std::getenv(name), nullptr)  // NOLINT(concurrency-mt-unsafe)
          << name;
    }
  }
}

// Gives each test a bound socket and a notifier that has sent nothing yet. Members are initialised
// in the order they are declared, so sock must stay above n, which takes its address.
class ServiceNotifierTest : public ::testing::Test {
 protected:
  const testsupport::DatagramSocket sock;
  const KeybaseClient k = client("keybase", "alice");
  // Made without a watchdog time, so attach sets no beat callback for it; beat can still be called
  // directly.
  const std::shared_ptr<serviceNotifier> n =
      std::make_shared<serviceNotifier>(sock.address());
  const StreamState running{.phase = Phase::Running};
};

// Ready once, with the first status; then only statuses that differ from
// the last one sent.
TEST_F(ServiceNotifierTest, SendsReadyOnceAndEachNewStatus) {
  const StreamState failed{.phase = Phase::Ended,
                           .error = {"exit status 1"},
                           .nextTry = milliseconds(1000)};
  // wroteLines makes streamStatus return nullopt, so this change sends no datagram.
  const StreamState restarted{.phase = Phase::Ended, .wroteLines = true};
  // Five changes make three datagrams: the second running repeats the first, and restarted has no
  // text.
  n->streamChanged(running, k);
  n->streamChanged(running, k);
  n->streamChanged(restarted, k);
  n->streamChanged(failed, k);
  // The same text as the first message, yet it goes out again, because the failure was sent in
  // between. Only the last status sent is compared.
  n->streamChanged(running, k);
  EXPECT_EQ(sock.receive(), "READY=1\nSTATUS=Listening as alice\n");
  EXPECT_EQ(sock.receive(),
            "STATUS=The Keybase client's event stream ended (exit status 1) "
            "before writing anything; next try in 1 s\n");
  EXPECT_EQ(sock.receive(), "STATUS=Listening as alice\n");
  // With no time to wait, receive looks once at what is already queued.
  EXPECT_EQ(sock.receive(milliseconds(0)), std::nullopt);
}

// Failed requests show in the status, counted, with the latest reason on
// one line whatever it holds; the first success takes them away again.
TEST_F(ServiceNotifierTest, TellsFailingRequestsUntilOneSucceeds) {
  n->streamChanged(running, k);
  EXPECT_EQ(sock.receive(), "READY=1\nSTATUS=Listening as alice\n");
  // A success with no failure before it changes nothing, so it sends nothing.
  n->requestDone({});
  n->requestDone(lib::Error{"cannot start keybase: Permission denied"});
  // Messages are made of lines, so a newline kept from the reason would turn the rest into a
  // READY=1 line of its own. The newline and the tab each become a space.
  n->requestDone(lib::Error{"boom\nREADY=1\tx"});
  // The first success brings back the plain status; the second finds it already sent and stays
  // silent.
  n->requestDone({});
  n->requestDone({});
  const std::string failing =
      "STATUS=Listening as alice; chat requests failing: ";
  // The text between count and reason holds the time of the first failure, taken while the test
  // runs, so only the two ends are compared.
  const std::optional<std::string> first = sock.receive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with(failing + "1 since ")) << *first;
  EXPECT_TRUE(
      first->ends_with(", the last: cannot start keybase: Permission denied\n"))
      << *first;
  const std::optional<std::string> second = sock.receive();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->starts_with(failing + "2 since ")) << *second;
  EXPECT_TRUE(second->ends_with(", the last: boom READY=1 x\n")) << *second;
  EXPECT_EQ(sock.receive(), "STATUS=Listening as alice\n");
  EXPECT_EQ(sock.receive(milliseconds(0)), std::nullopt);
}

// A runner that notes each command line in ran and answers "out".
lib::Async<lib::Result<std::string>> noteAndAnswer(
    std::vector<std::vector<std::string>>& ran, std::vector<std::string> argv) {
  // ran is a reference kept in the coroutine's frame, so the caller's vector must outlive the run.
  // argv is taken by value, so the frame owns it.
  ran.push_back(std::move(argv));
  co_return std::string("out");
}

// Until the stream reports, each call at start says what the bot waits
// for; afterwards the runner only runs the calls.
TEST_F(ServiceNotifierTest, SaysWhichCallAtStartItWaitsFor) {
  // Declared before the runner, whose lambda refers to it.
  std::vector<std::vector<std::string>> ran;
  const keybaseclient::CommandRunner runner = n->startupRunner(
      [&ran](std::vector<std::string> argv, lib::CaptureLimits /*limits*/) {
        return noteAndAnswer(ran, std::move(argv));
      });
  const lib::CaptureLimits atStart{.timeLimit = milliseconds(30000)};
  EXPECT_EQ(
      lib::runSync(runner({"keybase", "status", "-j"}, atStart)).value_or(""),
      "out");
  EXPECT_EQ(sock.receive(),
            "STATUS=Starting: waiting for the Keybase client to answer "
            "\"keybase status -j\" (it has 30 s)\n");
  // The first stream state ends the start, so the call below must leave the status alone.
  n->streamChanged(running, k);
  EXPECT_EQ(sock.receive(), "READY=1\nSTATUS=Listening as alice\n");
  EXPECT_EQ(lib::runSync(runner({"keybase", "chat", "api", "-m", "{}"}, {}))
                .value_or(""),
            "out");
  // Both command lines reached the wrapped runner: announcing a call does not replace running it.
  EXPECT_EQ(ran.size(), 2U);
  EXPECT_EQ(sock.receive(milliseconds(0)), std::nullopt);
}

// With the socket full, readiness and the latest status are kept, and go
// out with the next message that can go, here a watchdog beat; the beats
// that could not go are not sent later.
TEST_F(ServiceNotifierTest,
       KeepsReadinessAndTheLatestStatusWhileTheSocketIsFull) {
  // At least one filler datagram must have gone in, or the socket would not have been full for the
  // calls below.
  ASSERT_GT(sock.fill(), 0);
  n->streamChanged(running, k);
  // This status cannot go out either, and the success two lines below replaces it, so "boom" is
  // not seen by the reader.
  n->requestDone(lib::Error{"boom"});
  n->beat();
  n->requestDone({});
  (void)sock.drain();
  // One datagram carries all that is pending together with this beat. The beat tried while the
  // socket was full adds no second WATCHDOG line.
  n->beat();
  EXPECT_EQ(sock.receive(), "READY=1\nSTATUS=Listening as alice\nWATCHDOG=1\n");
  // What was pending went out with the beat before, so this one goes alone.
  n->beat();
  EXPECT_EQ(sock.receive(), "WATCHDOG=1\n");
  EXPECT_EQ(sock.receive(milliseconds(0)), std::nullopt);
}

// attach connects the notifier through callbacks, which the test calls by hand in place of a
// listener and a chat request. The beat callback is set only when there is a watchdog time.
TEST_F(ServiceNotifierTest, AttachesToTheClientAndTheListener) {
  KeybaseClient bots = client("keybase", "alice");
  keybaseclient::ListenOptions opts;
  n->attach(bots, opts);
  ASSERT_TRUE(opts.onStreamState);
  ASSERT_TRUE(bots.onChatOutcome);
  EXPECT_FALSE(opts.onBeat) << "no watchdog, no beats";
  opts.onStreamState(running);
  EXPECT_EQ(sock.receive(), "READY=1\nSTATUS=Listening as alice\n");
  bots.onChatOutcome(lib::Error{"boom"});
  // Only the arrival matters here; the text, which includes a time, is checked in the tests above.
  EXPECT_TRUE(sock.receive());

  const auto watched = std::make_shared<serviceNotifier>(
      sock.address(), std::chrono::seconds(10));
  keybaseclient::ListenOptions watchedOpts;
  watched->attach(bots, watchedOpts);
  // Half of the 10 s watchdog time, so one late beat does not yet pass the limit.
  EXPECT_EQ(watchedOpts.beatEvery, milliseconds(5000));
  ASSERT_TRUE(watchedOpts.onBeat);
  // This notifier has seen no stream state, so its beat must not claim readiness.
  watchedOpts.onBeat();
  EXPECT_EQ(sock.receive(), "WATCHDOG=1\n");
}

}  // namespace
