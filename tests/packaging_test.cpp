// The systemd unit templates, as an instance of each reads: what a real
// host needs of them, which the package's own checks (systemd-analyze) do
// not see.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "keybaseclient/client.h"
#include "tests/support/unit_file.h"

namespace {

using testsupport::UnitFile;

// A time span as these units write it ("90", "90s", "2min"); nullopt for
// any other form.
std::optional<std::chrono::seconds> span(std::string_view text) {
  long n = 0;
  const auto [end, err] =
      std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc()) {
    return std::nullopt;
  }
  const std::string_view unit(
      end, static_cast<std::size_t>(text.data() + text.size() - end));
  if (unit.empty() || unit == "s") {
    return std::chrono::seconds(n);
  }
  if (unit == "min") {
    return std::chrono::minutes(n);
  }
  return std::nullopt;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ') {
      if (!word.empty()) {
        out.push_back(word);
      }
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return out;
}

class UnitTemplates : public ::testing::Test {
 protected:
  const UnitFile bot = UnitFile::instance("meetingbot@.service.in", "alice");
  const UnitFile service =
      UnitFile::instance("meetingbot-keybase@.service.in", "alice");

  std::optional<std::string> env(const UnitFile& unit,
                                 std::string_view name) const {
    std::optional<std::string> value;
    for (const auto& [n, v] : unit.environment()) {
      if (n == name) {
        value = v;
      }
    }
    return value;
  }
};

// The bot and its Keybase service are one account: the same user, home and
// runtime directory (kept by both when either stops, so the bot's view of
// the service's socket never goes), the instance's own.
TEST_F(UnitTemplates, BotAndServiceShareTheInstancesAccount) {
  const struct {
    const char* key;
    std::string want;
  } settings[] = {
      {"User", "meetingbot-alice"},
      {"Group", "meetingbot-alice"},
      {"StateDirectory", "meetingbot-alice"},
      {"StateDirectoryMode", "0700"},
      {"RuntimeDirectory", "meetingbot-alice"},
      {"RuntimeDirectoryMode", "0700"},
      {"RuntimeDirectoryPreserve", "yes"},
  };
  for (const UnitFile* unit : {&bot, &service}) {
    for (const auto& s : settings) {
      SCOPED_TRACE(s.key);
      EXPECT_EQ(unit->get("Service", s.key), s.want);
    }
    EXPECT_EQ(env(*unit, "HOME"), "/var/lib/meetingbot-alice");
    EXPECT_EQ(env(*unit, "XDG_RUNTIME_DIR"), "/run/meetingbot-alice");
  }
  EXPECT_EQ(bot.get("Unit", "Requires"), "meetingbot-keybase@alice.service");
  const std::optional<std::string> after = bot.get("Unit", "After");
  ASSERT_TRUE(after);
  EXPECT_EQ(words(*after)[0], "meetingbot-keybase@alice.service");
}

// Both run the same client: the service's program, whose directory comes
// first on the bot's search path, and the bot's client commands never start
// a service of their own.
TEST_F(UnitTemplates, TheBotRunsTheServicesClientAndNeverStartsAService) {
  EXPECT_EQ(service.get("Service", "ExecStart"), "@KEYBASE_PROGRAM@ service");
  EXPECT_EQ(env(bot, "PATH"), "@KEYBASE_PATH@");
  EXPECT_EQ(env(bot, "KEYBASE_NO_AUTO_FORK"), "1");
  EXPECT_EQ(env(service, "KEYBASE_SERVICE_TYPE"), "systemd");
}

// The service comes back however it ended (a newer client stops the old one
// with status 0); the bot after failures, but not after a wrong setting or
// command line, which would fail the same way again.
TEST_F(UnitTemplates, RestartWhatComesBackAndNotWhatFailsAgain) {
  EXPECT_EQ(service.get("Service", "Restart"), "always");
  EXPECT_EQ(bot.get("Service", "Restart"), "on-failure");
  const std::optional<std::string> prevent =
      bot.get("Service", "RestartPreventExitStatus");
  ASSERT_TRUE(prevent);
  EXPECT_EQ(words(*prevent), (std::vector<std::string>{"1", "2"}));
}

// The bot reports ready after its three calls at start, each of which may
// take the client's whole start-call limit; systemd must wait that long, and
// a little more for the processes themselves.
TEST_F(UnitTemplates, TheStartTimeoutCoversTheCallsAtStart) {
  EXPECT_EQ(bot.get("Service", "Type"), "notify");
  const std::optional<std::string> timeout =
      bot.get("Service", "TimeoutStartSec");
  ASSERT_TRUE(timeout);
  const std::optional<std::chrono::seconds> t = span(*timeout);
  ASSERT_TRUE(t) << *timeout;
  EXPECT_GE(*t, 3 * keybaseclient::kStartCallLimit + std::chrono::seconds(10));
  const std::optional<std::string> watchdog = bot.get("Service", "WatchdogSec");
  ASSERT_TRUE(watchdog);
  ASSERT_TRUE(span(*watchdog)) << *watchdog;
  EXPECT_GE(*span(*watchdog), std::chrono::seconds(60));
}

// A bot whose start failed with its service's (a one-shot login refused
// once, a client missing for a moment) comes back when the service starts
// again by itself: the enabled bot is wanted by its account's service, so
// each start of the service starts it too, and it starts only after the
// service has started.
TEST_F(UnitTemplates, AnEnabledBotStartsWithEachStartOfItsService) {
  const std::vector<std::string> wantedBy =
      words(bot.get("Install", "WantedBy").value_or(""));
  EXPECT_NE(std::find(wantedBy.begin(), wantedBy.end(),
                      "meetingbot-keybase@alice.service"),
            wantedBy.end());
  EXPECT_NE(std::find(wantedBy.begin(), wantedBy.end(), "multi-user.target"),
            wantedBy.end());
  EXPECT_EQ(service.get("Service", "Restart"), "always");
  // Upholds= would restart a bot stopped by a wrong setting for ever.
  EXPECT_TRUE(service.all("Unit", "Upholds").empty());
}

// Neither unit is started again for ever: a login that always fails ends
// failed after a few tries instead of one every RestartSec, and an
// upgrade's restart still fits in the limit. systemd 252 counts a restart
// that it plans after the service ended as well as the start itself, so a
// burst of 2N allows N tries in a row.
TEST_F(UnitTemplates, TheStartLimitEndsALoopButLeavesRoomForAnUpgrade) {
  for (const UnitFile* unit : {&bot, &service}) {
    const std::optional<std::chrono::seconds> interval =
        span(unit->get("Unit", "StartLimitIntervalSec").value_or(""));
    const std::optional<std::chrono::seconds> pause =
        span(unit->get("Service", "RestartSec").value_or(""));
    long burst = 0;
    const std::string b = unit->get("Unit", "StartLimitBurst").value_or("");
    (void)std::from_chars(b.data(), b.data() + b.size(), burst);
    ASSERT_TRUE(interval && pause);
    const long tries = burst / 2;
    EXPECT_GE(tries, 3) << "a start, an upgrade's restart and a failure";
    EXPECT_LE(tries, 5) << "logins tried against Keybase in a row";
    // The tries in a row come within the interval, so the limit is met.
    EXPECT_LT(tries * *pause, *interval);
    EXPECT_GE(*interval, std::chrono::minutes(10));
  }
}

// The drop-in for one-shot logins logs the instance's account in after each
// start of its service, from a file of its own, with the same client.
TEST(OneShotDropIn, LogsTheInstanceInAfterEachStart) {
  const UnitFile dropIn =
      UnitFile::instance("keybase-oneshot.conf.in", "alice");
  EXPECT_EQ(dropIn.get("Service", "EnvironmentFile"),
            "/etc/meetingbot/alice.oneshot");
  EXPECT_EQ(dropIn.get("Service", "ExecStartPost"),
            "@KEYBASE_PROGRAM@ oneshot");
}

// The paper key reaches the login alone: systemd hands the file's
// variables to every command of the service, so the long-running service
// is started without them.
TEST(OneShotDropIn, ThePaperKeyReachesTheLoginAlone) {
  const UnitFile dropIn =
      UnitFile::instance("keybase-oneshot.conf.in", "alice");
  const std::vector<std::string> starts = dropIn.all("Service", "ExecStart");
  ASSERT_EQ(starts.size(), 2U);
  EXPECT_EQ(starts[0], "") << "the template's ExecStart is replaced";
  const std::vector<std::string> argv = words(starts[1]);
  ASSERT_GE(argv.size(), 3U);
  EXPECT_EQ(argv[0], "/usr/bin/env");
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()),
            (std::vector<std::string>{"@KEYBASE_PROGRAM@", "service"}));
  std::vector<std::string> dropped;
  for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-u") {
      dropped.push_back(argv[i + 1]);
    }
  }
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped,
            (std::vector<std::string>{"KEYBASE_PAPERKEY", "KEYBASE_USERNAME"}));
}

}  // namespace
