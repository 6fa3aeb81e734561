/*
 * Checks that a Result or Status carries either a value or an error with its text and errno, that
 * reading the wrong side aborts, and that a failed process start reports its cause through the
 * same type.
 */
#include "lib/result.h"

#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/loop.h"
#include "lib/process.h"

namespace {

lib::Result<int> failed() { return lib::Error{"no number", EINVAL}; }

TEST(Result, HoldsAValueOrAnError) {
  lib::Result<std::string> ok = std::string("x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "x");
  EXPECT_EQ(ok.value_or("y"), "x");

  const lib::Result<int> bad = failed();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "no number");
  EXPECT_EQ(bad.error().errnum, EINVAL);
  EXPECT_EQ(bad.value_or(7), 7);

  // With no number given, errnum is 0, so a failure can't be told from errnum alone.
  const lib::Status s = lib::Error{"stopped"};
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().errnum, 0);
}

TEST(ResultDeathTest, ValueOfAFailureAborts) {
  // Dereferencing dies with value()'s message; the parentheses are escaped because the pattern is
  // a regular expression.
  EXPECT_DEATH((void)*failed(), "value\\(\\) of a failed Result");
  EXPECT_DEATH((void)failed().value(), "value\\(\\) of a failed Result");
}

TEST(ResultDeathTest, ErrorOfASuccessAborts) {
  const lib::Result<int> ok = 1;
  EXPECT_DEATH((void)ok.error(), "error\\(\\) of a Result that holds a value");
  // A default-constructed Status is a success.
  const lib::Status fine;
  EXPECT_DEATH((void)fine.error(), "error\\(\\) of a Result that succeeded");
}

TEST(Result, AFailedStartKeepsTheSystemErrorNumber) {
  const lib::Result<std::string> r = lib::runSync(
      lib::runCapture({"/nonexistent/meetingbot-no-such-program"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errnum, ENOENT);
  // The tail is the system's own text for ENOENT.
  EXPECT_EQ(r.error().text,
            "cannot start /nonexistent/meetingbot-no-such-program: No such "
            "file or directory");
}

}  // namespace
