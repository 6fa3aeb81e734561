// The real meetingbot under a service manager: with NOTIFY_SOCKET naming a
// datagram socket that the test reads, the bot says what it waits for at
// start, when it is ready, how the Keybase client's event stream and chat
// requests are doing and, with a watchdog, that its loop still turns; it
// writes none of it to its log, and a socket nobody reads holds up nothing.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bot_process.h"
#include "tests/support/datagram_socket.h"
#include "tests/support/fake_keybase.h"
#include "tests/support/fault_run.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::BotProcess;
using testsupport::DatagramSocket;
using testsupport::EnvChanges;
using testsupport::ExitStatus;
using testsupport::FakeKeybase;

constexpr const char* kNotLoggedIn =
    "the Keybase client said at start that it is not logged in, so the bot "
    "runs with an empty username (log the account in, then restart the bot)";

using namespace std::chrono_literals;

EnvChanges notifying(EnvChanges env, const DatagramSocket& sock) {
  env.emplace_back("NOTIFY_SOCKET", sock.address());
  return env;
}

// What the bot says while each of its three calls at start runs.
const std::vector<std::string> kStartCalls = {
    "STATUS=Starting: waiting for the Keybase client to answer \"keybase "
    "status -j\" (it has 30 s)\n",
    "STATUS=Starting: waiting for the Keybase client to answer \"keybase "
    "version -S -f s\" (it has 30 s)\n",
    "STATUS=Starting: waiting for the Keybase client to answer \"keybase chat "
    "api\" (it has 30 s)\n",
};

void expectStartCalls(const DatagramSocket& sock) {
  for (const std::string& want : kStartCalls) {
    EXPECT_EQ(sock.receive(), want);
  }
}

// Receives datagrams, adding them to got, until done(got) holds; false when
// none comes in time.
bool receiveUntil(
    const DatagramSocket& sock, std::vector<std::string>& got,
    const std::function<bool(const std::vector<std::string>&)>& done) {
  while (!done(got)) {
    std::optional<std::string> next = sock.receive();
    if (!next) {
      return false;
    }
    got.push_back(std::move(*next));
  }
  return true;
}

constexpr std::string_view kBeat = "WATCHDOG=1\n";

long beats(const std::vector<std::string>& got) {
  return std::count(got.begin(), got.end(), std::string(kBeat));
}

void expectLogIsStartingAlone(BotProcess& bot) {
  const ExitStatus st = bot.stop();
  EXPECT_TRUE(st == ExitStatus::exited(0) ||
              st == ExitStatus::signaled(SIGTERM))
      << st;
  EXPECT_EQ(bot.logEntries(), std::vector<std::string>{"Starting..."})
      << bot.stderrText();
}

// The client in each state an operator meets, and the messages in order:
// readiness with the first status, then each later status.
TEST(ServiceNotify, TellsReadinessAndTheStreamsState) {
  const struct {
    const char* name;
    void (*script)(const FakeKeybase&);
    std::vector<std::string> want;
  } cases[] = {
      {"healthy stream",
       [](const FakeKeybase&) {},
       {"READY=1\nSTATUS=Listening as quorvelbot\n"}},
      {"client not logged in",
       [](const FakeKeybase& f) {
         f.statusFromFixture("status-logged-out.json");
       },
       {"READY=1\nSTATUS=Listening, but " + std::string(kNotLoggedIn) + "\n"}},
      {"stream fails at once",
       [](const FakeKeybase& f) { f.listen(0, "", "exit 3"); },
       {"READY=1\nSTATUS=Listening as quorvelbot\n",
        "STATUS=The Keybase client's event stream ended (exit status 3) "
        "before writing anything; next try in 1 s\n",
        "STATUS=Listening as quorvelbot\n",
        "STATUS=The Keybase client's event stream ended (exit status 3) "
        "before writing anything; next try in 2 s\n"}},
      {"stream killed, logged out",
       [](const FakeKeybase& f) {
         f.statusFromFixture("status-logged-out.json");
         f.listen(0, "", "signal 9");
       },
       {"READY=1\nSTATUS=Listening, but " + std::string(kNotLoggedIn) + "\n",
        "STATUS=The Keybase client's event stream ended (killed by signal 9) "
        "before writing anything; next try in 1 s; " +
            std::string(kNotLoggedIn) + "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeybase fake;
    c.script(fake);
    const DatagramSocket sock;
    BotProcess bot({.env = notifying(fake.env(), sock)});
    expectStartCalls(sock);
    for (const std::string& want : c.want) {
      EXPECT_EQ(sock.receive(), want);
    }
    expectLogIsStartingAlone(bot);
  }
}

TEST(ServiceNotify, SaysTheClientIsNotOnTheSearchPath) {
  const testsupport::TempDir emptyBin;
  FakeKeybase fake;
  EnvChanges env = fake.env();
  for (auto& [name, value] : env) {
    if (name == "PATH") {
      value = emptyBin.path();
    }
  }
  const DatagramSocket sock(DatagramSocket::Kind::abstract);
  BotProcess bot({.env = notifying(env, sock)});
  expectStartCalls(sock);
  const std::string missing =
      "The Keybase client \"keybase\" is not on the search path (PATH); next "
      "try in ";
  // The advertisement failed too, and says so once the bot listens.
  const std::string failing = "; chat requests failing: 1 since ";
  const std::string last =
      ", the last: cannot start keybase: No such file or directory\n";
  for (const char* prefix : {"READY=1\nSTATUS=", "STATUS="}) {
    const std::string pause = *prefix == 'R' ? "1 s" : "2 s";
    std::string start = prefix;
    start.append(missing).append(pause).append(failing);
    const std::optional<std::string> got = sock.receive();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with(start)) << *got;
    EXPECT_TRUE(got->ends_with(last)) << *got;
  }
  expectLogIsStartingAlone(bot);
}

// A stream that writes events and ends is started again at once; it stays
// "listening" throughout, so nothing more is sent.
TEST(ServiceNotify, SendsNothingNewWhileTheStreamRestartsAtOnce) {
  FakeKeybase fake;
  fake.listen(1, "{}\n", "exit 0");
  fake.listen(2, "{}\n", "exit 0");
  const DatagramSocket sock;
  BotProcess bot({.env = notifying(fake.env(), sock)});
  expectStartCalls(sock);
  EXPECT_EQ(sock.receive(), "READY=1\nSTATUS=Listening as quorvelbot\n");
  ASSERT_TRUE(fake.waitForListenStart(3));
  expectLogIsStartingAlone(bot);
  // Whatever the bot sent is in the socket by now.
  EXPECT_EQ(sock.receive(std::chrono::milliseconds(0)), std::nullopt);
}

// The status is sent while a call at start waits, not after it: here the
// identity query, which the client holds until the test lets it go.
TEST(ServiceNotify, SaysWhichCallAtStartItWaitsFor) {
  FakeKeybase fake;
  fake.answer("status", testsupport::fixture("status.json"), "until go");
  const DatagramSocket sock;
  BotProcess bot({.env = notifying(fake.env(), sock)});
  EXPECT_EQ(sock.receive(), kStartCalls[0]);
  EXPECT_EQ(sock.receive(300ms), std::nullopt) << "sent before the answer";
  fake.release("go");
  EXPECT_EQ(sock.receive(), kStartCalls[1]);
  EXPECT_EQ(sock.receive(), kStartCalls[2]);
  EXPECT_EQ(sock.receive(), "READY=1\nSTATUS=Listening as quorvelbot\n");
  expectLogIsStartingAlone(bot);
}

// Chat requests that fail show in the status (how many, since when, the
// last reason) until one succeeds; the log keeps to its own entries.
TEST(ServiceNotify, TellsFailingChatRequestsUntilOneSucceeds) {
  FakeKeybase fake;
  fake.answer("api.send", R"({"error":{"code":0,"message":"boom"}})");
  fake.listen(1, testsupport::convLine("c1") + testsupport::convLine("c2"),
              "follow");
  const DatagramSocket sock;
  BotProcess bot({.env = notifying(fake.env(), sock)});
  expectStartCalls(sock);
  std::vector<std::string> got;
  const std::string failing =
      "STATUS=Listening as quorvelbot; chat requests failing: ";
  ASSERT_TRUE(receiveUntil(sock, got, [&](const std::vector<std::string>& g) {
    return std::any_of(g.begin(), g.end(), [&](const std::string& m) {
      return m.starts_with(failing + "2 since ");
    });
  })) << testing::PrintToString(got);
  EXPECT_EQ(got[0], "READY=1\nSTATUS=Listening as quorvelbot\n");
  ASSERT_EQ(got.size(), 3U) << testing::PrintToString(got);
  EXPECT_TRUE(got[1].starts_with(failing + "1 since ")) << got[1];
  EXPECT_TRUE(got[1].ends_with(", the last: boom\n")) << got[1];
  EXPECT_TRUE(got[2].ends_with(", the last: boom\n")) << got[2];

  fake.answer("api.send", R"({"result":{"message":"message sent","id":7}})");
  fake.appendEvents(1, testsupport::convLine("c3"));
  EXPECT_EQ(sock.receive(), "STATUS=Listening as quorvelbot\n");
  EXPECT_EQ(fake.requests().size(), 4U);  // the advertisement and 3 welcomes
  expectLogIsStartingAlone(bot);
}

// A notify socket that nobody reads (full from the start, with the smallest
// receive buffer) holds up neither the event stream nor the handlers,
// through many status changes. Once it is read again, readiness and the
// latest status come with the next message the bot sends.
TEST(ServiceNotify, ASocketNobodyReadsHoldsUpNoEvent) {
  constexpr int kEvents = 40;
  FakeKeybase fake;
  fake.answer("api.send", R"({"error":{"code":0,"message":"boom"}})");
  std::string events;
  for (int i = 0; i < kEvents; ++i) {
    events += testsupport::convLine("c" + std::to_string(i));
  }
  fake.listen(1, events, "stay");
  const DatagramSocket sock;
  ASSERT_GT(sock.fill(), 0);
  EnvChanges env = notifying(fake.env(), sock);
  env.emplace_back("WATCHDOG_USEC", "200000");
  BotProcess bot({.env = env});
  // The advertisement, then one welcome per conversation, each failing.
  ASSERT_TRUE(fake.waitForRequests(1 + kEvents))
      << fake.requests().size() << " requests";

  std::vector<std::string> got = sock.drain();
  const auto ready = [](const std::vector<std::string>& g) {
    return std::find_if(g.begin(), g.end(), [](const std::string& m) {
      return m.starts_with("READY=1\n");
    });
  };
  ASSERT_TRUE(receiveUntil(sock, got, [&](const std::vector<std::string>& g) {
    return ready(g) != g.end();
  })) << testing::PrintToString(got);
  const std::string& message = *ready(got);
  EXPECT_TRUE(
      message.starts_with("READY=1\nSTATUS=Listening as quorvelbot; "
                          "chat requests failing: "))
      << message;
  // It goes with a beat, or with the outcome of the last requests.
  EXPECT_TRUE(message.ends_with(", the last: boom\nWATCHDOG=1\n") ||
              message.ends_with(", the last: boom\n"))
      << message;
  expectLogIsStartingAlone(bot);
}

// With WATCHDOG_USEC, the bot beats at half the interval once its loop
// turns; not when WATCHDOG_PID names another process.
TEST(ServiceNotify, BeatsForTheWatchdogOfThisProcessOnly) {
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "this process's watchdog" : "another process's");
    FakeKeybase fake;
    const DatagramSocket sock;
    EnvChanges env = notifying(fake.env(), sock);
    env.emplace_back("WATCHDOG_USEC", "100000");
    if (!ours) {
      env.emplace_back("WATCHDOG_PID", "1");
    }
    BotProcess bot({.env = env});
    expectStartCalls(sock);
    std::vector<std::string> got;
    const std::string ready = "READY=1\nSTATUS=Listening as quorvelbot\n";
    if (ours) {
      EXPECT_TRUE(receiveUntil(
          sock, got,
          [&](const std::vector<std::string>& g) {
            return beats(g) >= 3 && std::count(g.begin(), g.end(), ready) == 1;
          }))
          << testing::PrintToString(got);
    } else {
      EXPECT_EQ(sock.receive(), ready);
      EXPECT_EQ(sock.receive(300ms), std::nullopt) << "a beat";
    }
    expectLogIsStartingAlone(bot);
  }
}

}  // namespace
