#pragma once

// The bot's handle on the Keybase command-line client.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/footprint.h"
#include "lib/loop.h"
#include "lib/process.h"
#include "lib/result.h"

namespace keybaseclient {

// The most of a client's answer that is read. Real answers are a few
// hundred bytes ("send") to a few kilobytes ("status -j"); a client that
// writes more fails its run. Every run in flight may hold this much twice
// (the captured output and what is decoded from it), which is what the
// handler budget counts.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{256} * 1024;

// How long each call the bot makes at start (the identity and version
// queries, the command advertisement) may take. A client still running then
// is killed, and the call fails like one whose client failed.
inline constexpr std::chrono::milliseconds kStartCallLimit{30000};

// How long a chat request may take. A send takes well under a second; a
// client that hangs must not hold its handler's place, its process and its
// descriptors for long, yet a slow Keybase service (a send encrypts, uploads
// and waits for the server's acknowledgement, each in a busy conversation)
// must not be cut off either: a minute, twice what a start-up call gets. A
// client still running then is killed and reaped, and the request fails.
inline constexpr std::chrono::milliseconds kChatRequestLimit{60000};

// What one run of the client costs the bot while it runs: three
// descriptors (the pipes of its output and its error output, and its
// pidfd) and the memory of its answer's capture and decoding, twice
// kMaxAnswerBytes. What the client itself holds of the machine's memory
// comes on top, as the event stream's client shows it once at work
// (ListenOptions::onClientAtWork). Its tasks are not counted: a start that
// finds none free waits for one (lib/process.h).
inline constexpr lib::Footprint kClientRunCost{.descriptors = 3,
                                               .bytes = 2 * kMaxAnswerBytes};

// Runs one command line (program first) to its end within limits, on the
// caller's loop, and returns its standard output, or why it failed.
using CommandRunner = std::function<lib::Async<lib::Result<std::string>>(
    std::vector<std::string> argv, lib::CaptureLimits limits)>;

// The runner of the real client: lib::runCapture, which starts argv as a
// child process with the bot's environment and standard input from
// /dev/null and returns its standard output; standard error is discarded.
lib::Async<lib::Result<std::string>> spawnCommand(std::vector<std::string> argv,
                                                  lib::CaptureLimits limits);

// Set once by openKeybaseClient and read-only afterwards; used on the
// bot's loop.
struct KeybaseClient {
  // The program to run; looked up on PATH when it holds no "/".
  std::string path = "keybase";
  // What the identity query said: the account, or why it is not known.
  enum class Identity {
    Known,        // logged in: username and device are set
    NotLoggedIn,  // the client answered that it is not logged in
    NoAnswer,     // the client did not answer within startCallLimit
    Failed,       // the client failed (identityError says how)
    Unreadable,   // the answer could not be decoded (identityError: why)
  };
  Identity identity = Identity::NotLoggedIn;
  std::string identityError;
  // From the identity query; username and device stay empty unless loggedIn.
  bool loggedIn = false;
  std::string username;
  std::string device;
  // The version query's standard output, unchanged (line end included).
  std::string version;
  // The time limit of each call at start: the queries of openKeybaseClient
  // and publishCommands.
  std::chrono::milliseconds startCallLimit = kStartCallLimit;
  // What runs the client's command lines: spawnCommand, unless a test
  // answers them in-process instead.
  CommandRunner runner = spawnCommand;
  // When set, called on the loop once a late identity query answered.
  std::function<void()> onIdentity;
  // When set, called once after every chat request (chat.h) with its
  // outcome, on the loop. Set before the requests start.
  std::function<void(const lib::Status&)> onChatOutcome;

  // Runs path with args as separate words (no shell) through runner, within
  // kChatRequestLimit, and returns its standard output. With spawnCommand:
  // the bot's environment and standard input from /dev/null, standard error
  // discarded. Fails, with the output dropped, when the program cannot be
  // started, ends with a non-zero status or by a signal, writes more than
  // kMaxAnswerBytes or is still running at the limit (it is then killed and
  // reaped).
  lib::Async<lib::Result<std::string>> runCommand(
      std::vector<std::string> args) const;
  // The same, for a call at start: a client still running after
  // startCallLimit is killed and reaped, and the run fails.
  lib::Async<lib::Result<std::string>> runStartCall(
      std::vector<std::string> args) const;
};

// Asks k's client for its identity ("status" "-j") within k.startCallLimit
// and fills k's identity from the answer, or says why there is none.
lib::Async<void> askIdentity(KeybaseClient& k);

// While k's identity query has not been answered in time, asks again after
// a pause that doubles from firstPause up to maxPause, until it is; then
// calls k.onIdentity, if set. Returns at once when it was answered.
lib::Async<void> keepAskingIdentity(
    KeybaseClient& k,
    std::chrono::milliseconds firstPause = std::chrono::seconds(5),
    std::chrono::milliseconds maxPause = std::chrono::seconds(30));

// Makes a client for path ("keybase" when none is given) whose commands run
// through runner, and asks it for its identity ("status" "-j") and then its
// version ("version" "-S" "-f" "s"), each within startCallLimit. Never fails: a
// client that is missing, fails, takes too long or is logged out leaves the
// identity empty (identity says which), and a failed version query leaves
// version empty. The
// identity's keys are read as in every record (in any letter case, the later of
// two counting), and a key whose value has the wrong kind counts as absent.
lib::Async<KeybaseClient> openKeybaseClient(
    std::optional<std::string> path = std::nullopt,
    std::chrono::milliseconds startCallLimit = kStartCallLimit,
    CommandRunner runner = spawnCommand);

}  // namespace keybaseclient
