#pragma once

// Starting a child the way every child of this program starts, whoever
// starts it: the process layer (lib/process.cpp) and the launcher of the
// tests and benchmarks. Included by their sources only.

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

#include "lib/result.h"

namespace lib::spawnsetup {

// Where one of a child's standard descriptors comes from.
struct StdSource {
  enum class Kind { Null, Descriptor, File };
  Kind kind = Kind::Null;
  int fd = -1;         // Kind::Descriptor: a descriptor of ours
  std::string path{};  // Kind::File, opened with flags and mode 0644
  int flags = 0;
};

// Starts argv with the standard descriptors std (in, out, err; /dev/null
// opened read-only for input and write-only otherwise) and, whatever else
// this process holds or has set, no other descriptor of ours (everything
// above 2 closed: libraries such as libcurl open sockets without
// close-on-exec), the default SIGPIPE and SIGTERM (this process ignores the
// first; a child of a process that ignores the second can still be
// stopped) and no signal blocked. program: the file to run as given; empty:
// argv[0], looked up on PATH when it holds no "/". env: the environment, or
// nullptr for ours. Returns the process ID; a failure holds the error
// number, and as its text the step that failed ("spawn set-up"), empty when
// the start itself failed.
Result<pid_t> start(char* const* argv, const std::string& program,
                    char* const* env, const std::array<StdSource, 3>& std);

// Pointers to the strings of words, ending in a null pointer, as exec wants
// them. The words must outlive the result.
std::vector<char*> execVector(const std::vector<std::string>& words);

// A failed start of program: "cannot start PROGRAM: " then the step that
// failed and ": " when there is one, then the system's reason; err is kept
// as the error's number.
Error startError(const std::string& program, const std::string& step, int err);

}  // namespace lib::spawnsetup
