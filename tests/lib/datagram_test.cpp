#include "lib/datagram.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/datagram_socket.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::DatagramSocket;

TEST(SendDatagram, ArrivesWholeAtAPathOrAnAbstractName) {
  for (auto kind :
       {DatagramSocket::Kind::path, DatagramSocket::Kind::abstract}) {
    const DatagramSocket sock(kind);
    SCOPED_TRACE(sock.address());
    const std::string big(3000, 'x');
    for (const std::string& message :
         {std::string("READY=1\nSTATUS=a b\n"), std::string("a\0b", 3), big}) {
      ASSERT_TRUE(lib::sendDatagram(sock.address(), message));
      EXPECT_EQ(sock.receive(), message);
    }
  }
}

TEST(SendDatagram, FailsSayingWhy) {
  const testsupport::TempDir dir;
  const std::string nobody = dir.file("nobody");
  const std::string file = dir.file("plain");
  dir.write("plain", "");
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"", "cannot send to socket \"\": the address is empty"},
      {"/" + std::string(107, 'a'), "cannot send to socket \"/" +
                                        std::string(107, 'a') +
                                        "\": the address is too long"},
      {"@" + std::string(108, 'a'), "cannot send to socket \"@" +
                                        std::string(108, 'a') +
                                        "\": the address is too long"},
      {nobody,
       "cannot send to socket \"" + nobody + "\": No such file or directory"},
      {file, "cannot send to socket \"" + file + "\": Connection refused"},
      {"@meetingbot-test-nobody-listens",
       "cannot send to socket \"@meetingbot-test-nobody-listens\": Connection "
       "refused"},
  };
  for (const auto& c : cases) {
    const lib::Status s = lib::sendDatagram(c.address, "READY=1\n");
    ASSERT_FALSE(s) << c.address;
    EXPECT_EQ(s.error().text, c.error);
  }
}

}  // namespace
