#pragma once

// The bot's settings: BOT_DEBUG from the environment, then "-debug" from the
// command line.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace botcore {

struct bot;

// Parses a boolean setting: "1", "t", "T", "TRUE", "true", "True" are true;
// "0", "f", "F", "FALSE", "false", "False" are false; anything else fails
// with `parse bool: parsing "TEXT": invalid syntax` (TEXT quoted as in
// quoteText).
lib::Result<bool> parseBool(std::string_view text);

// text in double quotes, with backslash escapes for the quote, the backslash
// and every character that cannot be printed, that is everything but letters,
// marks, numbers, punctuation, symbols and U+0020: \a \b \f \n \r \t \v where
// they apply, \xHH for the other ASCII controls and for each byte that is not
// UTF-8, \uXXXX up to U+FFFF and \UXXXXXXXX above (lowercase hex).
std::string quoteText(std::string_view text);

// What the settings come to, before anything is written or exited.
struct settingsOutcome {
  enum class Kind {
    Ok,         // debug holds the final Debug value
    EnvError,   // BOT_DEBUG is not a boolean: message is the error's text
    FlagError,  // message is what goes to standard error; exit status 2
  };
  Kind kind = Kind::Ok;
  bool debug = false;
  std::string message;
};

// Decides the settings from BOT_DEBUG's value (nullopt when it is not set)
// and the argument list (program name first). The environment is read first;
// the command line can switch Debug on but never off. Command-line parsing
// stops at "--" (consumed), at "-" and at the first argument that does not
// begin with "-". An empty args has no program name: the usage then begins
// "Usage:" and there is nothing to parse.
settingsOutcome decideSettings(std::optional<std::string_view> botDebug,
                               const std::vector<std::string>& args);

// Sets b.config.Debug from the environment variable BOT_DEBUG and the
// command line, and logs "Debug Enabled" through b.debug when it ends up
// true. Returns the boolean parse error of an invalid BOT_DEBUG. On a
// command-line error or a request for help it writes the message and usage to
// standard error and ends the process with status 2. Call only at start-up,
// before any thread starts (it reads the environment).
// beforeExit, when set, hears the first line of what is printed before a
// wrong command line or a request for help ends the process.
lib::Status parseArgs(
    bot& b, const std::vector<std::string>& args,
    const std::function<void(std::string_view)>& beforeExit = {});

}  // namespace botcore
