/*
 * Classifies error numbers as passing shortages, estimates whether descriptors have run out, and
 * paces retries. pause() takes its length from advance(), so both move the same doubling sequence
 * forward.
 */
#include "lib/shortage.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <dirent.h>

namespace lib {

bool isLocalShortage(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == EAGAIN ||
         errnum == ENOMEM || errnum == ENOBUFS;
}

int descriptorShortage(std::size_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return 0;
  }
  std::size_t open = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of this call's own
    while (const dirent* e = ::readdir(d)) {
      open += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(d);
  } else {
    // Opening the directory needs a descriptor too, so its refusal for want of one already answers
    // the question.
    return errno == EMFILE || errno == ENFILE ? errno : 0;
  }
  // The directory's own descriptor is among those counted, and is closed.
  return open + want > rl.rlim_cur + 1 ? EMFILE : 0;
}

bool ShortageWait::pause() {
  const auto now = Clock::now();
  if (now >= deadline_) {
    return false;
  }
  std::this_thread::sleep_for(
      std::min<Clock::duration>(advance(), deadline_ - now));
  return true;
}

std::chrono::milliseconds ShortageWait::advance() {
  const std::chrono::milliseconds now = next_;
  // The cap applies after doubling: 64 ms is followed by 100, not 128.
  next_ = std::min(next_ * 2, kLongest);
  return now;
}

}  // namespace lib
