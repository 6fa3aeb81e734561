/*
 * Checks how LineReader cuts a byte stream into lines, drops those over its limit and reports the
 * end or an error. For the framing tests, readPieces sends chosen pieces from a second thread
 * through a PacketPipe and calls next() until it yields no line, then returns the lines with the
 * count of dropped ones. Each call to next() has three outcomes: an error, a line, or an empty
 * optional at the end of the stream. The memory and error tests use a real pipe, a directory and
 * /dev/null instead.
 */
#include "lib/lines.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fd.h"

namespace {

// A limit the size of the event stream's.
constexpr std::size_t kEventLineLimit = 65536;

// A connected pair in which every write arrives as one read of its own, so a
// test decides exactly which bytes each read returns.
struct PacketPipe {
  // On a packet socket, a read with too small a buffer loses the rest of that packet, so a piece
  // has to fit into one read of the reader.
  lib::Fd reader;
  lib::Fd writer;
  PacketPipe() {
    int sv[2];
    // EXPECT and not ASSERT, because a fatal assertion returns from its function in a way a
    // constructor does not allow.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    reader.reset(sv[0]);
    writer.reset(sv[1]);
  }
};

struct Outcome {
  std::vector<std::string> lines;
  std::uint64_t dropped = 0;
};

// Writes each piece as one read's worth, closes, and collects every line.
Outcome readPieces(const std::vector<std::string>& pieces,
                   std::size_t maxLine) {
  PacketPipe p;
  // Writing from a second thread lets the pieces exceed what the socket can hold while this thread
  // reads.
  std::thread writer([&] {
    for (const std::string& piece : pieces) {
      EXPECT_EQ(::write(p.writer.get(), piece.data(), piece.size()),
                static_cast<ssize_t>(piece.size()));
    }
    // Closing this end is what ends the stream; without it the last next() would wait forever.
    p.writer.reset();
  });
  Outcome out;
  lib::LineReader reader(p.reader, maxLine);
  for (;;) {
    auto line = reader.next();
    if (!line) {
      ADD_FAILURE() << line.error().text;
      break;
    }
    if (!*line) {
      break;
    }
    out.lines.emplace_back(**line);
  }
  writer.join();
  // Read after the end was reached, so a final line dropped there is counted too.
  out.dropped = reader.droppedLines();
  return out;
}

TEST(LineReader, FramesLines) {
  // With a limit of 8, "1234567" and its line feed make 8 bytes and pass, while "12345678" makes 9
  // and is dropped. A last line without a line feed is held to the same measure: 7 bytes pass and
  // 8 do not.
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t maxLine;
    std::vector<std::string> want;
    std::uint64_t dropped;
  } cases[] = {
      {"line feeds", {"a\nbb\n"}, 100, {"a", "bb"}, 0},
      {"carriage return before the line feed dropped",
       {"a\r\nb\r\n"},
       100,
       {"a", "b"},
       0},
      {"only one carriage return dropped", {"a\r\r\n"}, 100, {"a\r"}, 0},
      {"carriage return elsewhere kept", {"a\rb\n"}, 100, {"a\rb"}, 0},
      {"last line without a line feed", {"a\nlast"}, 100, {"a", "last"}, 0},
      {"last line without a line feed, carriage return dropped",
       {"a\r"},
       100,
       {"a"},
       0},
      {"empty lines kept", {"\n\na\n"}, 100, {"", "", "a"}, 0},
      {"nothing at all", {}, 100, {}, 0},
      {"line split across reads", {"ab", "c\nd", "e\n"}, 100, {"abc", "de"}, 0},
      {"carriage return and line feed in different reads",
       {"a\r", "\nb"},
       100,
       {"a", "b"},
       0},
      {"one byte per read", {"x", "y", "\r", "\n", "z"}, 100, {"xy", "z"}, 0},
      // The limit counts the line feed (and a carriage return) too.
      {"at the limit", {"1234567\n"}, 8, {"1234567"}, 0},
      {"one over the limit", {"12345678\nok\n"}, 8, {"ok"}, 1},
      {"carriage return counts", {"123456\r\nok\n"}, 8, {"123456", "ok"}, 0},
      {"carriage return counts, over", {"1234567\r\nok\n"}, 8, {"ok"}, 1},
      {"long line spread over reads is dropped whole",
       {"ab", "xxxxxxxxxxxx", "xxxxxxxxx", "xx\nok\n"},
       8,
       {"ok"},
       1},
      {"long line ending exactly at a read boundary",
       {"xxxxxxxxxx", "\n", "ok\n"},
       8,
       {"ok"},
       1},
      {"several long lines",
       {"xxxxxxxxxx\nyy\nzzzzzzzzzzzz\n", "w"},
       8,
       {"yy", "w"},
       2},
      {"last line without a line feed at the limit",
       {"ok\n1234567"},
       8,
       {"ok", "1234567"},
       0},
      {"last line without a line feed over the limit",
       {"ok\n12345678"},
       8,
       {"ok"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = readPieces(c.pieces, c.maxLine);
    EXPECT_EQ(got.lines, c.want);
    EXPECT_EQ(got.dropped, c.dropped);
  }
}

TEST(LineReader, EventStreamLimitIs65536BytesWithTheLineFeed) {
  // With its line feed this makes exactly 65536 bytes; tooLong is one byte over before any
  // carriage return is counted.
  const std::string fits(65535, 'a');
  const std::string tooLong(65536, 'b');
  // Written in 4 KiB pieces, as a pipe delivers them.
  std::string all =
      fits + "\n" + tooLong + "\n" + "next\n" + tooLong + "\r\n" + "tail";
  std::vector<std::string> pieces;
  // The 196620 bytes give 48 full pieces and one of 12, and most line ends fall inside a piece.
  // substr shortens the last one by itself.
  for (std::size_t i = 0; i < all.size(); i += 4096) {
    pieces.push_back(all.substr(i, 4096));
  }
  Outcome got = readPieces(pieces, kEventLineLimit);
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.lines[0], fits);
  EXPECT_EQ(got.lines[1], "next");
  EXPECT_EQ(got.lines[2], "tail");
  EXPECT_EQ(got.dropped, 2u);
}

long peakRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // On Linux this is in KiB and is the peak so far, which does not fall again. The test therefore
  // compares growth since a reading taken before the reader starts.
  return u.ru_maxrss;
}

// A client that writes one endless line must not make the reader grow.
TEST(LineReader, MemoryStaysBoundedOnAHugeLine) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  lib::Fd readEnd(p[0]);
  lib::Fd writeEnd(p[1]);
  constexpr std::size_t kHuge = 256u << 20;  // 256 MiB without a line feed
  const long before = peakRssKiB();
  // A pipe holds far less than 256 MiB, so writer and reader have to run side by side.
  std::thread writer([&] {
    const std::string chunk(1 << 20, 'x');
    for (std::size_t sent = 0; sent < kHuge; sent += chunk.size()) {
      if (::write(writeEnd.get(), chunk.data(), chunk.size()) < 0) {
        break;
      }
    }
    // The first line feed ends the huge line; "after" is then the first line next() can return.
    const std::string rest = "\nafter\n";
    EXPECT_EQ(::write(writeEnd.get(), rest.data(), rest.size()),
              static_cast<ssize_t>(rest.size()));
    writeEnd.reset();
  });
  lib::LineReader reader(readEnd, kEventLineLimit);
  auto line = reader.next();
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread still
  // joinable would end the process.
  writer.join();
  ASSERT_TRUE(line.has_value()) << line.error().text;
  ASSERT_TRUE(line->has_value());
  EXPECT_EQ(**line, "after");
  EXPECT_EQ(reader.droppedLines(), 1u);
  // The writer's own chunk is 1 MiB; everything else would be the reader.
  EXPECT_LT(peakRssKiB() - before, 32 * 1024);
}

TEST(LineReader, ReadErrorIsAnErrorAndEndOfFileRepeats) {
  // A directory can be opened for reading, but read on it fails with EISDIR, which gives a
  // dependable read error.
  lib::Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  lib::LineReader bad(dir, 100);
  auto got = bad.next();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "read: Is a directory");

  lib::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  lib::LineReader empty(null, 100);
  // Once the end is reached, further calls must report it again and not turn into an error.
  for (int i = 0; i < 3; ++i) {
    auto end = empty.next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

}  // namespace
