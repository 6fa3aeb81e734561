/*
 * Checks that the text of a listen log becomes start and end events in file order with malformed
 * lines kept apart, and that the first start's time is found in a directory's listen.log.
 */
#include "tests/support/listen_log.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

TEST(ParseListenLog, ReadsStartsAndEndsAndSetsBadLinesApart) {
  const testsupport::ListenLog log = testsupport::parseListenLog(
      "start 1 1000\n"
      "end 1 2500\n"
      "start 2 3000\n"
      "stop 2 4000\n"
      "start 3\n"
      "start 4 5");  // still being written
  // Fatal, because the loop indexes want by the log's size. "start 3" still counts, with time 0;
  // the last line has no newline and is neither an event nor bad.
  ASSERT_EQ(log.events.size(), 4u);
  const struct {
    bool start;
    int n;
    std::int64_t nanos;
  } want[] = {{true, 1, 1000}, {false, 1, 2500}, {true, 2, 3000}, {true, 3, 0}};
  for (std::size_t i = 0; i < log.events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log.events[i].start, want[i].start);
    EXPECT_EQ(log.events[i].n, want[i].n);
    EXPECT_EQ(log.events[i].monotonicNanos, want[i].nanos);
  }
  EXPECT_EQ(log.bad, std::vector<std::string>{"stop 2 4000"});
}

TEST(FirstListenStart, IsTheFirstStartsTimeOrZero) {
  testsupport::TempDir dir;
  // No listen.log exists yet, which reads as 0.
  EXPECT_EQ(testsupport::firstListenStart(dir.path()), 0);
  dir.write("listen.log", "end 0 7\nstart 1 1234\nstart 2 5678\n");
  EXPECT_EQ(testsupport::firstListenStart(dir.path()), 1234);
  EXPECT_EQ(testsupport::readListenLog(dir.path()).events.size(), 3u);
}

}  // namespace
