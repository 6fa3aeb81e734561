#include "service.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/datagram.h"
#include "lib/fd.h"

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

}  // namespace

std::optional<std::string> streamStatus(const keybaseclient::StreamState& state,
                                        const keybaseclient::KeybaseClient& k) {
  switch (state.phase) {
    case Phase::Running:
      if (k.loggedIn) {
        return "Listening as " + k.username;
      }
      return "Listening, but " + std::string(kNotLoggedIn);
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
    text += "; " + std::string(kNotLoggedIn);
  }
  return text;
}

std::optional<serviceNotifier> serviceNotifier::fromEnvironment() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read at start-up, before threads
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') {
    return std::nullopt;
  }
  return serviceNotifier(socket);
}

std::function<void(const keybaseclient::StreamState&)>
serviceNotifier::streamObserver(const keybaseclient::KeybaseClient& k) const {
  // Called on the listener thread alone, so what it keeps needs no lock.
  struct Sent {
    bool ready = false;
    std::string status;
  };
  return [socket = socket_, &k, sent = std::make_shared<Sent>()](
             const keybaseclient::StreamState& state) {
    std::optional<std::string> status = streamStatus(state, k);
    std::string message;
    if (!sent->ready) {
      message = "READY=1\n";
      sent->ready = true;
    }
    if (status && *status != sent->status) {
      message += "STATUS=" + *status + "\n";
      sent->status = std::move(*status);
    }
    if (!message.empty()) {
      (void)lib::sendDatagram(socket, message);
    }
  };
}

}  // namespace botcore
