// in-pid-proc: runs a program with /proc mounted for processes only, as
// systemd's ProcSubset=pid shows it to a unit, for tests.
//
// Usage: in-pid-proc PROGRAM ARGS...
//
// In a mount namespace of its own, mounts a new /proc with subset=pid (so
// /proc/loadavg, /proc/meminfo and the like are gone, and /proc/self and the
// processes' directories stay), then replaces itself with PROGRAM, looked
// up on PATH, with ARGS. A failure is written to standard error and ends it
// with status 125 (127 when PROGRAM cannot be run), before PROGRAM starts.
// Needs CAP_SYS_ADMIN.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& what, int status) {
  const std::string why =
      std::strerror(errno);  // NOLINT(concurrency-mt-unsafe): one thread
  const std::string text = "in-pid-proc: " + what + ": " + why + "\n";
  // Should standard error refuse it, the exit status still tells.
  (void)!::write(2, text.data(), text.size());
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    errno = EINVAL;
    fail("usage: in-pid-proc PROGRAM ARGS...", 125);
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    fail("unshare", 125);
  }
  // Our mounts stay ours.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail("mount --make-rprivate /", 125);
  }
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "subset=pid") != 0) {
    fail("mount proc subset=pid", 125);
  }
  ::execvp(argv[1], argv + 1);
  fail(std::string("cannot run ") + argv[1], 127);
}
