#pragma once

// What the bot tells its service manager (systemd's notify protocol): what
// it waits for at start, that it is ready, how the Keybase client's event
// stream and chat requests are doing, in words an operator can act on, and
// the watchdog's beats. None of it goes to the log.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keybaseclient/client.h"
#include "keybaseclient/events.h"
#include "lib/result.h"

namespace botcore {

// The status line for state, for a bot on client k; nullopt when the state
// lasts no time worth telling (the client is started again at once).
std::optional<std::string> streamStatus(const keybaseclient::StreamState& state,
                                        const keybaseclient::KeybaseClient& k);

// The status line while a call at start runs: argv is the client's command
// line, program first, and limit the time it has.
std::string startCallStatus(const std::vector<std::string>& argv,
                            std::optional<std::chrono::milliseconds> limit);

// A run of failed chat requests, since the last one that succeeded.
struct requestFailures {
  std::uint64_t count = 0;
  std::chrono::system_clock::time_point since{};  // the first failure
  std::string last;                               // the latest one's text
};

// What a run of failures adds to the status line ("; chat requests
// failing: ..."); empty when there is none. The time is local, as in the
// log; the reason is cut to a few hundred bytes.
std::string failureStatus(const requestFailures& f);

// The service manager's socket, from NOTIFY_SOCKET, and its watchdog.
//
// Every message goes out with a send that never waits (lib/datagram.h), so
// a service manager that reads nothing holds up no thread of the bot. A
// message that cannot go is not dropped whole: readiness and the latest
// status line are kept and go with the next message sent, for whatever
// reason (a later status, a request's outcome, a watchdog beat), since a
// readiness never told would have the service manager stop the bot, and an
// old status shown for good would mislead. Beats that cannot go are
// dropped: the next one says the same. Thread-safe.
class serviceNotifier : public std::enable_shared_from_this<serviceNotifier> {
 public:
  // A notifier for the socket named by NOTIFY_SOCKET, with the watchdog of
  // WATCHDOG_USEC when WATCHDOG_PID is unset or names this process; null
  // when NOTIFY_SOCKET is unset or empty, so that without a service manager
  // nothing is done. Removes the three variables from the environment, so
  // the client processes the bot starts do not take its service manager for
  // theirs. Call at start, before any thread.
  static std::shared_ptr<serviceNotifier> fromEnvironment();

  // watchdog: the service manager's watchdog interval; zero for none.
  explicit serviceNotifier(std::string socket,
                           std::chrono::microseconds watchdog = {});
  serviceNotifier(const serviceNotifier&) = delete;
  serviceNotifier& operator=(const serviceNotifier&) = delete;

  // How often the watchdog wants to hear from the bot: half its interval;
  // zero without a watchdog.
  std::chrono::milliseconds beatEvery() const { return beatEvery_; }

  // A runner that runs inner and, until the event stream first reports,
  // first says which call at start the bot waits for.
  keybaseclient::CommandRunner startupRunner(
      keybaseclient::CommandRunner inner);

  // Wires the notifier into the bot's client k and listener settings: the
  // stream's states, every chat request's outcome and, with a watchdog, the
  // loop's beats. k must outlive the listener.
  void attach(keybaseclient::KeybaseClient& k,
              keybaseclient::ListenOptions& opts);

  // What attach wires, one by one. The first state of the stream sends
  // "READY=1" with the first status; later calls send "STATUS=..." when the
  // status line changes, and beat() sends "WATCHDOG=1".
  void startCall(const std::vector<std::string>& argv,
                 std::optional<std::chrono::milliseconds> limit);
  void streamChanged(const keybaseclient::StreamState& state,
                     const keybaseclient::KeybaseClient& k);
  void requestDone(const lib::Status& outcome);
  void beat();
  // The identity query answered late: the status says so at once.
  void identityChanged(const keybaseclient::KeybaseClient& k);
  // The last status, as the bot stops on its own: "Stopped: " and why.
  void stopped(std::string_view why);

 private:
  // Sends what is owed (readiness, a status line that differs from the one
  // told) and then extra. REQUIRES: mu_ held.
  void sendOwed(std::string_view extra);
  // The status line as things stand. REQUIRES: mu_ held.
  std::string statusLine() const;

  const std::string socket_;
  const std::chrono::milliseconds beatEvery_;
  // Set once the stream first reports; the start-up calls are over then.
  std::atomic<bool> streaming_{false};
  std::mutex mu_;
  // Guarded by mu_.
  std::string startStatus_;                  // while no stream state came
  std::optional<std::string> streamStatus_;  // from the first stream state
  requestFailures failures_;
  std::optional<keybaseclient::StreamState> lastState_;
  bool readyOwed_ = false;
  std::string told_;  // the status line the service manager has
};

}  // namespace botcore
