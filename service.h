#pragma once

// What the bot tells its service manager (systemd's notify protocol): that
// it is ready, and how the Keybase client's event stream is doing, in words
// an operator can act on. None of it goes to the log.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "keybaseclient/client.h"
#include "keybaseclient/events.h"

namespace botcore {

// The status line for state, for a bot on client k; nullopt when the state
// lasts no time worth telling (the client is started again at once).
std::optional<std::string> streamStatus(const keybaseclient::StreamState& state,
                                        const keybaseclient::KeybaseClient& k);

// The service manager's socket, from NOTIFY_SOCKET.
class serviceNotifier {
 public:
  // A notifier for the socket named by NOTIFY_SOCKET; nullopt when that is
  // unset or empty, so that without a service manager nothing is done.
  static std::optional<serviceNotifier> fromEnvironment();

  explicit serviceNotifier(std::string socket) : socket_(std::move(socket)) {}

  // An observer for ListenOptions::onStreamState, for a bot on client k
  // (which must outlive it). Its first call sends "READY=1" with the first
  // status; every later call sends "STATUS=..." when the status line
  // changes. Failures to send are dropped: the bot runs on as before.
  std::function<void(const keybaseclient::StreamState&)> streamObserver(
      const keybaseclient::KeybaseClient& k) const;

 private:
  std::string socket_;
};

}  // namespace botcore
