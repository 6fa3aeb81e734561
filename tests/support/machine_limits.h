#pragma once

// Limits of the machine that a test puts the running bot under, beyond the
// resource limits prlimit sets: a cgroup of its own (pids.max, a memory
// limit), and a user of its own (for RLIMIT_NPROC, which spares root).
//
//   auto cgroup = testsupport::Cgroup::create("pids");
//   if (!cgroup) GTEST_SKIP() << cgroup.error().text;
//   ASSERT_TRUE((*cgroup)->limitTasks(40).has_value());
//   run.startBot({.wrapper = (*cgroup)->wrapper()});

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "tests/support/fault_run.h"

namespace testsupport {

// A fresh cgroup, a child of this process's own cgroup in the hierarchy
// that holds the controller (cgroup v1, or the unified v2 one), removed
// when destroyed together with anything still running in it (which can
// only be processes the test started there).
class Cgroup {
 public:
  // controller is "pids" or "memory". Fails, with a reason fit for a
  // skipped test, when the machine allows no such cgroup here: the
  // controller is not mounted, not enabled for children of this cgroup, or
  // this process may not make one.
  static lib::Result<std::unique_ptr<Cgroup>> create(
      std::string_view controller);
  ~Cgroup();
  Cgroup(const Cgroup&) = delete;
  Cgroup& operator=(const Cgroup&) = delete;

  const std::string& dir() const { return dir_; }
  bool v2() const { return v2_; }

  // pids.max.
  lib::Status limitTasks(long n);
  // The memory limit, swap included: memory.limit_in_bytes and
  // memory.memsw.limit_in_bytes (v1), memory.max and memory.swap.max 0 (v2).
  lib::Status limitMemory(long bytes);

  // Figures of the controller, -1 when the kernel does not give them.
  long tasks() const;         // pids.current
  long tasksPeak() const;     // pids.peak
  long tasksRefused() const;  // forks refused
  long memoryPeak() const;    // bytes
  long memoryUsed() const;    // bytes, now
  long oomKills() const;

  // The processes in it now.
  std::vector<int> processes() const;
  // Runs a program inside it: in-cgroup DIR --, then the program and its
  // arguments (FaultRun::Start::wrapper).
  std::vector<std::string> wrapper() const;

 private:
  Cgroup(std::string dir, bool v2) : dir_(std::move(dir)), v2_(v2) {}
  // A number from the file name: its first word, or the word after key.
  long number(std::string_view name, std::string_view key = {}) const;
  lib::Status write(std::string_view name, std::string_view value) const;

  std::string dir_;
  bool v2_ = false;
};

// Why the bot cannot be run here as a user of its own with a process
// limit, or nullopt when it can: it takes root (to change user; the
// superuser is exempt from RLIMIT_NPROC), prlimit and setpriv, and programs
// that other users can reach (a build inside a private directory hides
// them).
std::optional<std::string> cannotRunAsAnotherUser();

// A user ID that no account has and that no task runs under, for one test:
// the process limit counts every task of the user.
int freshUserId();

// The wrapper (FaultRun::Start::wrapper) that runs the bot as user, with
// RLIMIT_NPROC tasks, no supplementary groups.
std::vector<std::string> asUserWithTaskLimit(int user, int tasks);

// Opens the files of run's fake client and meeting service to other users,
// so that a bot run as another user can use them.
void shareWithOtherUsers(const FaultRun& run);

// The bot's log holds nothing but its start and notes that it waits out a
// shortage (entries that end in "retrying").
void expectOnlyShortageNotes(const std::vector<std::string>& log);

// Starts the local meeting service for run, answering as the real one does
// after delay; false (with a test failure) when it cannot start.
bool startMeetings(FaultRun& run, std::chrono::milliseconds delay = {});

// A limit of the machine that a burst meets.
enum class Limit {
  Tasks,        // RLIMIT_NPROC, the bot run as a user of its own
  CgroupTasks,  // pids.max of a cgroup of its own
  Descriptors,  // RLIMIT_NOFILE
  CgroupMemory  // the memory limit of a cgroup of its own, in bytes
};

// A burst of greetings and meetings at once (mixedBurst) under one limit.
struct LimitCase {
  const char* name;
  Limit limit;
  long value;
  std::size_t greetings;
  std::size_t meetings;
  // How long each chat request and each meeting request take, keeping
  // handlers busy.
  std::chrono::milliseconds sendDelay;
  std::chrono::milliseconds meetDelay;
  // Tasks that each run of the client holds (itself and its threads).
  int clientTasks = 1;
  // When not 0, every "send" answers this many bytes (a success answer
  // padded with spaces).
  std::size_t answerBytes = 0;
};
// Names the case in gtest's messages.
void PrintTo(const LimitCase& c, std::ostream* os);

// Runs the burst against the bot under the limit and checks that every
// event gets its one reply: each greeting its welcome, each "!jitsi" its
// meeting (never the apology, the meeting service being up), none lost or
// doubled; that the bot is not killed and stays within the limit, and logs
// nothing but that it waits out the shortage. A bot that stalls shows as
// replies that stop coming: the wait ends 20 s after the last one. Skips
// the test when the machine does not allow the limit.
void checkBurstUnderLimit(const LimitCase& c);

// A burst of greetings during which one limit of the machine is lowered.
struct LoweredCase {
  const char* name;
  Limit limit;
  // The limit the bot starts under, with room for a few hundred requests at
  // once, and the one it is lowered to once the burst is under way.
  long initial;
  long lowered;
  std::size_t greetings;
  // How long each chat request takes, keeping handlers busy.
  std::chrono::milliseconds sendDelay;
  // Meetings among the greetings, each lookup this long at the service.
  std::size_t meetings = 0;
  std::chrono::milliseconds meetDelay{0};
  // When above zero: the lowered limit is held this long, then lifted back
  // to initial, and then every reply must come, none lost to the wait.
  std::chrono::seconds hold{0};
};
void PrintTo(const LoweredCase& c, std::ostream* os);

// Runs the burst, lowers the limit once the first replies have come, and
// checks that the bot sees the lower limit and keeps making progress under
// it: at least half of the replies still due arrive within 150 s, the limit
// still lowered (requests in flight when it came down may be lost at their
// time limit, so not every one is demanded); no conversation gets more than
// its one reply; the bot is not killed, leaves no client run behind and
// logs nothing but that it waits out the shortage. With a hold, the limit
// is lifted after it and every reply must come. Skips the test when the
// machine does not allow the limit.
void checkLimitLoweredWhileRunning(const LoweredCase& c);

// Built with a sanitizer, whose memory the figures would measure.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace testsupport
