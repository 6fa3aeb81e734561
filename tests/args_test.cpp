/*
 * Pins down how the bot's debug setting is worked out, with tables of inputs and the exact results
 * they must give. The tests go from the inside out: parseBool and quoteText first, then
 * decideSettings, which takes the environment value and the arguments as plain parameters, then
 * parseArgs, which reads BOT_DEBUG from the real environment and writes the bot's config. Error
 * texts are compared whole, so a change in wording, quoting or usage text shows up here. The last
 * test covers formatDebug, which fills in the %s of debug messages.
 */
#include "args.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bot.h"
#include "keybaseclient/client.h"

#include <stdlib.h>

namespace {

using Kind = botcore::settingsOutcome::Kind;

// Usage text for the program name meetingbot, which the main table puts first in its argument
// list. A flag error ends with this text after its own line; a request for help gives it alone.
const std::string kUsage =
    "Usage of meetingbot:\n  -debug\n    \tenables command debugging\n";

// Takes the value with its quotes and escapes already in place and adds none, so callers pass the
// result of quoteText or a literal that includes the quotes.
std::string invalidBool(const std::string& quoted) {
  return "parse bool: parsing " + quoted + ": invalid syntax";
}

// Rejected rows sit close to accepted ones: mixed case (TrUe), a space on either side, a longer
// word (truee), a repeated digit (00) and the empty string. Nothing may be trimmed or case-folded
// before the comparison.
TEST(ParseBool, AcceptsExactlyTheTwelveSpellings) {
  const struct {
    const char* text;
    // Empty means the text must be refused; {} in a row gives that, not false.
    std::optional<bool> want;
  } cases[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
      {"yes", {}},    {"no", {}},       {"on", {}},       {"TrUe", {}},
      {"tRUE", {}},   {" true", {}},    {"true ", {}},    {"", {}},
      {"2", {}},      {"00", {}},       {"truee", {}},    {"y", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    lib::Result<bool> got = botcore::parseBool(c.text);
    if (c.want) {
      // Has to be an ASSERT: it leaves the test before *got is read from a result that holds no
      // value.
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // The expected text is built with quoteText itself, so this checks only that parseBool
      // quotes its input that way; what the quoting looks like is checked against literals in the
      // QuoteText test.
      EXPECT_EQ(got.error().text, invalidBool(botcore::quoteText(c.text)));
    }
  }
}

TEST(QuoteText, EscapesWhatCannotBePrinted) {
  const struct {
    // A C string ends at its first zero byte, so a row cannot test one inside the text.
    const char* in;
    // In the raw strings a backslash is one the output must contain, and the inner pair of quotes
    // belongs to the output too.
    const char* want;
  } cases[] = {
      {"yes", R"("yes")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {" spaced ", R"(" spaced ")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"bad\xff", R"("bad\xff")"},
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc2\x85", R"("\u0085")"},            // next line, a control character
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},        // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},        // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},        // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      // Unassigned code points, noncharacters among them.
      {"x\u0378\U000E0000", R"("x\u0378\U000e0000")"},
      {"\u0530", R"("\u0530")"},
      {"\xef\xb7\x90", R"("\ufdd0")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Format characters.
      {"\u08E2", R"("\u08e2")"},
      {"\U000110CD", R"("\U000110cd")"},
      {"\U00013430", R"("\U00013430")"},
      {"\U0001BCA0", R"("\U0001bca0")"},
      {"a\u200Bb\u200Dc", R"("a\u200bb\u200dc")"},
      // Separators other than the ASCII space.
      {"\u2029\u3000", R"("\u2029\u3000")"},
      // Letters, marks, numbers, punctuation and symbols print as they are.
      {"e\u0301 \u4E00\U0002A6DF \u0661 \u00BF \u00A9\U0001F600",
       "\"e\u0301 \u4E00\U0002A6DF \u0661 \u00BF \u00A9\U0001F600\""},
      {"\u0915\U000E0100", "\"\u0915\U000E0100\""},  // a variation selector
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // EXPECT, so that one wrong row does not hide the rows after it.
    EXPECT_EQ(botcore::quoteText(c.in), c.want);
  }
}

// The environment is decided first, and a bad value there ends the matter even with -h on the
// command line. Flags are then read left to right up to the first argument that is not a flag, a
// later -debug overriding an earlier one. The two sources combine as an or: BOT_DEBUG=true with
// -debug=false stays on, and BOT_DEBUG=false with -debug=1 turns on.
TEST(DecideSettings, EnvironmentThenCommandLine) {
  const struct {
    const char* name;
    // Unset and set to nothing are separate inputs, though both must count as not given.
    std::optional<std::string> env;
    std::vector<std::string> args;  // after the program name
    // Help is a FlagError as well, told apart from a mistake only by a message that is the usage
    // and nothing else.
    Kind kind;
    // Stays false in the error rows, even where a valid -debug came before the bad flag or
    // BOT_DEBUG is 1: a failed outcome carries no setting.
    bool debug;
    // An environment error is the parse error alone, without line feed or usage. A flag error adds
    // both. An undefined flag is named with one dash however it was typed, so --x=1 is reported as
    // -x, whereas a syntax error repeats the argument as given (--=1).
    std::string message;
  } cases[] = {
      // The environment.
      {"nothing set", std::nullopt, {}, Kind::Ok, false, ""},
      {"empty BOT_DEBUG is not given", "", {}, Kind::Ok, false, ""},
      {"BOT_DEBUG true", "true", {}, Kind::Ok, true, ""},
      {"BOT_DEBUG 1", "1", {}, Kind::Ok, true, ""},
      {"BOT_DEBUG T", "T", {}, Kind::Ok, true, ""},
      {"BOT_DEBUG TRUE", "TRUE", {}, Kind::Ok, true, ""},
      {"BOT_DEBUG False", "False", {}, Kind::Ok, false, ""},
      {"BOT_DEBUG 0", "0", {}, Kind::Ok, false, ""},
      {"BOT_DEBUG yes",
       "yes",
       {},
       Kind::EnvError,
       false,
       invalidBool(R"("yes")")},
      {"BOT_DEBUG TrUe",
       "TrUe",
       {},
       Kind::EnvError,
       false,
       invalidBool(R"("TrUe")")},
      {"BOT_DEBUG with a space",
       " true",
       {},
       Kind::EnvError,
       false,
       invalidBool(R"(" true")")},
      {"BOT_DEBUG quoted in the error",
       "a\"b\n",
       {},
       Kind::EnvError,
       false,
       invalidBool(R"("a\"b\n")")},
      {"environment is read before -h",
       "yes",
       {"-h"},
       Kind::EnvError,
       false,
       invalidBool(R"("yes")")},
      {"environment is read before a bad flag",
       "on",
       {"-x"},
       Kind::EnvError,
       false,
       invalidBool(R"("on")")},

      // Flag forms.
      {"-debug", std::nullopt, {"-debug"}, Kind::Ok, true, ""},
      {"--debug", std::nullopt, {"--debug"}, Kind::Ok, true, ""},
      {"-debug=true", std::nullopt, {"-debug=true"}, Kind::Ok, true, ""},
      {"--debug=T", std::nullopt, {"--debug=T"}, Kind::Ok, true, ""},
      {"-debug=false", std::nullopt, {"-debug=false"}, Kind::Ok, false, ""},
      {"last value counts",
       std::nullopt,
       {"-debug", "-debug=false"},
       Kind::Ok,
       false,
       ""},
      {"last value counts, on",
       std::nullopt,
       {"-debug=0", "--debug"},
       Kind::Ok,
       true,
       ""},

      // On but never off.
      {"env true, flag false", "true", {"-debug=false"}, Kind::Ok, true, ""},
      {"env false, flag 0", "false", {"-debug=0"}, Kind::Ok, false, ""},
      {"env false, flag 1", "false", {"-debug=1"}, Kind::Ok, true, ""},
      {"env 1, flag F", "1", {"--debug=F"}, Kind::Ok, true, ""},

      // Where parsing stops.
      {"-debug never takes the next argument",
       std::nullopt,
       {"-debug", "false"},
       Kind::Ok,
       true,
       ""},
      {"non-flag stops",
       std::nullopt,
       {"extra", "-debug"},
       Kind::Ok,
       false,
       ""},
      {"non-flag stops before a bad flag",
       std::nullopt,
       {"extra", "-x"},
       Kind::Ok,
       false,
       ""},
      {"lone dash stops", std::nullopt, {"-", "-debug"}, Kind::Ok, false, ""},
      {"double dash stops",
       std::nullopt,
       {"--", "-debug"},
       Kind::Ok,
       false,
       ""},
      {"double dash after a flag",
       std::nullopt,
       {"-debug", "--", "-x"},
       Kind::Ok,
       true,
       ""},
      {"empty argument stops", std::nullopt, {"", "-x"}, Kind::Ok, false, ""},

      // Errors: message, line feed, usage.
      {"empty value",
       std::nullopt,
       {"-debug="},
       Kind::FlagError,
       false,
       "invalid boolean value \"\" for -debug: " + invalidBool(R"("")") + "\n" +
           kUsage},
      {"bad value",
       std::nullopt,
       {"-debug=maybe"},
       Kind::FlagError,
       false,
       "invalid boolean value \"maybe\" for -debug: " +
           invalidBool(R"("maybe")") + "\n" + kUsage},
      {"bad value quoted",
       std::nullopt,
       {"--debug=\t\xff"},
       Kind::FlagError,
       false,
       "invalid boolean value \"\\t\\xff\" for -debug: " +
           invalidBool(R"("\t\xff")") + "\n" + kUsage},
      {"bad value with characters that cannot be printed",
       std::nullopt,
       {"-debug=x\u0378\U000E0000"},
       Kind::FlagError,
       false,
       "invalid boolean value \"x\\u0378\\U000e0000\" for -debug: " +
           invalidBool(R"("x\u0378\U000e0000")") + "\n" + kUsage},
      {"undefined flag",
       std::nullopt,
       {"-x"},
       Kind::FlagError,
       false,
       "flag provided but not defined: -x\n" + kUsage},
      {"undefined flag with a value",
       std::nullopt,
       {"--x=1"},
       Kind::FlagError,
       false,
       "flag provided but not defined: -x\n" + kUsage},
      {"flag names are case-sensitive",
       std::nullopt,
       {"-Debug"},
       Kind::FlagError,
       false,
       "flag provided but not defined: -Debug\n" + kUsage},
      {"error after a good flag",
       std::nullopt,
       {"-debug", "-x"},
       Kind::FlagError,
       false,
       "flag provided but not defined: -x\n" + kUsage},
      {"three dashes",
       std::nullopt,
       {"---x"},
       Kind::FlagError,
       false,
       "bad flag syntax: ---x\n" + kUsage},
      {"dash equals",
       std::nullopt,
       {"-=x"},
       Kind::FlagError,
       false,
       "bad flag syntax: -=x\n" + kUsage},
      {"double dash equals",
       std::nullopt,
       {"--=1"},
       Kind::FlagError,
       false,
       "bad flag syntax: --=1\n" + kUsage},

      // Help: the usage alone.
      {"-h", std::nullopt, {"-h"}, Kind::FlagError, false, kUsage},
      {"-help", std::nullopt, {"-help"}, Kind::FlagError, false, kUsage},
      {"--h", std::nullopt, {"--h"}, Kind::FlagError, false, kUsage},
      {"--help", std::nullopt, {"--help"}, Kind::FlagError, false, kUsage},
      {"-h with a value",
       std::nullopt,
       {"-h=1"},
       Kind::FlagError,
       false,
       kUsage},
      {"help after a flag",
       "1",
       {"-debug", "-help"},
       Kind::FlagError,
       false,
       kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows leave out the program name, so it goes in front here; without it the first flag would
    // be taken for the name.
    std::vector<std::string> args = {"meetingbot"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A view into c.env, which outlives the call. It stays empty when the row has no value, so
    // that unset does not turn into an empty string.
    std::optional<std::string_view> env;
    if (c.env) {
      env = *c.env;
    }
    botcore::settingsOutcome got = botcore::decideSettings(env, args);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.debug, c.debug);
    EXPECT_EQ(got.message, c.message);
  }
}

// The usage heading repeats the first argument exactly, directory included. With an empty name it
// shrinks to "Usage:", without "of" or a stray space.
TEST(DecideSettings, ProgramNameInTheUsage) {
  const struct {
    const char* name;
    // The whole list, program name included, unlike the table above, so that a row can have an
    // empty name or no arguments at all.
    std::vector<std::string> args;
    Kind kind;
    std::string message;
  } cases[] = {
      {"path as invoked",
       {"/usr/bin/meetingbot", "-h"},
       Kind::FlagError,
       "Usage of /usr/bin/meetingbot:\n  -debug\n    \tenables command "
       "debugging\n"},
      {"empty program name",
       {"", "-help"},
       Kind::FlagError,
       "Usage:\n  -debug\n    \tenables command debugging\n"},
      {"empty program name, bad flag",
       {"", "-y"},
       Kind::FlagError,
       "flag provided but not defined: -y\nUsage:\n  -debug\n    \tenables "
       "command debugging\n"},
      // No program name at all: nothing to parse.
      {"empty argument list", {}, Kind::Ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    botcore::settingsOutcome got =
        botcore::decideSettings(std::nullopt, c.args);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.message, c.message);
  }
  // An empty argument list leaves out the flags only; BOT_DEBUG still counts.
  EXPECT_TRUE(botcore::decideSettings("1", {}).debug);
}

// parseArgs itself, on the paths that do not end the process (those run end
// to end against the real executable).
TEST(ParseArgs, SetsDebugFromTheEnvironmentAndTheFlag) {
  const struct {
    const char* name;
    const char* env;  // nullptr: unset
    std::vector<std::string> args;
    bool ok;
    bool debug;
    // Compared only when ok is false.
    const char* error;
  } cases[] = {
      {"unset", nullptr, {"meetingbot"}, true, false, ""},
      {"environment", "T", {"meetingbot"}, true, true, ""},
      {"flag", nullptr, {"meetingbot", "--debug"}, true, true, ""},
      {"never off", "1", {"meetingbot", "-debug=0"}, true, true, ""},
      {"invalid environment",
       "TrUe",
       {"meetingbot", "-h"},
       false,
       false,
       R"(parse bool: parsing "TrUe": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches settle the variable outright (the 1 lets setenv replace an existing value), so
    // the environment the tests were started in has no say in the result.
    if (c.env != nullptr) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
      ::setenv("BOT_DEBUG", c.env, 1);
    } else {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
      ::unsetenv("BOT_DEBUG");
    }
    // A new bot for each row, since Debug left on by one row would spoil the next.
    keybaseclient::KeybaseClient k;
    botcore::bot b(k);
    // Reads BOT_DEBUG itself, so the variable has to be in place by now. It is removed straight
    // after the call, before any check, so that later tests do not inherit it.
    lib::Status st = botcore::parseArgs(b, c.args);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
    ::unsetenv("BOT_DEBUG");
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().text, c.error);
    }
    // Checked for the failing row too. That row has -h, yet parseArgs returns, because the
    // environment error comes first.
    EXPECT_EQ(b.config.Debug, c.debug);
  }
}

// Arguments fill the %s from left to right. A wrong number of arguments is written into the text
// instead of being reported: a missing one shows as %!s(MISSING), a surplus one is appended as
// %!(EXTRA string=extra).
TEST(FormatDebug, ReplacesEachPlaceholderInTurn) {
  EXPECT_EQ(botcore::formatDebug("Debug Enabled", {}), "Debug Enabled");
  EXPECT_EQ(botcore::formatDebug("%s joined %s", {"alice", "team"}),
            "alice joined team");
  // Text put in for a placeholder is not scanned again: the %s inside the argument survives and
  // asks for no further argument.
  EXPECT_EQ(botcore::formatDebug("%s", {"100% %s literal"}), "100% %s literal");
  // Only %s is a placeholder; %d and a lone % at the end pass through unchanged.
  EXPECT_EQ(botcore::formatDebug("%d %", {}), "%d %");
  EXPECT_EQ(botcore::formatDebug("%s and %s", {"one"}), "one and %!s(MISSING)");
  EXPECT_EQ(botcore::formatDebug("x", {"extra"}), "x%!(EXTRA string=extra)");
}

}  // namespace
