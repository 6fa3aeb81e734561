#include "lib/result.h"

#include <string.h>

namespace lib {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer to the text, which may or may not be
  // buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text;
}

}  // namespace lib
