#include "lib/datagram.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "lib/fd.h"
#include "lib/result.h"

namespace lib {

Status sendDatagram(std::string_view address, std::string_view message) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // A path needs its terminating zero byte inside sun_path; an abstract
  // name is exactly the bytes given, with no terminator.
  const bool abstract = !address.empty() && address.front() == '@';
  if (address.empty() ||
      address.size() + (abstract ? 0 : 1) > sizeof to.sun_path) {
    return Error{"cannot send to socket \"" + std::string(address) +
                 "\": the address is " +
                 (address.empty() ? "empty" : "too long")};
  }
  std::memcpy(to.sun_path, address.data(), address.size());
  if (abstract) {
    to.sun_path[0] = '\0';
  }
  const auto length = static_cast<socklen_t>(
      offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

  const Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return Error{"cannot make a datagram socket: " + errnoText(errno)};
  }
  // A receiver that does not read (a stuck service manager) fills its
  // queue; a blocking send would then stop the calling thread for good, so
  // the datagram is given up instead.
  ssize_t sent = -1;
  do {
    sent = ::sendto(fd.get(), message.data(), message.size(),
                    MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&to), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const int err = errno == EWOULDBLOCK ? EAGAIN : errno;
    return Error{"cannot send to socket \"" + std::string(address) +
                     "\": " + errnoText(err),
                 err};
  }
  if (static_cast<std::size_t>(sent) != message.size()) {
    return Error{"cannot send to socket \"" + std::string(address) +
                 "\": only " + std::to_string(sent) + " of " +
                 std::to_string(message.size()) + " bytes sent"};
  }
  return {};
}

}  // namespace lib
