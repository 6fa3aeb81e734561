#pragma once

// Child processes, started from an argument list and never through a shell.
//
// Every child of runCapture and spawnReader gets: the program looked up on
// PATH when argv[0] has no "/", the caller's environment, standard input from
// /dev/null, standard output into a pipe the caller reads, standard error to
// /dev/null, no other descriptor of ours (everything above 2 is closed in the
// child), the default SIGPIPE and SIGTERM dispositions and an empty signal
// mask. All functions here are safe to call from many threads at once.
//
// Running out of descriptors or processes while starting a child
// (lib/shortage.h) is not reported at once: such a shortage passes once other
// children end, so the start is tried again after short pauses, within the
// run's time limit (runCapture) or for as long as it takes (spawnReader).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lib/fd.h"
#include "lib/result.h"

namespace lib {

// What a child held at its busiest, as far as it was seen at work: its
// tasks (threads) and its private resident memory. Zero when it was not
// seen at work: a child that ended (a zombie holds neither) or that could
// not be read.
struct ChildUsage {
  std::size_t tasks = 0;
  std::size_t bytes = 0;
};

// What the process pid holds now, as /proc tells.
ChildUsage usageOf(pid_t pid);

// Bounds of one runCapture. The defaults bound nothing.
struct CaptureLimits {
  // The most output kept. A child that writes more is killed as soon as it
  // has, and the run fails.
  std::size_t maxOutput = std::numeric_limits<std::size_t>::max();
  // How long the run may take from the call on: waiting out a shortage to
  // start the child, its writing and its end included. A child still
  // running then is killed, and the run fails. nullopt: as long as it
  // takes.
  std::optional<std::chrono::milliseconds> timeLimit{};
  // When set, receives the most the child was seen holding while it
  // worked: looked at 1 ms after it started, then at doubling pauses (at
  // most a second apart) while it writes nothing, and when its output
  // begins. So what is seen may fall short of what it held: a child may be
  // looked at before it started its threads, and one that answers and ends
  // within a millisecond may be gone before it is looked at at all.
  ChildUsage* usage = nullptr;
};

// Runs argv to its end and returns its standard output, whole. Fails, and
// drops the output, when the program cannot be started ("cannot start
// keybase: No such file or directory"), when it ends with a non-zero status
// ("exit status 2"), when a signal kills it ("killed by signal 9"), when
// reading its output fails, or when it passes one of limits ("keybase wrote
// more than 16777216 bytes", "keybase did not end within 30000 ms"). A child
// killed at a limit is reaped before this returns, and the memory its output
// took is given back.
Result<std::string> runCapture(const std::vector<std::string>& argv,
                               const CaptureLimits& limits = {});

// A running child whose standard output the caller reads. Owns the process
// ID and the read end of the pipe. Not copyable; movable.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child nobody waited for is reaped here: the pipe is closed, the child
  // is sent SIGKILL and waited for.
  ~Child();

  int pid() const { return pid_; }
  // The read end of the child's standard output (close-on-exec).
  Fd& output() { return output_; }

  // Sends signo to the child, if it has not been waited for yet. Another
  // thread may call this while the owner reads output(), but not once wait()
  // may have begun: after the child is reaped its process ID can be reused.
  void signal(int signo) const;

  // Waits for the child to end (call it once). Success when it exited with
  // status 0; otherwise "exit status N" or "killed by signal N". Does not
  // close output().
  Status wait();

  // Waits at most limit for the child to end: its status as wait() gives
  // it, or nullopt when it still runs (it is then still to be waited for).
  std::optional<Status> waitWithin(std::chrono::milliseconds limit);

 private:
  friend Result<Child> spawnReader(const std::vector<std::string>& argv);
  Child(int pid, Fd output) : pid_(pid), output_(std::move(output)) {}
  void reap();

  int pid_ = -1;  // -1 once waited for
  Fd output_;
};

// Starts argv with its standard output piped to the returned Child. Fails
// only when the program cannot be started.
Result<Child> spawnReader(const std::vector<std::string>& argv);

// Process set-up for main(), before any thread starts.
// Sets SIGPIPE to be ignored, so a write to a closed pipe fails with EPIPE
// instead of ending the bot.
void ignoreSigpipe();
// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so no
// pipe we create later lands on a standard descriptor.
void ensureStdFds();

}  // namespace lib
