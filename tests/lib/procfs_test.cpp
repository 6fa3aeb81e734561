#include "lib/procfs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fd.h"
#include "tests/support/temp_dir.h"

namespace {

// A status text as the kernel writes it: a tab after each colon, memory in
// kB, several numbers on some lines.
constexpr std::string_view kStatus =
    "Name:\tmeetingbot\n"
    "Umask:\t0022\n"
    "State:\tS (sleeping)\n"
    "Tgid:\t4242\n"
    "Uid:\t1000\t1001\t1002\t1003\n"
    "VmHWM:\t   12345 kB\n"
    "VmRSS:\t    9876 kB\n"
    "RssAnon:\t    4321 kB\n"
    "Threads:\t6\n"
    "SigQ:\t0/63412\n"
    "NoNumber:\tmax\n"
    "Empty:\n"
    "Last:\t77";

TEST(StatusField, ReadsTheFirstNumberOnTheKeysLine) {
  const struct {
    std::string_view key;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"Threads", 6},
      {"VmRSS", 9876},  // in the file's unit, kB
      {"VmHWM", 12345},
      {"RssAnon", 4321},
      {"Uid", 1000},  // the real user, the first of four
      {"Tgid", 4242},
      {"SigQ", 0},             // up to what is not a digit
      {"Name", std::nullopt},  // on the first line, but no number
      {"Last", 77},            // on a last line without its line feed
      {"NoNumber", std::nullopt},
      {"Empty", std::nullopt},
      {"Missing", std::nullopt},
      {"RSS", std::nullopt},     // only at the start of a line: not in VmRSS
      {"Thread", std::nullopt},  // the whole key: not Threads
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(lib::statusField(kStatus, c.key), c.value);
  }
  EXPECT_EQ(lib::statusField("", "Threads"), std::nullopt);
}

TEST(StatusState, ReadsTheStateLetter) {
  const struct {
    std::string_view status;
    std::optional<char> state;
  } cases[] = {
      {kStatus, 'S'},
      {"Name:\tsh\nState:\tZ (zombie)\nThreads:\t1\n", 'Z'},
      {"State:  R (running)\n", 'R'},
      {"Name:\tsh\nThreads:\t1\n", std::nullopt},
      {"State:\t\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(lib::statusState(c.status), c.state);
  }
}

TEST(ProcessStatus, IsThisProcessesStatusAndEmptyForOneThatIsGone) {
  const std::string own = lib::processStatus(::getpid());
  EXPECT_EQ(lib::statusField(own, "Tgid"),
            static_cast<std::uint64_t>(::getpid()));
  EXPECT_GE(lib::statusField(own, "Threads").value_or(0), 1u);
  EXPECT_EQ(lib::statusState(own), 'R');
  // The largest pid the kernel hands out is below this.
  EXPECT_EQ(lib::processStatus(1 << 30), "");
}

TEST(ReadSmallFile, ReadsAWholeFileOrNothing) {
  testsupport::TempDir dir;
  std::string big(10000, 'x');
  big += "end";
  dir.write("big", big);
  dir.write("empty", "");
  EXPECT_EQ(lib::readSmallFile(dir.file("big")), big);
  EXPECT_EQ(lib::readSmallFile(dir.file("empty")), "");
  EXPECT_EQ(lib::readSmallFile(dir.file("missing")), "");
}

TEST(ForEachNumbered, CallsWithTheNumberedEntriesOnly) {
  testsupport::TempDir dir;
  for (const char* name : {"1", "42", "7x", "x7", ".hidden"}) {
    dir.write(name, "");
  }
  std::vector<std::string> seen;
  EXPECT_TRUE(lib::forEachNumbered(
      dir.path(), [&](std::string_view name) { seen.emplace_back(name); }));
  std::sort(seen.begin(), seen.end());
  // Whatever begins with a digit: /proc names nothing else so.
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "42", "7x"}));

  errno = 0;
  EXPECT_FALSE(lib::forEachNumbered(dir.file("missing"),
                                    [](std::string_view) { FAIL(); }));
  EXPECT_EQ(errno, ENOENT);
}

TEST(OpenDescriptors, CountsOursAndSaysWhyWhenItCannot) {
  const lib::Result<std::size_t> before = lib::openDescriptors();
  ASSERT_TRUE(before) << before.error().text;
  EXPECT_GE(*before, 3u);  // standard input, output and error at least
  {
    const lib::Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const lib::Fd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a.valid() && b.valid());
    const lib::Result<std::size_t> during = lib::openDescriptors();
    ASSERT_TRUE(during) << during.error().text;
    EXPECT_EQ(*during, *before + 2);
  }

  // With the limit at the lowest free descriptor, the directory cannot be
  // opened, and the error says so.
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit full = old;
  full.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
  const lib::Result<std::size_t> none = lib::openDescriptors();
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().errnum, EMFILE);
  EXPECT_NE(none.error().text.find("/proc/self/fd"), std::string::npos)
      << none.error().text;
}

}  // namespace
