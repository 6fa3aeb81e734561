#pragma once

// Child processes, started from an argument list and never through a shell.
//
// The bot's children run on its event loop: runCapture and startReader are
// coroutines that wait for the child's output and its end on descriptors
// (pipes and a pidfd), so a child that takes its time holds no thread; the
// starts themselves run on a few threads of their own (kMaxSpawnThreads).
// The blocking spawnReader and Child are for programs without a loop (the
// test doubles and the demo).
//
// Every child of runCapture, startReader and spawnReader gets: the program
// looked up on PATH when argv[0] has no "/", the caller's environment,
// standard input from /dev/null, standard output into a pipe the caller
// reads, standard error into a pipe whose first line is kept (runCapture)
// or to /dev/null (the others), no other descriptor of ours (everything
// above 2 is closed in the child), the default SIGPIPE and SIGTERM
// dispositions and an empty signal mask. spawnReader may be called from
// many threads at once; the others from their loop's thread.
//
// Running out of descriptors, processes or memory while starting a child
// (lib/shortage.h) is not reported: such a shortage passes once other work
// ends, so the start waits in the loop's RoomWait and is tried again, for as
// long as it takes (spawnReader, without a loop, pauses instead). A time
// limit bounds what the child itself does, from its start on; it never cuts
// short the wait for room.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/fd.h"
#include "lib/footprint.h"
#include "lib/loop.h"
#include "lib/result.h"

namespace lib {

// What the process pid holds now, as /proc tells: its tasks (threads) and
// its private resident memory; its descriptors are not counted. Zero when
// it holds nothing: a child that ended (a zombie holds neither) or that
// could not be read.
Footprint usageOf(pid_t pid);

// The most threads that start the loop's children, beside the loop: half
// the processors, at least one.
inline constexpr std::size_t kMaxSpawnThreads = 4;

// Bounds of one runCapture. The defaults bound nothing.
struct CaptureLimits {
  // The most output kept. A child that writes more is killed as soon as it
  // has, and the run fails.
  std::size_t maxOutput = std::numeric_limits<std::size_t>::max();
  // How long the child may take from its start: its writing and its end. A
  // child still running then is killed and reaped, and the run fails.
  // nullopt: as long as it takes.
  std::optional<std::chrono::milliseconds> timeLimit{};
};

// Runs argv to its end on the caller's loop and returns its standard output,
// whole. Fails, and drops the output, when the program cannot be started
// ("cannot start keybase: No such file or directory"), when it ends with a
// non-zero status ("exit status 2", with the first line of its error output,
// cut at 300 bytes, in the error's said), when a signal kills it ("killed by
// signal 9"), when reading its output fails, or when it passes one of limits
// ("keybase wrote more than 16777216 bytes", "keybase did not end within
// 30000 ms", with ETIMEDOUT as its number). A child killed at a limit is
// reaped before this returns, and the memory its output took is given back.
// A child that fails and whose first line of error output names a shortage
// of this machine (lib/shortage.h: namesLocalShortage) could not do its work
// for want of room of its own: it waits for room and is run again, as a
// start that was refused would.
Async<Result<std::string>> runCapture(std::vector<std::string> argv,
                                      CaptureLimits limits = {});

// A child of the loop whose standard output the caller reads, with its
// pidfd. Not copyable; movable. Used on its loop's thread only.
class LoopChild {
 public:
  struct State;
  explicit LoopChild(std::shared_ptr<State> s);
  LoopChild(LoopChild&&) noexcept;
  LoopChild& operator=(LoopChild&&) noexcept;
  LoopChild(const LoopChild&) = delete;
  LoopChild& operator=(const LoopChild&) = delete;
  // A child nobody waited for is killed and reaped here.
  ~LoopChild();

  int pid() const;
  // Reads what the child wrote next into buf: the bytes read, 0 at the end
  // of its output, or why reading failed.
  Async<Result<std::size_t>> read(char* buf, std::size_t size);
  // Whether a read would return at once.
  bool readable() const;
  // Closes our end of its output, so a child that still writes gets EPIPE.
  void closeOutput();
  // Sends SIGKILL, if it has not been reaped.
  void kill();
  // Waits at most limit for the child to end and reaps it: success when it
  // exited with status 0, otherwise "exit status N" or "killed by signal
  // N"; nullopt when it still runs.
  Async<std::optional<Status>> waitWithin(std::chrono::milliseconds limit);

 private:
  // Shared with the timers that act on it.
  std::shared_ptr<State> s_;
};

// Starts argv with its standard output piped to the returned child, waiting
// for room as long as it takes. Fails only when the program cannot be
// started for another reason.
Async<Result<LoopChild>> startReader(std::vector<std::string> argv);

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
