/*
 * Exercises lib::sendDatagram against real local sockets: a message must arrive unchanged as one
 * datagram, a bad address must give an exact error text, and a full receiver must give an error
 * instead of a wait. The receiving end is a DatagramSocket, bound to a file path or to an abstract
 * name.
 */
#include "lib/datagram.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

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
    // The explicit length 3 keeps the zero byte inside the second message; built from the bare
    // literal it would end after "a".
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
  // On Linux sun_path holds 108 bytes: "/" with 107 letters leaves no room for the ending zero
  // byte, and "@" with 108 letters makes 109.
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

// A receiver whose queue is full (a service manager that reads nothing)
// costs the sender a failed call, never a wait.
TEST(SendDatagram, GivesUpAtOnceWhenTheReceiverIsFull) {
  for (auto kind :
       {DatagramSocket::Kind::path, DatagramSocket::Kind::abstract}) {
    // Held by pointer so that the socket can be closed before the sender is joined.
    auto sock = std::make_unique<DatagramSocket>(kind);
    SCOPED_TRACE(sock->address());
    ASSERT_GT(sock->fill(), 0);
    std::promise<lib::Status> sent;
    std::future<lib::Status> outcome = sent.get_future();
    // Closing the socket wakes a sender that waits, so the thread ends
    // even when the send blocks.
    std::thread sender([&sent, address = sock->address()] {
      sent.set_value(lib::sendDatagram(address, "STATUS=x\n"));
    });
    // Noted before the socket closes, since a send woken by the close may end with another error
    // than EAGAIN.
    const bool done =
        outcome.wait_for(testsupport::kDeadline) == std::future_status::ready;
    // Not an ASSERT: returning here would destroy a joinable thread, which terminates the whole
    // test program.
    EXPECT_TRUE(done) << "the send waits for the receiver";
    sock.reset();
    sender.join();
    const lib::Status s = outcome.get();
    if (done) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().errnum, EAGAIN);
    }
  }
}

}  // namespace
