/*
 * Sleeps in poll on an inotify descriptor between checks of a caller's condition, so that a change
 * in the directory cuts the sleep short. The constructor sets up the watch or records why it could
 * not, and waitUntil works in both cases. Without a watch, only the recheck interval ends a pause
 * before the timeout.
 */
#include "tests/support/dir_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "lib/result.h"

namespace testsupport {

DirWatch::DirWatch(const std::string& dir)
    : in_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (!in_.valid()) {
    error_ = "inotify_init1: " + lib::errnoText(errno);
    return;
  }
  if (::inotify_add_watch(
          in_.get(), dir.c_str(),
          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    error_ = "inotify on " + dir + ": " + lib::errnoText(errno);
    return;
  }
  armed_ = true;
}

bool DirWatch::waitUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout,
                         std::chrono::milliseconds recheck) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) {
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    // One past the deadline, so that a wait that runs out ends the loop.
    const auto wait = std::min<std::chrono::milliseconds::rep>(
        {left.count() + 1, recheck.count(), std::numeric_limits<int>::max()});
    // Without a watch, in_ is -1, which poll(2) passes over: a plain pause.
    pollfd p{in_.get(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(wait));
    // Emptying the queue before done() runs again loses nothing: a change that comes later makes
    // in_ readable and ends the next poll at once. IN_NONBLOCK makes a read of the empty queue
    // fail, which ends this loop.
    char events[4096];
    while (in_.valid() && ::read(in_.get(), events, sizeof events) > 0) {
    }
  }
}

}  // namespace testsupport
