#include "lib/lines.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Hands each piece to a push-mode reader as one read's worth, takes every
// line it then has, marks the end, and takes the rest.
Outcome pushPieces(const std::vector<std::string>& pieces,
                   std::size_t maxLine) {
  Outcome out;
  lib::LineReader reader(maxLine);
  for (const std::string& piece : pieces) {
    const std::span<char> space = reader.space();
    EXPECT_GE(space.size(), piece.size());
    std::memcpy(space.data(), piece.data(), piece.size());
    reader.commit(piece.size());
    while (std::optional<std::string_view> line = reader.take()) {
      out.lines.emplace_back(*line);
    }
    EXPECT_FALSE(reader.atEnd());
  }
  reader.end();
  while (std::optional<std::string_view> line = reader.take()) {
    out.lines.emplace_back(*line);
  }
  EXPECT_TRUE(reader.atEnd());
  out.dropped = reader.droppedLines();
  return out;
}

// Read from a descriptor or handed in by the caller, the same bytes make
// the same lines.
TEST(LineReader, FramesLines) {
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
    Outcome pushed = pushPieces(c.pieces, c.maxLine);
    EXPECT_EQ(pushed.lines, c.want) << "in push mode";
    EXPECT_EQ(pushed.dropped, c.dropped) << "in push mode";
  }
}

// In push mode take() hands out every whole line among what was read, and
// says nullopt as soon as none is left whole: a line that is not whole yet,
// or an over-long one being dropped, holds back nothing read before it.
TEST(LineReader, PushModeTakesEveryWholeLineWithoutMoreInput) {
  struct Chunk {
    std::string bytes;
    std::vector<std::string> lines;  // what take() gives after it
  };
  const struct {
    const char* name;
    std::size_t maxLine;
    std::vector<Chunk> chunks;
    std::vector<std::string> atEnd;  // what take() gives after end()
    std::uint64_t dropped;
  } cases[] = {
      {"whole lines, then part of one",
       8,
       {{"a\nb", {"a"}}, {"c\n", {"bc"}}},
       {},
       0},
      {"whole lines ahead of an over-long line that has no line feed yet",
       8,
       {{"one\ntwo\nthree\n0123456789", {"one", "two", "three"}},
        {"abc\nok\n", {"ok"}}},
       {},
       1},
      {"whole lines ahead of an over-long line that goes on and on",
       8,
       {{"a\nb\n0123456789", {"a", "b"}},
        {"xxxxxxxxxxxxxxxxxxxx", {}},
        {"x\nc\nd", {"c"}}},
       {"d"},
       1},
      {"an over-long line with its line feed among whole ones",
       8,
       {{"a\n0123456789\nb\n", {"a", "b"}}},
       {},
       1},
      {"a last line without a line feed comes at the end",
       8,
       {{"a\nlast", {"a"}}},
       {"last"},
       0},
      {"an over-long line cut short by the end",
       8,
       {{"ok\n0123456789", {"ok"}}, {"abc", {}}},
       {},
       1},
      {"a carriage return and its line feed in different chunks",
       8,
       {{"a\r", {}}, {"\nb\r\n", {"a", "b"}}},
       {},
       0},
      {"nothing at all", 8, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::LineReader reader(c.maxLine);
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      SCOPED_TRACE("chunk " + std::to_string(i));
      const Chunk& chunk = c.chunks[i];
      const std::span<char> space = reader.space();
      ASSERT_GE(space.size(), chunk.bytes.size());
      std::memcpy(space.data(), chunk.bytes.data(), chunk.bytes.size());
      reader.commit(chunk.bytes.size());
      std::vector<std::string> got;
      while (std::optional<std::string_view> line = reader.take()) {
        got.emplace_back(*line);
      }
      EXPECT_EQ(got, chunk.lines);
      EXPECT_FALSE(reader.atEnd());
    }
    reader.end();
    std::vector<std::string> last;
    while (std::optional<std::string_view> line = reader.take()) {
      last.emplace_back(*line);
    }
    EXPECT_EQ(last, c.atEnd);
    EXPECT_TRUE(reader.atEnd());
    EXPECT_FALSE(reader.take().has_value());
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(reader.droppedLines(), c.dropped);
  }
}

// The end is reached only once every line read before it was taken.
TEST(LineReader, PushModeIsAtItsEndOnceEverythingIsTaken) {
  lib::LineReader reader(100);
  const std::string bytes = "a\nb\n";
  std::memcpy(reader.space().data(), bytes.data(), bytes.size());
  reader.commit(bytes.size());
  EXPECT_TRUE(reader.ready());
  reader.end();
  EXPECT_FALSE(reader.atEnd());
  EXPECT_EQ(reader.take().value_or("(none)"), "a");
  EXPECT_FALSE(reader.atEnd());
  EXPECT_EQ(reader.take().value_or("(none)"), "b");
  EXPECT_FALSE(reader.take().has_value());
  EXPECT_TRUE(reader.atEnd());
  EXPECT_TRUE(reader.ready());
}

// Handed in at every size up to what space() offers, a megabyte of lines
// comes out whole: space() always has room for a whole read, and a line
// split between reads is kept across the move to the front.
TEST(LineReader, PushModeKeepsLinesSplitAcrossReadsOfEverySize) {
  constexpr std::size_t kMaxLine = 100;
  std::vector<std::string> want;
  std::string all;
  std::uint32_t x = 12345;
  while (all.size() < (std::size_t{1} << 20)) {
    x = x * 1103515245u + 12345u;
    std::string line((x >> 8) % kMaxLine, static_cast<char>('a' + x % 26));
    all += line + "\n";
    want.push_back(std::move(line));
  }
  lib::LineReader reader(kMaxLine);
  std::vector<std::string> got;
  const std::size_t sizes[] = {1, 7, 65536, 333, 0, 4095};  // 0: all it offers
  std::size_t at = 0;
  for (std::size_t round = 0; at < all.size(); ++round) {
    const std::span<char> space = reader.space();
    ASSERT_GE(space.size(), std::size_t{65536});
    std::size_t n = sizes[round % std::size(sizes)];
    n = std::min(n == 0 ? space.size() : n, all.size() - at);
    std::memcpy(space.data(), all.data() + at, n);
    reader.commit(n);
    at += n;
    while (std::optional<std::string_view> line = reader.take()) {
      got.emplace_back(*line);
    }
  }
  reader.end();
  EXPECT_FALSE(reader.take().has_value());
  EXPECT_TRUE(reader.atEnd());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(reader.droppedLines(), 0u);
}

TEST(LineReader, EventStreamLimitIs65536BytesWithTheLineFeed) {
  const std::string fits(65535, 'a');
  const std::string tooLong(65536, 'b');
  // Written in 4 KiB pieces, as a pipe delivers them.
  std::string all =
      fits + "\n" + tooLong + "\n" + "next\n" + tooLong + "\r\n" + "tail";
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < all.size(); i += 4096) {
    pieces.push_back(all.substr(i, 4096));
  }
  Outcome got = readPieces(pieces, kEventLineLimit);
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.lines[0], fits);
  EXPECT_EQ(got.lines[1], "next");
  EXPECT_EQ(got.lines[2], "tail");
  EXPECT_EQ(got.dropped, 2u);
  const Outcome pushed = pushPieces(pieces, kEventLineLimit);
  EXPECT_EQ(pushed.lines, got.lines) << "in push mode";
  EXPECT_EQ(pushed.dropped, 2u) << "in push mode";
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
