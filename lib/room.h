#pragma once

// What the machine leaves this process: under each limit in force (the
// user's process limit RLIMIT_NPROC, a cgroup's pids.max or memory limit,
// RLIMIT_NOFILE), how much this process and its children may hold in all,
// given what everything else already holds. Read from /proc and /sys, so it
// sees limits changed while the process runs.

#include <cstddef>
#include <optional>

namespace lib {

// How much of each kind this process may hold in all, its children
// included; nullopt where no limit is in force.
struct Room {
  // Tasks (processes and threads): the least of RLIMIT_NPROC (spared for
  // the superuser) and every pids.max above us, each less the tasks others
  // hold under it.
  std::optional<std::size_t> tasks{};
  // Descriptors of this process: the soft RLIMIT_NOFILE.
  std::optional<std::size_t> descriptors{};
  // Memory: the least cgroup memory limit above us, less what others hold
  // under it.
  std::optional<std::size_t> bytes{};
};

// What this process and its children hold now.
struct Holding {
  std::size_t tasks = 0;        // our threads, and those of our children
  std::size_t descriptors = 0;  // our open descriptors
  std::size_t bytes = 0;        // our resident memory, and our children's
                                // private memory
};

// Reads the limits and what everybody holds now. Costs a walk of /proc when
// a task or memory limit is in force (a few milliseconds on a busy
// machine), a few file reads otherwise. Thread-safe.
Room measureRoom();

// What this process and its children hold now (the same walk of /proc).
Holding measureHolding();

// How many tasks are ready to run right now, the caller not counted, for
// each processor this process may run on: below 1, a processor is spare; at
// 4, a task that runs gets about a quarter of one. Cheap (one small read of
// /proc); 0 when it cannot tell. Thread-safe.
double processorDemand();

// How many processors this process may run on (its affinity). Thread-safe.
std::size_t usableProcessors();

}  // namespace lib
