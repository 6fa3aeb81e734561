/*
 * Checks the text of a log entry and the way entries reach standard error. formatLogEntry is
 * tested alone with fixed times, so its results do not depend on the clock. The other tests
 * replace descriptor 2 with a packet socket, call lib::log or lib::writeStderr, and read the
 * packets back to see where one write ended and the next began. The last test does this with
 * several threads at once.
 */
#include "lib/log.h"

#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fd.h"

namespace {

// std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
std::tm at(int year, int month, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

TEST(FormatLogEntry, PrefixesLocalTimeAndEndsWithOneLineFeed) {
  // A line feed is added only when the text does not end in one: "" and "\n" both give the time, a
  // space and one line feed, while "a\n\n" keeps its two.
  const struct {
    const char* name;
    std::tm t;
    const char* text;
    const char* want;
  } cases[] = {
      {"plain", at(2024, 3, 5, 7, 8, 9), "Starting...",
       "2024/03/05 07:08:09 Starting...\n"},
      {"24-hour clock", at(2023, 12, 31, 23, 59, 58), "x",
       "2023/12/31 23:59:58 x\n"},
      {"midnight", at(2024, 1, 1, 0, 0, 0), "x", "2024/01/01 00:00:00 x\n"},
      {"four-digit year", at(999, 1, 2, 3, 4, 5), "x",
       "0999/01/02 03:04:05 x\n"},
      {"text ending in a line feed gets no second", at(2024, 3, 5, 7, 8, 9),
       "done\n", "2024/03/05 07:08:09 done\n"},
      {"empty text", at(2024, 3, 5, 7, 8, 9), "", "2024/03/05 07:08:09 \n"},
      {"several lines: time on the first only", at(2024, 3, 5, 7, 8, 9),
       "---[ error ]---\n{\n  \"a\": 1\n}",
       "2024/03/05 07:08:09 ---[ error ]---\n{\n  \"a\": 1\n}\n"},
      {"only a line feed", at(2024, 3, 5, 7, 8, 9), "\n",
       "2024/03/05 07:08:09 \n"},
      {"two final line feeds kept", at(2024, 3, 5, 7, 8, 9), "a\n\n",
       "2024/03/05 07:08:09 a\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lib::formatLogEntry(c.t, c.text), c.want);
  }
}

// Points standard error at a packet socket for the test's lifetime: every
// write(2) to fd 2 then arrives as one packet, so the packets show exactly
// how the entries were written.
class StderrPackets : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    reader_.reset(sv[0]);
    lib::Fd writer(sv[1]);
    // Asks for 4 MiB of send buffer, so that writes made before the test starts to read have room
    // to wait.
    int size = 4 << 20;
    ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Duplicated before descriptor 2 is replaced, since TearDown needs the real one to put back.
    saved_.reset(::dup(2));
    ASSERT_EQ(::dup2(writer.get(), 2), 2);
  }
  void TearDown() override { ::dup2(saved_.get(), 2); }

  // Collects packets until n have arrived.
  std::vector<std::string> packets(std::size_t n) {
    std::vector<std::string> out;
    // recv cuts a packet longer than the buffer; 1 MiB is far above the roughly 8 KB of the
    // longest entry here.
    std::string buf(1 << 20, '\0');
    while (out.size() < n) {
      const ssize_t got = ::recv(reader_.get(), buf.data(), buf.size(), 0);
      if (got <= 0) {
        ADD_FAILURE() << "recv ended after " << out.size() << " packets";
        break;
      }
      out.emplace_back(buf.data(), static_cast<std::size_t>(got));
    }
    return out;
  }

  lib::Fd reader_;
  lib::Fd saved_;
};

TEST_F(StderrPackets, EachEntryIsOneWriteWithTheCurrentLocalTime) {
  // The second may change while log runs, so the clock is read on both sides and an entry made for
  // any second in between is accepted.
  const std::time_t before = std::time(nullptr);
  lib::log("first line\nsecond line");
  const std::time_t after = std::time(nullptr);
  lib::writeStderr("Usage of meetingbot:\n  -debug\n");

  std::vector<std::string> got = packets(2);
  ASSERT_EQ(got.size(), 2u);
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    matched = matched ||
              got[0] == lib::formatLogEntry(local, "first line\nsecond line");
  }
  EXPECT_TRUE(matched) << got[0];
  // writeStderr passes its text on as it is, with no time in front.
  EXPECT_EQ(got[1], "Usage of meetingbot:\n  -debug\n");
}

TEST_F(StderrPackets, EntriesOfConcurrentThreadsNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 100;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        // Long, multi-line entries, well past what one pipe write keeps
        // whole by itself.
        std::string text = "thread " + std::to_string(t) + " entry " +
                           std::to_string(i) + "\n";
        // The letter depends on the thread and the length on the entry, so a mixed, cut or swapped
        // body shows in the comparison.
        text += std::string(static_cast<std::size_t>(8000 + i),
                            static_cast<char>('a' + t));
        lib::log(text);
      }
    });
  }
  // Reading has to come before the joins: 800 entries of over 8000 bytes exceed the 4 MiB asked
  // for, and a writer blocked on a full socket would never finish.
  std::vector<std::string> got = packets(std::size_t{kThreads} * kEntries);
  for (auto& th : threads) {
    th.join();
  }
  ASSERT_EQ(got.size(), std::size_t{kThreads} * kEntries);
  // Order is fixed only within one thread, so each has its own counter of the entry expected next.
  int next[kThreads] = {};
  for (const std::string& p : got) {
    // "YYYY/MM/DD HH:MM:SS thread T entry I\n" + body + "\n"
    ASSERT_GT(p.size(), 20u);
    // The time takes 19 characters and the space after it one.
    const std::string text = p.substr(20);
    // The digit follows the seven characters of "thread ". One digit is enough while kThreads is
    // at most 10, and the range is checked before it indexes next.
    const int t = text[7] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    const int i = next[t]++;
    std::string want =
        "thread " + std::to_string(t) + " entry " + std::to_string(i) + "\n";
    want += std::string(static_cast<std::size_t>(8000 + i),
                        static_cast<char>('a' + t)) +
            "\n";
    ASSERT_EQ(text, want);
  }
}

}  // namespace
