/*
 * Runs real programs through spawnProcess() and checks what a child leaves behind: its exit status
 * and the files its output went to. Starts that must fail are checked by their full error text.
 */
#include "tests/support/spawn.h"

#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

// Waits for pid and returns its exit status, or -1 if it did not exit.
int exitStatusOf(pid_t pid) {
  int st = 0;
  // A signal can interrupt the wait, so EINTR tries again; any other error gives -1, as does a
  // child killed by a signal.
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(SpawnProcess, RunsTheProgramWithTheGivenEnvironmentAndFiles) {
  testsupport::TempDir dir;
  // Both files start with content to tell the two modes apart: truncate must lose the old line,
  // append must keep it.
  dir.write("out", "old content\n");
  dir.write("err", "earlier entry\n");
  testsupport::SpawnOptions opts;
  opts.program = "/bin/sh";  // argv[0] below is only the child's name
  opts.env = std::vector<std::string>{"GREETING=hello there"};
  opts.out = testsupport::Redirect::truncate(dir.file("out"));
  opts.err = testsupport::Redirect::append(dir.file("err"));
  // With -c and no further arguments the shell's $0 is argv[0]. The unset HOME leaves the space at
  // the end of the first line, and read fails at end of file, so the last echo runs and makes the
  // exit status 0.
  lib::Result<pid_t> pid =
      testsupport::spawnProcess({"not-a-program", "-c",
                                 "echo \"$0 $GREETING $HOME\"; echo oops >&2; "
                                 "read x || echo no-input"},
                                opts);
  ASSERT_TRUE(pid.has_value()) << pid.error().text;
  EXPECT_EQ(exitStatusOf(*pid), 0);
  // Only the given environment, no inherited HOME; stdin is /dev/null.
  EXPECT_EQ(dir.read("out"), "not-a-program hello there \nno-input\n");
  EXPECT_EQ(dir.read("err"), "earlier entry\noops\n");
}

TEST(SpawnProcess, FailsToStartWithTheReason) {
  testsupport::TempDir dir;
  // In the second case the program exists and only its output file cannot be opened, yet the
  // message names the program.
  const struct {
    const char* name;
    std::string program;
    testsupport::Redirect out;
    std::string want;
  } cases[] = {
      {"missing program", "/no/such/program", testsupport::Redirect::null(),
       "cannot start /no/such/program: No such file or directory"},
      {"output file in a missing directory", "/bin/true",
       testsupport::Redirect::truncate(dir.file("missing/out")),
       "cannot start /bin/true: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SpawnOptions opts;
    opts.program = c.program;
    opts.out = c.out;
    lib::Result<pid_t> pid = testsupport::spawnProcess({"x"}, opts);
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error().text, c.want);
  }
}
