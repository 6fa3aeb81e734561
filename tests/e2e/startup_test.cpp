// Starts the real meetingbot against the Keybase client test double and
// checks what an operator sees: the log, the exit status and the commands
// the client was asked to run.

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bot_process.h"
#include "tests/support/fake_keybase.h"

namespace {

using testsupport::BotProcess;
using testsupport::EnvChanges;
using testsupport::ExitStatus;
using testsupport::FakeKeybase;
using Argv = std::vector<std::string>;

const std::string kUsage =
    "Usage of meetingbot:\n  -debug\n    \tenables command debugging\n";

// The identity and version queries that every start begins with.
const std::vector<Argv> kQueries = {{"keybase", "status", "-j"},
                                    {"keybase", "version", "-S", "-f", "s"}};

EnvChanges with(const FakeKeybase& fake, const EnvChanges& extra) {
  EnvChanges env = fake.env();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The bot keeps running once it has started (the event listener never
// returns), so a started bot is stopped from outside; either way it must not
// have ended with an error status of its own.
void expectStartedAndStop(BotProcess& bot) {
  const ExitStatus st = bot.stop();
  EXPECT_TRUE(st == ExitStatus::exited(0) ||
              st == ExitStatus::signaled(SIGTERM))
      << st;
}

// The log entries up to and including "Starting...".
std::vector<std::string> entriesUntilStarting(const BotProcess& bot) {
  std::vector<std::string> out;
  for (const std::string& e : bot.logEntries()) {
    out.push_back(e);
    if (e == "Starting...") {
      break;
    }
  }
  return out;
}

TEST(Startup, LogsStartingWithDebugEnabledFirstWhenAsked) {
  const struct {
    const char* name;
    Argv args;
    EnvChanges env;
    std::vector<std::string> want;
  } cases[] = {
      {"defaults", {}, {}, {"Starting..."}},
      {"empty BOT_DEBUG", {}, {{"BOT_DEBUG", ""}}, {"Starting..."}},
      {"BOT_DEBUG false", {}, {{"BOT_DEBUG", "false"}}, {"Starting..."}},
      {"BOT_DEBUG true",
       {},
       {{"BOT_DEBUG", "true"}},
       {"Debug Enabled", "Starting..."}},
      {"BOT_DEBUG 1",
       {},
       {{"BOT_DEBUG", "1"}},
       {"Debug Enabled", "Starting..."}},
      {"BOT_DEBUG T",
       {},
       {{"BOT_DEBUG", "T"}},
       {"Debug Enabled", "Starting..."}},
      {"BOT_DEBUG TRUE",
       {},
       {{"BOT_DEBUG", "TRUE"}},
       {"Debug Enabled", "Starting..."}},
      {"-debug", {"-debug"}, {}, {"Debug Enabled", "Starting..."}},
      {"--debug", {"--debug"}, {}, {"Debug Enabled", "Starting..."}},
      {"flag cannot switch it off",
       {"-debug=false"},
       {{"BOT_DEBUG", "true"}},
       {"Debug Enabled", "Starting..."}},
      {"-debug=0 with BOT_DEBUG false",
       {"-debug=0"},
       {{"BOT_DEBUG", "false"}},
       {"Starting..."}},
      {"-debug false: the word ends the flags",
       {"-debug", "false"},
       {},
       {"Debug Enabled", "Starting..."}},
      {"parsing stops at a non-flag", {"extra", "-debug"}, {}, {"Starting..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeybase fake;
    BotProcess bot(
        {.args = c.args, .env = with(fake, c.env), .argv0 = "meetingbot"});
    ASSERT_TRUE(bot.waitForEntry("Starting...")) << bot.stderrText();
    expectStartedAndStop(bot);
    EXPECT_EQ(entriesUntilStarting(bot), c.want);
    // Every line up to "Starting..." is a log entry with its time.
    const std::vector<std::string> lines = bot.stderrLines();
    ASSERT_GE(lines.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_TRUE(testsupport::logText(lines[i]).has_value()) << lines[i];
    }
    const auto calls = fake.invocations();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<Argv>(calls.begin(), calls.begin() + 2), kQueries);
    EXPECT_EQ(bot.stdoutText(), "");
  }
}

TEST(Startup, EndsAtOnceOnBadSettings) {
  const struct {
    const char* name;
    Argv args;
    EnvChanges env;
    int status;
    std::string stderrWanted;  // with the time prefix taken off log entries
  } cases[] = {
      {"BOT_DEBUG yes",
       {},
       {{"BOT_DEBUG", "yes"}},
       1,
       "parse bool: parsing \"yes\": invalid syntax\n"},
      {"BOT_DEBUG TrUe",
       {},
       {{"BOT_DEBUG", "TrUe"}},
       1,
       "parse bool: parsing \"TrUe\": invalid syntax\n"},
      {"environment before -h",
       {"-h"},
       {{"BOT_DEBUG", "on"}},
       1,
       "parse bool: parsing \"on\": invalid syntax\n"},
      {"-h", {"-h"}, {}, 2, kUsage},
      {"-help", {"-help"}, {}, 2, kUsage},
      {"--h", {"--h"}, {}, 2, kUsage},
      {"--help", {"--help"}, {{"BOT_DEBUG", "1"}}, 2, kUsage},
      {"-x", {"-x"}, {}, 2, "flag provided but not defined: -x\n" + kUsage},
      {"bad syntax",
       {"---debug"},
       {},
       2,
       "bad flag syntax: ---debug\n" + kUsage},
      {"-debug=",
       {"-debug="},
       {},
       2,
       "invalid boolean value \"\" for -debug: parse bool: parsing \"\": "
       "invalid syntax\n" +
           kUsage},
      {"-debug=maybe",
       {"-debug=maybe"},
       {},
       2,
       "invalid boolean value \"maybe\" for -debug: parse bool: parsing "
       "\"maybe\": invalid syntax\n" +
           kUsage},
      // An unassigned code point and an unassigned tag character.
      {"-debug= with characters that cannot be printed",
       {"-debug=x\u0378\U000E0000"},
       {},
       2,
       "invalid boolean value \"x\\u0378\\U000e0000\" for -debug: parse "
       "bool: parsing \"x\\u0378\\U000e0000\": invalid syntax\n" +
           kUsage},
      {"BOT_DEBUG with a format character",
       {},
       {{"BOT_DEBUG", "1\U000110CD"}},
       1,
       "parse bool: parsing \"1\\U000110cd\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeybase fake;
    BotProcess bot(
        {.args = c.args, .env = with(fake, c.env), .argv0 = "meetingbot"});
    const std::optional<ExitStatus> st = bot.waitForExit();
    ASSERT_TRUE(st.has_value())
        << "still running; stderr: " << bot.stderrText();
    EXPECT_EQ(*st, ExitStatus::exited(c.status));

    // The settings error is one timestamped entry; the flag parser's
    // messages and usage carry no time.
    std::string seen;
    for (const std::string& line : bot.stderrLines()) {
      const auto text = testsupport::logText(line);
      EXPECT_EQ(text.has_value(), c.status == 1) << line;
      seen += std::string(text.value_or(line)) + "\n";
    }
    EXPECT_EQ(seen, c.stderrWanted);
    EXPECT_EQ(bot.stderrText().size(),
              c.stderrWanted.size() + (c.status == 1 ? 20u : 0u));

    // The client was opened first, and nothing was advertised or listened.
    EXPECT_EQ(fake.invocations(), kQueries);
    EXPECT_EQ(fake.requests(), std::vector<std::string>{});
    EXPECT_EQ(bot.stdoutText(), "");
  }
}

TEST(Startup, UsageNamesTheProgramAsInvoked) {
  FakeKeybase fake;
  BotProcess bot({.args = {"-h"}, .env = fake.env()});
  ASSERT_EQ(bot.waitForExit(), ExitStatus::exited(2));
  EXPECT_EQ(bot.stderrText(),
            "Usage of " + bot.argv0() +
                ":\n  -debug\n    \tenables command debugging\n");
  EXPECT_EQ(bot.stderrLines().size(), 3u);
}

// A missing, failing or logged-out client leaves the identity empty; the bot
// starts regardless.
TEST(Startup, StartsWhateverTheClientSays) {
  const struct {
    const char* name;
    bool onPath;
    const char* status;  // script for "status -j": fixture name or ending
  } cases[] = {
      {"no keybase on PATH at all", false, nullptr},
      {"logged out", true, "status-logged-out.json"},
      {"identity query fails", true, "exit 1"},
      {"identity query killed", true, "signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeybase fake;
    EnvChanges env = with(fake, {{"BOT_DEBUG", "1"}});
    testsupport::TempDir empty;
    if (!c.onPath) {
      env.push_back({"PATH", empty.path()});
    } else if (std::string(c.status).find(".json") != std::string::npos) {
      fake.statusFromFixture(c.status);
    } else {
      fake.answer("status", testsupport::fixture("status.json"), c.status);
    }
    BotProcess bot({.env = env, .argv0 = "meetingbot"});
    ASSERT_TRUE(bot.waitForEntry("Starting...")) << bot.stderrText();
    expectStartedAndStop(bot);
    EXPECT_EQ(entriesUntilStarting(bot),
              (std::vector<std::string>{"Debug Enabled", "Starting..."}));
    if (c.onPath) {
      const auto calls = fake.invocations();
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(std::vector<Argv>(calls.begin(), calls.begin() + 2), kQueries);
    } else {
      EXPECT_EQ(fake.invocations(), std::vector<Argv>{});
    }
    EXPECT_EQ(bot.stdoutText(), "");
  }
}

}  // namespace
