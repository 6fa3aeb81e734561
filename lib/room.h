#pragma once

// What the machine leaves this process under the limits that are known
// ahead: RLIMIT_NOFILE, and a cgroup's memory limit less what others hold
// under it. Read from /proc/self and /sys, at a cost that grows with what
// this process holds, never with what the machine runs, so it can be asked
// often and sees limits changed while the process runs. Tasks are not
// counted here: a start that finds none free waits for one
// (lib/shortage.h).

#include <cstddef>
#include <optional>

#include "lib/footprint.h"

namespace lib {

// How much of each kind this process may hold in all, its children
// included; nullopt where no limit is in force.
struct Room {
  // Descriptors of this process: the soft RLIMIT_NOFILE.
  std::optional<std::size_t> descriptors{};
  // Memory: the least cgroup memory limit above us, less what others hold
  // under it.
  std::optional<std::size_t> bytes{};
};

// Reads the limits, and what is held under a memory limit, now.
// Thread-safe.
Room measureRoom();

// What this process and its children hold now: our threads and those of our
// children, our open descriptors, our resident memory and our children's
// private memory.
Footprint measureHolding();

}  // namespace lib
