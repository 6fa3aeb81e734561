// in-cgroup: runs a program inside one or more cgroups, for tests.
//
// Usage: in-cgroup DIR... -- PROGRAM ARGS...
//
// Writes its own process ID into DIR/cgroup.procs for each DIR (a cgroup
// directory, of cgroup v1 or v2), then replaces itself with PROGRAM, looked
// up on PATH, with ARGS. Everything PROGRAM starts stays in those cgroups.
// A failure is written to standard error and ends it with status 125
// (127 when PROGRAM cannot be run), before PROGRAM starts.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace {

// Writes all of text to fd; false when the kernel refuses some of it.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

[[noreturn]] void fail(std::string_view what, int status) {
  std::string text = "in-cgroup: ";
  text += what;
  text += '\n';
  // Should standard error refuse it, the exit status still tells.
  (void)writeAll(2, text);
  ::_exit(status);
}

std::string errnoText() {
  return std::strerror(errno);  // NOLINT(concurrency-mt-unsafe): one thread
}

void join(const std::string& dir) {
  const std::string procs = dir + "/cgroup.procs";
  const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    fail("open " + procs + ": " + errnoText(), 125);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (!writeAll(fd, pid)) {
    fail("write " + procs + ": " + errnoText(), 125);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int dashes = 1;
  while (dashes < argc && std::string_view(argv[dashes]) != "--") {
    ++dashes;
  }
  if (dashes == 1 || dashes + 1 >= argc) {
    fail("usage: in-cgroup DIR... -- PROGRAM ARGS...", 125);
  }
  for (int i = 1; i < dashes; ++i) {
    join(argv[i]);
  }
  ::execvp(argv[dashes + 1], argv + dashes + 1);
  fail(std::string("cannot run ") + argv[dashes + 1] + ": " + errnoText(), 127);
}
