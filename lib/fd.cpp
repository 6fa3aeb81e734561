#include "lib/fd.h"

#include <unistd.h>

namespace lib {

void Fd::reset(int fd) {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried.
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace lib
