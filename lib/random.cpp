#include "lib/random.h"

#include <errno.h>
#include <sys/random.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "lib/fd.h"
#include "lib/log.h"
#include "lib/result.h"

namespace lib {

Status tryRandomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // No flags: blocks only until the kernel's generator is first seeded,
    // which is the guarantee we want; GRND_RANDOM and GRND_INSECURE are not.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error{"getrandom: " + errnoText(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void randomBytes(std::span<std::uint8_t> out) {
  const Status s = tryRandomBytes(out);
  if (!s) {
    // Without random names no meeting can be made safely; this is the one
    // failure after start-up that ends the process. Other threads are still
    // running, so skip static destructors; the log entry is already written
    // with write(2) and nothing is buffered.
    log(s.error().text);
    std::_Exit(2);
  }
}

}  // namespace lib
