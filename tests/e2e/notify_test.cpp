// The real meetingbot under a service manager: with NOTIFY_SOCKET naming a
// datagram socket that the test reads, the bot says when it is ready and
// how the Keybase client's event stream is doing, and writes none of it to
// its log.

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bot_process.h"
#include "tests/support/datagram_socket.h"
#include "tests/support/fake_keybase.h"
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

EnvChanges notifying(EnvChanges env, const DatagramSocket& sock) {
  env.emplace_back("NOTIFY_SOCKET", sock.address());
  return env;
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
  const std::string missing =
      "The Keybase client \"keybase\" is not on the search path (PATH); next "
      "try in ";
  EXPECT_EQ(sock.receive(), "READY=1\nSTATUS=" + missing + "1 s\n");
  EXPECT_EQ(sock.receive(), "STATUS=" + missing + "2 s\n");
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
  EXPECT_EQ(sock.receive(), "READY=1\nSTATUS=Listening as quorvelbot\n");
  ASSERT_TRUE(fake.waitForListenStart(3));
  expectLogIsStartingAlone(bot);
  // Whatever the bot sent is in the socket by now.
  EXPECT_EQ(sock.receive(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
