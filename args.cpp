/*
 * Turns the text of BOT_DEBUG and the argument list into one Debug setting. parseArgs fetches the
 * environment value and hands both sources to decideSettings, which writes nothing and ends
 * nothing but returns a settingsOutcome. parseArgs alone then acts on that outcome: it returns an
 * error, prints and exits, or stores the setting in the bot. Both sources go through parseBool, so
 * they accept the same words, and quoteText keeps control characters in a rejected value from
 * reaching the error text raw.
 */
#include "args.h"

#include <cstdio>
#include <cstdlib>

#include "bot.h"
#include "lib/log.h"
#include "lib/unicode.h"
#include "lib/utf8.h"

namespace botcore {
namespace {

// Names the boolean parser in its error texts.
constexpr std::string_view kBoolPrefix = "parse bool";

// digits is a minimum width, padded with zeros: 7 with two digits gives "07". The largest width
// used here is 8, which fits buf with its terminator.
void appendHex(std::string& out, const char* prefix, unsigned long value,
               int digits) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "%0*lx", digits, value);
  out.append(prefix).append(buf);
}

std::string usage(const std::vector<std::string>& args) {
  std::string text;
  if (args.empty() || args[0].empty()) {
    text = "Usage:\n";
  } else {
    text = "Usage of " + args[0] + ":\n";
  }
  text += "  -debug\n    \tenables command debugging\n";
  return text;
}

// The message goes on a line before the usage because parseArgs passes beforeExit only the text up
// to the first newline.
settingsOutcome flagError(const std::string& message,
                          const std::vector<std::string>& args) {
  return {settingsOutcome::Kind::FlagError, false,
          message + "\n" + usage(args)};
}

}  // namespace

lib::Result<bool> parseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1",    "t",    "T",
                                               "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0",     "f",     "F",
                                                "FALSE", "false", "False"};
  // The match is exact, so "tRUE" and the empty text both fail.
  for (std::string_view s : kTrue) {
    if (text == s) {
      return true;
    }
  }
  for (std::string_view s : kFalse) {
    if (text == s) {
      return false;
    }
  }
  return lib::Error{std::string(kBoolPrefix) + ": parsing " + quoteText(text) +
                    ": invalid syntax"};
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const lib::utf8::Rune r = lib::utf8::decode(text, i);
    // A replacement character really present in the text has the same code but is longer than one
    // byte, so the length tells it from a bad byte.
    const bool invalid = r.code == lib::utf8::kReplacement && r.length == 1;
    // Without the cast, a byte such as 0xff could be negative and widen to far more than two hex
    // digits.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (invalid) {
      appendHex(out, "\\x", byte, 2);
    } else if (r.code == '"' || r.code == '\\') {
      // Tested before isPrintable, which would let these two through without a backslash.
      out.push_back('\\');
      out.push_back(static_cast<char>(r.code));
    } else if (lib::unicode::isPrintable(r.code)) {
      out.append(text.substr(i, r.length));
    } else {
      switch (r.code) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (r.code < 0x80) {
            appendHex(out, "\\x", r.code, 2);
          } else if (r.code < 0x10000) {
            appendHex(out, "\\u", r.code, 4);
          } else {
            appendHex(out, "\\U", r.code, 8);
          }
      }
    }
    i += r.length;
  }
  out.push_back('"');
  return out;
}

settingsOutcome decideSettings(std::optional<std::string_view> botDebug,
                               const std::vector<std::string>& args) {
  bool debug = false;
  // Unset means the default text "false"; the empty text counts as not
  // given.
  if (botDebug && !botDebug->empty()) {
    auto parsed = parseBool(*botDebug);
    if (!parsed) {
      // Returns before the arguments are looked at, so a bad BOT_DEBUG wins even over "-help".
      return {settingsOutcome::Kind::EnvError, false, parsed.error().text};
    }
    debug = *parsed;
  }

  bool flagSeen = false;
  // Holds the last -debug seen: "-debug -debug=false" leaves it false.
  bool flag = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "-" and non-flags end the flags and are left alone.
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        break;  // "--" ends the flags and is consumed.
      }
      dashes = 2;
    }
    std::string_view name = arg;
    name.remove_prefix(dashes);
    // name cannot be empty here, since "-" and "--" have already left the loop. This rejects
    // "---x" and "-=x".
    if (name[0] == '-' || name[0] == '=') {
      return flagError("bad flag syntax: " + arg, args);
    }
    // Stays unset for "-debug" but is empty for "-debug=", which parseBool then rejects.
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "debug") {
      // The next argument is never taken as the value: "-debug false" switches debug on, and
      // "false" then ends the flags.
      if (!value) {
        flag = true;
      } else {
        auto parsed = parseBool(*value);
        if (!parsed) {
          return flagError("invalid boolean value " + quoteText(*value) +
                               " for -debug: " + parsed.error().text,
                           args);
        }
        flag = *parsed;
      }
      flagSeen = true;
    } else if (name == "h" || name == "help") {
      return {settingsOutcome::Kind::FlagError, false, usage(args)};
    } else {
      return flagError("flag provided but not defined: -" + std::string(name),
                       args);
    }
  }
  // The command line can switch debug output on, never off.
  if (flagSeen && flag) {
    debug = true;
  }
  return {settingsOutcome::Kind::Ok, debug, ""};
}

lib::Status parseArgs(bot& b, const std::vector<std::string>& args,
                      const std::function<void(std::string_view)>& beforeExit) {
  // Read once at start-up, before any thread exists.
  const char* env = std::getenv("BOT_DEBUG");  // NOLINT(concurrency-mt-unsafe)
  std::optional<std::string_view> botDebug;
  if (env != nullptr) {
    botDebug = env;
  }
  settingsOutcome out = decideSettings(botDebug, args);
  switch (out.kind) {
    case settingsOutcome::Kind::EnvError:
      return lib::Error{out.message};
    case settingsOutcome::Kind::FlagError:
      // The one place where a wrong command line or a request for help ends
      // the process.
      lib::writeStderr(out.message);
      if (beforeExit) {
        // For a help request this line is the usage heading, as no message precedes it.
        const std::string_view message = out.message;
        beforeExit(message.substr(0, message.find('\n')));
      }
      // Does not return, so control cannot fall into the Ok case.
      std::exit(2);  // NOLINT(concurrency-mt-unsafe): start-up, one thread
    case settingsOutcome::Kind::Ok:
      break;
  }
  b.config.Debug = out.debug;
  b.debug("Debug Enabled");
  return {};
}

}  // namespace botcore
