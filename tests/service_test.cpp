#include "service.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/datagram_socket.h"
#include "tests/support/env_guard.h"

namespace {

using botcore::serviceNotifier;
using botcore::streamStatus;
using keybaseclient::KeybaseClient;
using keybaseclient::StreamState;
using Phase = keybaseclient::StreamState::Phase;
using std::chrono::milliseconds;

const std::string kNotLoggedIn =
    "the Keybase client said at start that it is not logged in, so the bot "
    "runs with an empty username (log the account in, then restart the bot)";

KeybaseClient client(std::string path, std::string username) {
  KeybaseClient k;
  k.path = std::move(path);
  k.loggedIn = !username.empty();
  k.username = std::move(username);
  return k;
}

TEST(StreamStatus, SaysWhatTheOperatorCanActOn) {
  const KeybaseClient in = client("keybase", "alice");
  const KeybaseClient out = client("keybase", "");
  const KeybaseClient absolute = client("/opt/keybase/bin/keybase", "");
  const struct {
    const char* name;
    StreamState state;
    const KeybaseClient* k;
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

TEST(ServiceNotifier, NeedsNotifySocket) {
  testsupport::EnvGuard env;
  env.set("NOTIFY_SOCKET", std::nullopt);
  EXPECT_FALSE(serviceNotifier::fromEnvironment());
  env.set("NOTIFY_SOCKET", "");
  EXPECT_FALSE(serviceNotifier::fromEnvironment());
  env.set("NOTIFY_SOCKET", "@x");
  EXPECT_TRUE(serviceNotifier::fromEnvironment());
}

// Ready once, with the first status; then only statuses that differ from
// the last one sent.
TEST(ServiceNotifier, SendsReadyOnceAndEachNewStatus) {
  const testsupport::DatagramSocket sock;
  const KeybaseClient k = client("keybase", "alice");
  const auto observe = serviceNotifier(sock.address()).streamObserver(k);
  const StreamState running{.phase = Phase::Running};
  const StreamState failed{.phase = Phase::Ended,
                           .error = {"exit status 1"},
                           .nextTry = milliseconds(1000)};
  const StreamState restarted{.phase = Phase::Ended, .wroteLines = true};
  observe(running);
  observe(running);
  observe(restarted);
  observe(failed);
  observe(running);
  EXPECT_EQ(sock.receive(), "READY=1\nSTATUS=Listening as alice\n");
  EXPECT_EQ(sock.receive(),
            "STATUS=The Keybase client's event stream ended (exit status 1) "
            "before writing anything; next try in 1 s\n");
  EXPECT_EQ(sock.receive(), "STATUS=Listening as alice\n");
  EXPECT_EQ(sock.receive(milliseconds(0)), std::nullopt);
}

}  // namespace
