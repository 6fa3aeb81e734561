/*
 * Provides the receiving end of a Unix datagram socket, so that tests can read what a sender
 * wrote. The constructor binds it, and the other methods work on that one descriptor and its
 * queue. Errors are recorded as test failures rather than thrown, so a test goes on after them.
 * Filling shrinks the receive buffer, and draining does not restore it.
 */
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

#include "lib/result.h"

namespace testsupport {

// Binds either to a file in the object's own directory or to a Linux abstract name, which leaves
// no file behind. The process id and a serial number keep abstract names apart between test
// processes and within one.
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
    // An abstract name starts with a null byte, for which "@" is the written form. The length
    // leaves out a terminator, since each byte counted belongs to the name.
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
  // Fixed once, so that interrupted polls do not lengthen the wait.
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
    // An empty datagram is a result too, distinct from nullopt. A failed recv goes back to
    // polling.
    if (n >= 0) {
      return std::string(buf, static_cast<std::size_t>(n));
    }
  }
}

int DatagramSocket::fill() const {
  const int small = 1;  // the kernel raises it to its minimum
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) !=
      0) {
    ADD_FAILURE() << "setsockopt SO_RCVBUF: " << lib::errnoText(errno);
    return 0;
  }
  // Asking the kernel gives the address and its exact length for both kinds.
  sockaddr_un a{};
  socklen_t length = sizeof a;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ADD_FAILURE() << "getsockname: " << lib::errnoText(errno);
    return 0;
  }
  // Each sender's own buffer holds what it sent until it is read, so a
  // sender may run out before the queue does: the queue is full when a
  // fresh sender cannot send even one.
  constexpr int kMost = 100000;
  int queued = 0;
  // Each round's sender is closed at its end, but its datagrams stay queued. If one sender places
  // 10 and the next none, the result is 10.
  while (queued < kMost) {
    const lib::Fd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sender.valid()) {
      ADD_FAILURE() << "socket: " << lib::errnoText(errno);
      return queued;
    }
    int sent = 0;
    for (; queued < kMost; ++sent, ++queued) {
      const char byte = 'x';
      if (::sendto(sender.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&a), length) != 1) {
        // These two mean no room now, which ends this sender's turn; other errors end the filling.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ADD_FAILURE() << "sendto: " << lib::errnoText(errno);
          return queued;
        }
        break;
      }
    }
    if (sent == 0) {
      return queued;
    }
  }
  ADD_FAILURE() << "the socket took " << kMost << " datagrams and is not full";
  return queued;
}

std::vector<std::string> DatagramSocket::drain() const {
  std::vector<std::string> out;
  for (;;) {
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    // Does not wait: an empty queue makes recv fail, which ends the loop.
    if (n < 0) {
      return out;
    }
    out.emplace_back(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace testsupport
