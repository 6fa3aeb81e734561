#pragma once

// Starting a program with the environment and standard descriptors a test,
// a benchmark or a test double chooses: the running bot, a demo, a client
// started as the bot starts it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/fd.h"
#include "lib/result.h"

namespace testsupport {

// Where one of a child's standard descriptors comes from.
struct Redirect {
  enum class Kind { null, descriptor, truncate, append };

  // /dev/null.
  static Redirect null() { return {}; }
  // A descriptor of ours, such as the write end of a pipe. It stays open
  // here; close it once the child has started.
  static Redirect to(const lib::Fd& fd) {
    return {Kind::descriptor, fd.get(), {}};
  }
  // A file, created with mode 0644 when missing and emptied first.
  static Redirect truncate(std::string path) {
    return {Kind::truncate, -1, std::move(path)};
  }
  // A file, created with mode 0644 when missing, written at its end.
  static Redirect append(std::string path) {
    return {Kind::append, -1, std::move(path)};
  }

  Kind kind = Kind::null;
  int fd = -1;         // Kind::descriptor
  std::string path{};  // Kind::truncate and Kind::append
};

struct SpawnOptions {
  // The file to run, as given (no PATH search). Empty: argv[0], looked up on
  // PATH when it has no "/".
  std::string program{};
  // The whole environment, "NAME=value" each. nullopt: ours.
  std::optional<std::vector<std::string>> env{};
  Redirect in{};
  Redirect out{};
  Redirect err{};
};

// Starts argv, never through a shell, with options' program, environment
// and standard descriptors, no other descriptor of ours (everything above 2
// is closed in the child), the default SIGPIPE and SIGTERM dispositions and
// an empty signal mask, and returns its process ID; the caller waits for
// it. Fails when the program cannot be started ("cannot start /bin/x: No
// such file or directory"), a shortage of descriptors or processes
// included. Thread-safe.
lib::Result<pid_t> spawnProcess(const std::vector<std::string>& argv,
                                const SpawnOptions& options);

}  // namespace testsupport
