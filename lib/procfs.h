#pragma once

// What /proc (and /sys) tell of processes: whole small files, the fields of
// a /proc/PID/status text, the numbered entries of a directory (processes,
// threads, descriptors) and the descriptors this process holds. Each costs
// what the file or directory holds, never what the machine runs.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace lib {

// The whole of a small file (one of /proc or /sys), or "" when it cannot be
// read.
std::string readSmallFile(const std::string& path);

// The status text of process pid (/proc/PID/status), or "" when it is gone.
std::string processStatus(pid_t pid);

// The first number on the line "Key:" of a status text, after its blanks,
// in the file's own unit (kB for memory): 6 for "Threads:\t6", 1000 for
// "Uid:\t1000\t1000\t1000\t1000". nullopt when no line has that key or no
// number follows it.
std::optional<std::uint64_t> statusField(std::string_view status,
                                         std::string_view key);

// The state letter of a status text ('S' for "State:\tS (sleeping)"), or
// nullopt when it has none.
std::optional<char> statusState(std::string_view status);

// Calls each with the name of every entry of the directory at path whose
// name is a number (a process, a thread, a descriptor). false, with errno
// saying why, when the directory cannot be opened.
bool forEachNumbered(const std::string& path,
                     const std::function<void(std::string_view)>& each);

// How many descriptors this process holds open now, or why /proc/self/fd
// cannot be read (its errnum EMFILE or ENFILE when it ran out of them).
Result<std::size_t> openDescriptors();

}  // namespace lib
