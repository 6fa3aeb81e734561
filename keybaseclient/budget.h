#pragma once

// How many handler threads the machine has room for at once.
//
// Each handler thread may need, besides itself, a client process or a name
// lookup thread (one task), a pipe or a connection with its lookup's socket
// pair (three descriptors) and some memory (its stack, the client run's).
// Where a limit is in force (RLIMIT_NPROC for this user, a cgroup's
// pids.max or memory limit, RLIMIT_NOFILE), the budget leaves every thread
// room for all of that, so that threads can never take the places that
// their own client runs need. With no limit in force it is unlimited.

#include <cstddef>
#include <optional>
#include <string>

namespace keybaseclient {

// What one handler may hold at once, and what the bot keeps for itself.
inline constexpr std::size_t kTasksPerHandler = 2;
inline constexpr std::size_t kDescriptorsPerHandler = 3;
inline constexpr std::size_t kBytesPerHandler = std::size_t{1} << 20;
inline constexpr std::size_t kReservedTasks = 4;
inline constexpr std::size_t kReservedDescriptors = 8;
inline constexpr std::size_t kReservedBytes = std::size_t{16} << 20;

// The room left under each limit, nullopt where none is in force.
struct Room {
  std::optional<std::size_t> tasks{};
  std::optional<std::size_t> descriptors{};
  std::optional<std::size_t> bytes{};
};

// Reads the limits and what is in use now from the system.
Room measureRoom();

// The handler threads that room allows, at least 1; unlimited (SIZE_MAX)
// when nothing is limited.
std::size_t handlerBudget(const Room& room);

}  // namespace keybaseclient
