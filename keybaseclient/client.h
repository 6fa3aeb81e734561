#pragma once

// The bot's handle on the Keybase command-line client.

#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"

namespace keybaseclient {

// Set once by openKeybaseClient and read-only afterwards, so any thread may
// use it without a lock.
struct KeybaseClient {
  // The program to run; looked up on PATH when it holds no "/".
  std::string path = "keybase";
  // From the identity query; username and device stay empty unless loggedIn.
  bool loggedIn = false;
  std::string username;
  std::string device;
  // The version query's standard output, unchanged (line end included).
  std::string version;

  // Runs path with args as separate words (no shell), the bot's environment
  // and standard input from /dev/null, waits for it with no time limit and
  // returns its standard output. Standard error is discarded. Fails, with
  // the output dropped, when the program cannot be started or ends with a
  // non-zero status or by a signal. Thread-safe.
  lib::Result<std::string> runCommand(
      const std::vector<std::string>& args) const;
};

// Makes a client for path ("keybase" when none is given) and asks it for its
// identity ("status" "-j") and then its version ("version" "-S" "-f" "s").
// Never fails: a client that is missing, fails or is logged out leaves the
// identity empty, and a failed version query leaves version empty. The
// identity's keys are read as in every record (in any letter case, the later
// of two counting), and a key whose value has the wrong kind counts as absent.
KeybaseClient openKeybaseClient(std::optional<std::string> path = std::nullopt);

}  // namespace keybaseclient
