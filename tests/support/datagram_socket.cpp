#include "tests/support/datagram_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

namespace testsupport {

DatagramSocket::DatagramSocket(Kind kind)
    : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (!fd_.valid()) {
    ADD_FAILURE() << "socket: " << lib::errnoText(errno);
    return;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  socklen_t length = 0;
  if (kind == Kind::path) {
    address_ = dir_.file("notify");
    std::memcpy(a.sun_path, address_.c_str(), address_.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                    address_.size() + 1);
  } else {
    static std::atomic<int> serial{0};
    address_ = "@meetingbot-test-" + std::to_string(::getpid()) + "-" +
               std::to_string(serial++);
    std::memcpy(a.sun_path, address_.data(), address_.size());
    a.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                    address_.size());
  }
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), length) != 0) {
    ADD_FAILURE() << "bind " << address_ << ": " << lib::errnoText(errno);
  }
}

std::optional<std::string> DatagramSocket::receive(
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks at least once, even with no time left.
    const auto left =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - std::chrono::steady_clock::now()));
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      ADD_FAILURE() << "poll: " << lib::errnoText(errno);
      return std::nullopt;
    }
    if (ready == 0 && left.count() == 0) {
      return std::nullopt;
    }
    if (ready <= 0) {
      continue;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 0) {
      return std::string(buf, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace testsupport
