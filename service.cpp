#include "service.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/datagram.h"
#include "lib/log.h"

namespace botcore {
namespace {

using Phase = keybaseclient::StreamState::Phase;

// "4 s", in whole seconds, rounded up so that a pause is never shown as 0.
std::string seconds(std::chrono::milliseconds d) {
  return std::to_string((d.count() + 999) / 1000) + " s";
}

// The part of each status line that says what to do about a client that is
// not logged in.
constexpr std::string_view kNotLoggedIn =
    "the Keybase client said at start that it is not logged in, so the bot "
    "runs with an empty username (log the account in, then restart the bot)";

// The longest failure text shown; a client's error may be long.
constexpr std::size_t kMaxReason = 300;

// text cut to at most max bytes, at a character boundary, with "..." when
// something was cut.
std::string cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) {
    return std::string(text);
  }
  std::size_t end = max;
  // Back off continuation bytes (10xxxxxx) to the start of a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
    --end;
  }
  return std::string(text.substr(0, end)) + "...";
}

// One line of the notify protocol holds one assignment: a line feed in a
// text from outside (a client's error) would start another, such as
// "READY=1" or "MAINPID=...". Control characters become spaces.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = ' ';
    }
  }
  return out;
}

// Why the bot does not know its username, and what to do about it.
std::string identityNote(const keybaseclient::KeybaseClient& k) {
  using Identity = keybaseclient::KeybaseClient::Identity;
  switch (k.identity) {
    case Identity::Known:
    case Identity::NotLoggedIn:
      break;
    case Identity::NoAnswer:
      return "the Keybase client did not answer \"status -j\" within " +
             seconds(k.startCallLimit) +
             ", so the bot does not know its username yet (mentions go "
             "unanswered); it asks again until the client answers";
    case Identity::Failed:
      return "\"status -j\" failed at start (" +
             cut(k.identityError, kMaxReason) +
             "), so the bot runs with an empty username (see that the "
             "account's Keybase service runs and is logged in, then restart "
             "the bot)";
    case Identity::Unreadable:
      return "the Keybase client's answer to \"status -j\" could not be "
             "read (" +
             k.identityError +
             "), so the bot runs with an empty username (restart the bot "
             "once the client answers as it should)";
  }
  return std::string(kNotLoggedIn);
}

// A failure's text and, when the program said something of it, the first
// line of its error output after a colon, cut to a few hundred bytes.
std::string withSaid(const lib::Error& e) {
  if (e.said.empty()) {
    return e.text;
  }
  return e.text + ": " + cut(e.said, kMaxReason);
}

// A positive decimal number from the environment; nullopt otherwise.
std::optional<std::uint64_t> positive(const char* text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  const std::string_view s(text);
  std::uint64_t value = 0;
  const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (err != std::errc() || end != s.data() + s.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string> streamStatus(const keybaseclient::StreamState& state,
                                        const keybaseclient::KeybaseClient& k) {
  switch (state.phase) {
    case Phase::Running:
      if (k.loggedIn) {
        return "Listening as " + k.username;
      }
      return "Listening, but " + identityNote(k);
    case Phase::CannotStart: {
      // A program that is not there is the one case an operator is most
      // likely to meet.
      std::string text;
      if (state.error.errnum == ENOENT) {
        text = k.path.find('/') == std::string::npos
                   ? "The Keybase client \"" + k.path +
                         "\" is not on the search path (PATH)"
                   : "The Keybase client " + k.path + " does not exist";
      } else {
        text = "The Keybase client does not start (" + state.error.text + ")";
      }
      return text + (state.nextTry.count() == 0
                         ? "; trying again"
                         : "; next try in " + seconds(state.nextTry));
    }
    case Phase::Ended:
      break;
  }
  if (state.nextTry.count() == 0) {
    return std::nullopt;  // started again at once, and told so then
  }
  std::string text = "The Keybase client's event stream ended (" +
                     (state.error.text.empty() ? std::string("exit status 0")
                                               : state.error.text) +
                     ") before writing anything; next try in " +
                     seconds(state.nextTry);
  if (!k.loggedIn) {
    text += "; " + identityNote(k);
  }
  return text;
}

std::string startCallStatus(const std::vector<std::string>& argv,
                            std::optional<std::chrono::milliseconds> limit) {
  // The command's words, without the request that follows "-m".
  std::string words;
  for (const std::string& arg : argv) {
    if (arg == "-m") {
      break;
    }
    if (!words.empty()) {
      words += ' ';
    }
    words += arg;
  }
  std::string text =
      "Starting: waiting for the Keybase client to answer \"" + words + "\"";
  if (limit) {
    text += " (it has " + seconds(*limit) + ")";
  }
  return text;
}

std::string failureStatus(const requestFailures& f) {
  if (f.count == 0) {
    return "";
  }
  const std::time_t t = std::chrono::system_clock::to_time_t(f.since);
  std::tm local{};
  ::localtime_r(&t, &local);
  // The log's own form of the time, so the two can be matched up.
  const std::string stamp = lib::formatLogEntry(local, "").substr(0, 19);
  return "; chat requests failing: " + std::to_string(f.count) + " since " +
         stamp + ", the last: " +
         (f.last.empty() ? std::string("(no reason given)")
                         : cut(f.last, kMaxReason));
}

std::shared_ptr<serviceNotifier> serviceNotifier::fromEnvironment() {
  // NOLINTBEGIN(concurrency-mt-unsafe): read at start-up, before threads
  const char* socket = std::getenv("NOTIFY_SOCKET");
  const std::string address = socket == nullptr ? "" : socket;
  std::optional<std::uint64_t> usec = positive(std::getenv("WATCHDOG_USEC"));
  if (const std::optional<std::uint64_t> pid =
          positive(std::getenv("WATCHDOG_PID"));
      std::getenv("WATCHDOG_PID") != nullptr &&
      pid != static_cast<std::uint64_t>(::getpid())) {
    usec.reset();  // the watchdog is another process's
  }
  (void)::unsetenv("NOTIFY_SOCKET");
  (void)::unsetenv("WATCHDOG_USEC");
  (void)::unsetenv("WATCHDOG_PID");
  // NOLINTEND(concurrency-mt-unsafe)
  if (address.empty()) {
    return nullptr;
  }
  return std::make_shared<serviceNotifier>(
      address,
      std::chrono::microseconds(
          static_cast<std::chrono::microseconds::rep>(usec.value_or(0))));
}

serviceNotifier::serviceNotifier(std::string socket,
                                 std::chrono::microseconds watchdog)
    : socket_(std::move(socket)),
      beatEvery_(
          watchdog.count() <= 0
              ? std::chrono::milliseconds(0)
              : std::max(std::chrono::milliseconds(1),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             watchdog / 2))) {}

keybaseclient::CommandRunner serviceNotifier::startupRunner(
    keybaseclient::CommandRunner inner) {
  return [self = shared_from_this(), inner = std::move(inner)](
             std::vector<std::string> argv, lib::CaptureLimits limits) {
    if (!self->streaming_.load(std::memory_order_relaxed)) {
      self->startCall(argv, limits.timeLimit);
    }
    return inner(std::move(argv), limits);
  };
}

void serviceNotifier::attach(keybaseclient::KeybaseClient& k,
                             keybaseclient::ListenOptions& opts) {
  std::shared_ptr<serviceNotifier> self = shared_from_this();
  opts.onStreamState = [self, &k](const keybaseclient::StreamState& state) {
    self->streamChanged(state, k);
  };
  k.onChatOutcome = [self](const lib::Status& outcome) {
    self->requestDone(outcome);
  };
  k.onIdentity = [self, &k] { self->identityChanged(k); };
  if (beatEvery_.count() > 0) {
    opts.beatEvery = beatEvery_;
    opts.onBeat = [self] { self->beat(); };
  }
}

void serviceNotifier::startCall(
    const std::vector<std::string>& argv,
    std::optional<std::chrono::milliseconds> limit) {
  std::scoped_lock lock(mu_);
  if (streamStatus_) {
    return;
  }
  startStatus_ = startCallStatus(argv, limit);
  sendOwed("");
}

void serviceNotifier::streamChanged(const keybaseclient::StreamState& state,
                                    const keybaseclient::KeybaseClient& k) {
  std::optional<std::string> status = streamStatus(state, k);
  std::scoped_lock lock(mu_);
  lastState_ = state;
  if (!streamStatus_) {
    streaming_.store(true, std::memory_order_relaxed);
    readyOwed_ = true;
    streamStatus_ = status.value_or("");
  } else if (status) {
    streamStatus_ = std::move(status);
  }
  sendOwed("");
}

void serviceNotifier::identityChanged(const keybaseclient::KeybaseClient& k) {
  std::scoped_lock lock(mu_);
  if (!lastState_) {
    return;  // the first stream state tells it
  }
  if (std::optional<std::string> status = streamStatus(*lastState_, k)) {
    streamStatus_ = std::move(status);
  }
  sendOwed("");
}

void serviceNotifier::stopped(std::string_view why) {
  std::scoped_lock lock(mu_);
  streamStatus_ = "Stopped: " + std::string(why);
  failures_ = {};
  sendOwed("");
}

void serviceNotifier::requestDone(const lib::Status& outcome) {
  std::scoped_lock lock(mu_);
  if (outcome) {
    if (failures_.count == 0) {
      return;
    }
    failures_ = {};
  } else {
    if (failures_.count == 0) {
      failures_.since = std::chrono::system_clock::now();
    }
    ++failures_.count;
    failures_.last = withSaid(outcome.error());
  }
  sendOwed("");
}

void serviceNotifier::beat() {
  std::scoped_lock lock(mu_);
  sendOwed("WATCHDOG=1\n");
}

std::string serviceNotifier::statusLine() const {
  // At start the line says what the bot waits for; a failed advertisement
  // shows once it listens.
  if (!streamStatus_) {
    return oneLine(startStatus_);
  }
  return oneLine(*streamStatus_ + failureStatus(failures_));
}

void serviceNotifier::sendOwed(std::string_view extra) {
  std::string message;
  if (readyOwed_) {
    message = "READY=1\n";
  }
  std::string status = statusLine();
  const bool statusOwed = status != told_ && !status.empty();
  if (statusOwed) {
    message += "STATUS=" + status + "\n";
  }
  message += extra;
  if (message.empty()) {
    return;
  }
  // Sent under the lock, which the send never holds for long: the service
  // manager sees the statuses in the order they arose.
  if (lib::sendDatagram(socket_, message)) {
    readyOwed_ = false;
    if (statusOwed) {
      told_ = std::move(status);
    }
  }
}

}  // namespace botcore
