#include "lib/fd.h"

#include <unistd.h>

#include <string.h>

namespace lib {

void Fd::reset(int fd) {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried.
    ::close(fd_);
  }
  fd_ = fd;
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer to the text, which may or may not be
  // buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text;
}

}  // namespace lib
