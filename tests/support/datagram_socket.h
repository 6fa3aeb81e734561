#pragma once

// A local datagram socket that a test reads, standing in for a service
// manager's notify socket.
//
//   testsupport::DatagramSocket sock;
//   bot env: {"NOTIFY_SOCKET", sock.address()}
//   EXPECT_EQ(sock.receive(), "READY=1\n...");

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/fd.h"
#include "tests/support/fake_keybase.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class DatagramSocket {
 public:
  enum class Kind { path, abstract };
  // Binds a fresh AF_UNIX datagram socket: a file in a temporary directory,
  // or a unique abstract name. Records a test failure if it cannot.
  explicit DatagramSocket(Kind kind = Kind::path);

  // The address as NOTIFY_SOCKET gives it: the path, or "@" and the name.
  const std::string& address() const { return address_; }

  // The next datagram, whole; nullopt when none arrives in time.
  std::optional<std::string> receive(
      std::chrono::milliseconds timeout = kDeadline) const;

  // Makes the socket's receive buffer as small as the system allows and
  // sends it datagrams of its own until its queue takes no more, as a
  // service manager's socket that nobody reads ends up. Returns how many it
  // took. Records a test failure if it cannot.
  int fill() const;

  // Receives and returns whatever is queued, without waiting.
  std::vector<std::string> drain() const;

 private:
  TempDir dir_;
  std::string address_;
  lib::Fd fd_;
};

}  // namespace testsupport
