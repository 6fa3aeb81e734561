#include "lib/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/lines.h"
#include "lib/loop.h"
#include "lib/shortage.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_keybase.h"
#include "tests/support/machine_limits.h"
#include "tests/support/process_watch.h"
#include "tests/support/temp_dir.h"

#include <asio/io_context.hpp>

namespace {

// A limit the size of the event stream's.
constexpr std::size_t kEventLineLimit = 65536;

using Argv = std::vector<std::string>;

Argv sh(const std::string& script) { return {"sh", "-c", script}; }

TEST(RunCapture, ReportsOutputOrTheFailureThatEndedTheChild) {
  const struct {
    const char* name;
    Argv argv;
    std::optional<std::string> out;  // nullopt: fails with error
    std::string error;
  } cases[] = {
      {"stdout whole, with line ends",
       sh("printf 'one\\ntwo\\n'; printf three"), "one\ntwo\nthree", ""},
      {"empty output", {"true"}, "", ""},
      {"stderr is not captured", sh("echo visible; echo hidden >&2"),
       "visible\n", ""},
      {"non-zero exit drops the output", sh("echo lost; exit 3"), std::nullopt,
       "exit status 3"},
      {"exit status 1", {"false"}, std::nullopt, "exit status 1"},
      {"killed by a signal", sh("echo lost; kill -9 $$"), std::nullopt,
       "killed by signal 9"},
      {"killed by SIGTERM", sh("kill -TERM $$"), std::nullopt,
       "killed by signal 15"},
      {"missing program on PATH",
       {"no-such-program-for-meetingbot"},
       std::nullopt,
       "cannot start no-such-program-for-meetingbot: No such file or "
       "directory"},
      {"missing program by path",
       {"/nonexistent/keybase", "status"},
       std::nullopt,
       "cannot start /nonexistent/keybase: No such file or directory"},
      {"program found but its own start fails with 127",
       {"env", "no-such-program-for-meetingbot"},
       std::nullopt,
       "exit status 127"},
      {"not executable",
       {"/etc/passwd"},
       std::nullopt,
       "cannot start /etc/passwd: Permission denied"},
      {"empty argument list",
       {},
       std::nullopt,
       "cannot start a program: empty argument list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::Result<std::string> got = lib::runSync(lib::runCapture(c.argv));
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(RunCapture, PassesArgumentsAsWordsWithoutAShell) {
  const std::string tricky =
      "$(touch pwned) `id` ; | & > x 'q' \"dq\" \\ \n\ttab * ~";
  lib::Result<std::string> got =
      lib::runSync(lib::runCapture({"printf", "%s", tricky}));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, tricky);
}

TEST(RunCapture, CapturesLargeOutputWhole) {
  // Far more than a pipe holds, so the parent must read while the child
  // writes.
  lib::Result<std::string> got =
      lib::runSync(lib::runCapture({"head", "-c", "3000000", "/dev/zero"}));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->size(), 3000000u);
  EXPECT_EQ(got->find_first_not_of('\0'), std::string::npos);
}

// A child that writes more than the output limit, or runs past the time
// limit, however it does so, is killed and reaped before runCapture returns;
// one that stays within both is not affected.
TEST(RunCapture, EndsAChildAtItsLimits) {
  using namespace std::chrono_literals;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const lib::CaptureLimits size{.maxOutput = kMiB, .timeLimit = {}};
  const lib::CaptureLimits time{.maxOutput = kMiB, .timeLimit = 300ms};
  const struct {
    const char* name;
    Argv argv;
    lib::CaptureLimits limits;
    std::optional<std::size_t> size;  // of the output; nullopt: fails
    std::string error;
  } cases[] = {
      {"output one byte beyond the limit",
       {"head", "-c", std::to_string(kMiB + 1), "/dev/zero"},
       size,
       std::nullopt,
       "head wrote more than 1048576 bytes"},
      {"output that never ends",
       {"yes"},
       size,
       std::nullopt,
       "yes wrote more than 1048576 bytes"},
      {"output of the limit exactly",
       {"head", "-c", std::to_string(kMiB), "/dev/zero"},
       size,
       kMiB,
       ""},
      {"never ends", sh("exec sleep 60"), time, std::nullopt,
       "sh did not end within 300 ms"},
      {"closes its output, then runs on", sh("exec >&-; exec sleep 60"), time,
       std::nullopt, "sh did not end within 300 ms"},
      {"writes, then runs on with its output open",
       sh("echo partial; exec sleep 60"), time, std::nullopt,
       "sh did not end within 300 ms"},
      {"ends within the time limit", sh("echo done"), time, 5, ""},
      {"fails within the time limit", sh("exit 3"), time, std::nullopt,
       "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    lib::Result<std::string> got =
        lib::runSync(lib::runCapture(c.argv, c.limits));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (c.size) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(got->size(), *c.size);
    } else {
      ASSERT_FALSE(got.has_value()) << got->size();
      EXPECT_EQ(got.error().text, c.error);
    }
    // Killed and reaped: no child of ours is left, not even a zombie.
    EXPECT_EQ(testsupport::childrenOf(::getpid()).size(), 0u);
  }
}

// A child that fails leaves the first line of its error output, cut at 300
// bytes, in the error's said, for the operator; the text stays ours.
TEST(RunCapture, AFailedChildsFirstLineOfErrorOutputIsKept) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    Argv argv;
    std::string error;  // empty: succeeds
    std::string said;
  } cases[] = {
      {"the first line only", sh("echo first >&2; echo second >&2; exit 3"),
       "exit status 3", "first"},
      {"a line without a line feed", sh("printf 'no end' >&2; exit 1"),
       "exit status 1", "no end"},
      {"cut at 300 bytes", sh("printf '%0400d\\n' 0 >&2; exit 1"),
       "exit status 1", std::string(300, '0')},
      {"killed after it spoke", sh("echo dying >&2; kill -9 $$"),
       "killed by signal 9", "dying"},
      {"nothing said", sh("exit 2"), "exit status 2", ""},
      {"a grandchild keeps its error output open",
       sh("echo said >&2; sleep 3 >/dev/null & exit 4"), "exit status 4",
       "said"},
      {"a success", sh("echo fine >&2; echo out"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const lib::Result<std::string> got = lib::runSync(lib::runCapture(c.argv));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, "out\n");
      continue;
    }
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text, c.error);
    EXPECT_EQ(got.error().said, c.said);
  }
}

// A child that fails saying it ran short of room of its own (a thread it
// could not start) did nothing of its work: it is run again once there is
// room, until it succeeds. One that fails for another reason is not.
TEST(RunCapture, AChildThatSaysItRanShortRunsAgain) {
  const struct {
    const char* name;
    const char* says;  // on its first run
    std::size_t runs;
    bool succeeds;
  } cases[] = {
      {"the C library's words", "fork: Resource temporarily unavailable", 2,
       true},
      {"Go's runtime",
       "runtime: failed to create new OS thread (have 2 already; errno=11)", 2,
       true},
      {"no memory", "cannot allocate: Cannot allocate memory", 2, true},
      {"another failure", "open: Permission denied", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string runs = dir.file("runs");
    // Fails on its first run, and answers on the next.
    const std::string script =
        "echo run >> \"$1\"; "
        "if [ -e \"$1.again\" ]; then echo answer; exit 0; fi; "
        ": > \"$1.again\"; echo \"$2\" >&2; exit 1";
    const Argv argv = {"sh", "-c", script, "sh", runs, c.says};
    const lib::Result<std::string> got = lib::runSync(lib::runCapture(argv));
    EXPECT_EQ(testsupport::countLines(runs), c.runs);
    if (c.succeeds) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, "answer\n");
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text, "exit status 1");
      EXPECT_EQ(got.error().said, c.says);
    }
  }
}

TEST(RunCapture, ChildGetsTheEnvironmentAndDevNullAsInput) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
  ::setenv("MEETINGBOT_PROCESS_TEST", "carried over", 1);
  lib::Result<std::string> env =
      lib::runSync(lib::runCapture({"printenv", "MEETINGBOT_PROCESS_TEST"}));
  // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
  ::unsetenv("MEETINGBOT_PROCESS_TEST");
  ASSERT_TRUE(env.has_value()) << env.error().text;
  EXPECT_EQ(*env, "carried over\n");

  // cat ends at once on /dev/null; with our own stdin it could block.
  lib::Result<std::string> in = lib::runSync(lib::runCapture({"cat"}));
  ASSERT_TRUE(in.has_value()) << in.error().text;
  EXPECT_EQ(*in, "");
}

// Everything a child of the loop writes, read to its end, once it has been
// reaped.
lib::Async<lib::Result<std::string>> readAllOfReader(Argv argv) {
  auto start = lib::startReader(std::move(argv));
  lib::Result<lib::LoopChild> child = co_await std::move(start);
  if (!child) {
    co_return child.error();
  }
  std::string out;
  char buf[4096];
  for (;;) {
    auto read = child->read(buf, sizeof buf);
    const lib::Result<std::size_t> n = co_await std::move(read);
    if (!n) {
      co_return n.error();
    }
    if (*n == 0) {
      break;
    }
    out.append(buf, *n);
  }
  auto wait = child->waitWithin(testsupport::kDeadline);
  const std::optional<lib::Status> end = co_await std::move(wait);
  if (!end) {
    co_return lib::Error{"still running"};
  }
  if (!*end) {
    co_return end->error();
  }
  co_return out;
}

// The same, from the blocking spawnReader.
lib::Result<std::string> readAllOfChild(const Argv& argv) {
  lib::Result<lib::Child> child = lib::spawnReader(argv);
  if (!child) {
    return child.error();
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child->output().get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  lib::Status end = child->wait();
  if (!end) {
    return end.error();
  }
  return out;
}

// Descriptors a library opened without close-on-exec (libcurl does this
// with its sockets) must not reach the child, nor must our own, however it
// is started. Its standard error is /dev/null, but for runCapture's, which
// keeps the first line of what a failing child says there.
TEST(RunCapture, NoDescriptorLeaksIntoTheChild) {
  enum class Way { RunCapture, StartReader, SpawnReader };
  const struct {
    const char* name;
    Way way;
    const char* stderrTo;  // what fd 2 of the child starts with
  } cases[] = {
      {"runCapture", Way::RunCapture, "2 -> pipe:"},
      {"startReader", Way::StartReader, "2 -> /dev/null"},
      {"spawnReader", Way::SpawnReader, "2 -> /dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    dir.write("leak-marker-7f3a", "x");
    const int plain =
        ::open(dir.file("leak-marker-7f3a").c_str(), O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(plain, 0);
    const int duped = ::dup(plain);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);  // no O_CLOEXEC either

    const Argv ls = {"ls", "-l", "/proc/self/fd/"};
    lib::Result<std::string> got =
        c.way == Way::RunCapture    ? lib::runSync(lib::runCapture(ls))
        : c.way == Way::StartReader ? lib::runSync(readAllOfReader(ls))
                                    : readAllOfChild(ls);
    ::close(plain);
    ::close(duped);
    ::close(p[0]);
    ::close(p[1]);
    ASSERT_TRUE(got.has_value()) << got.error().text;

    std::vector<std::string> fds;
    std::size_t start = 0;
    for (std::size_t lf = got->find('\n'); lf != std::string::npos;
         lf = got->find('\n', start)) {
      const std::string line = got->substr(start, lf - start);
      start = lf + 1;
      const std::size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) {
        continue;  // the "total" line
      }
      const std::size_t nameStart = line.rfind(' ', arrow - 1) + 1;
      fds.push_back(line.substr(nameStart));
    }
    EXPECT_EQ(got->find("leak-marker"), std::string::npos) << *got;
    // 0 to 2, plus the one directory ls itself opened to list them.
    ASSERT_EQ(fds.size(), 4u) << *got;
    EXPECT_EQ(fds[0], "0 -> /dev/null");
    EXPECT_EQ(fds[1].rfind("1 -> pipe:", 0), 0u) << fds[1];
    EXPECT_EQ(fds[2].rfind(c.stderrTo, 0), 0u) << fds[2];
  }
}

std::string statusField(const std::string& status, const std::string& name) {
  const std::size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t begin = at + name.size() + 3;
  return status.substr(begin, status.find('\n', begin) - begin);
}

TEST(RunCapture, ChildGetsDefaultSigpipeAndNoBlockedSignals) {
  struct sigaction old {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t block;
  sigset_t oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  lib::Result<std::string> got =
      lib::runSync(lib::runCapture({"cat", "/proc/self/status"}));
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().text;

  const unsigned long long ignored =
      std::strtoull(statusField(*got, "SigIgn").c_str(), nullptr, 16);
  const unsigned long long blocked =
      std::strtoull(statusField(*got, "SigBlk").c_str(), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u)
      << statusField(*got, "SigIgn");
  EXPECT_EQ(blocked, 0u) << statusField(*got, "SigBlk");
}

std::atomic<int> alarms{0};
void countAlarm(int) { alarms.fetch_add(1); }

// Signals arrive all the time in a real process; the loop's waits, and the
// blocking read and waitpid of spawnReader's Child, must go on after EINTR
// instead of failing or losing output.
TEST(RunCapture, SurvivesInterruptingSignals) {
  struct sigaction sa {};
  sa.sa_handler = countAlarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls see EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  itimerval every{{0, 500}, {0, 500}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  alarms = 0;

  // The child writes, pauses (the loop waits for its output), writes again
  // and pauses before exiting (the loop waits for its end).
  lib::Result<std::string> got = lib::runSync(
      lib::runCapture(sh("echo a; sleep 0.1; echo b; exec sleep 0.1")));
  lib::Result<lib::Child> child = lib::spawnReader(sh("echo c; sleep 0.1"));

  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);

  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, "a\nb\n");
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_GT(alarms.load(), 10);
  lib::Status waited = child->wait();
  EXPECT_TRUE(waited.has_value()) << waited.error().text;
}

TEST(RunCapture, ManyConcurrentRunsEachGetTheirOwnOutput) {
  constexpr int kThreads = 16;
  constexpr int kRuns = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string want =
            "thread " + std::to_string(t) + " run " + std::to_string(i);
        lib::Result<std::string> got =
            lib::runSync(lib::runCapture({"printf", "%s", want}));
        if (!got || *got != want) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

// What one run on a shared loop gave, for a test that starts many.
lib::Async<void> storeRun(Argv argv, lib::CaptureLimits limits,
                          std::optional<lib::Result<std::string>>& out,
                          lib::Signal& done) {
  auto run = lib::runCapture(std::move(argv), limits);
  lib::Result<std::string> got = co_await std::move(run);
  out.emplace(std::move(got));
  done.notifyAll();
}

// Samples this process's threads every 5 ms while any of the runs counted
// by left is still to end, keeping the most seen.
lib::Async<void> watchThreads(const int& left, long& most) {
  while (left > 0) {
    most = std::max(most, testsupport::procStatus(::getpid(), "Threads"));
    co_await lib::sleepFor(std::chrono::milliseconds(5));
  }
}

lib::Async<void> countDown(Argv argv,
                           std::optional<lib::Result<std::string>>& out,
                           int& left) {
  auto run = lib::runCapture(std::move(argv));
  lib::Result<std::string> got = co_await std::move(run);
  out.emplace(std::move(got));
  --left;
}

// Children that take their time hold neither a thread nor the loop: two
// hundred of them waited for side by side on one loop, on the test's own
// thread, all end in about the time of one, and the process has no thread
// more than it had before but the few that start children.
TEST(RunCapture, ManyRunsWaitSideBySideOnOneLoopThread) {
  using namespace std::chrono_literals;
  constexpr int kRuns = 200;
  constexpr auto kSleep = 500ms;
  const long threadsBefore = testsupport::procStatus(::getpid(), "Threads");
  ASSERT_GE(threadsBefore, 1);
  std::vector<std::optional<lib::Result<std::string>>> results(kRuns);
  int left = kRuns;
  long threadsMost = 0;
  asio::io_context ctx;
  for (int i = 0; i < kRuns; ++i) {
    lib::spawnDetached(ctx.get_executor(),
                       countDown({"sh", "-c", "sleep 0.5; printf %s \"$1\"",
                                  "sh", "run " + std::to_string(i)},
                                 results[static_cast<std::size_t>(i)], left));
  }
  lib::spawnDetached(ctx.get_executor(), watchThreads(left, threadsMost));
  const auto start = std::chrono::steady_clock::now();
  ctx.run();
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(left, 0);
  for (int i = 0; i < kRuns; ++i) {
    const auto& got = results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(got.has_value()) << i;
    ASSERT_TRUE(got->has_value()) << got->error().text;
    EXPECT_EQ(**got, "run " + std::to_string(i));
  }
  EXPECT_GE(took, kSleep);
  // One after another they would take 100 s.
  EXPECT_LT(took, kSleep * 10);
  EXPECT_GE(threadsMost, threadsBefore);
  // The pool that starts children, and a sanitizer's own thread.
  EXPECT_LE(threadsMost, threadsBefore +
                             static_cast<long>(lib::kMaxSpawnThreads) +
                             (testsupport::kSanitized ? 1 : 0));
  EXPECT_EQ(testsupport::childrenOf(::getpid()).size(), 0u);
}

// UndefinedBehaviorSanitizer checks the type of an object by writing its
// memory to a pipe of its own, which fails, and reads as a fault, when no
// descriptor is free. A build with it leaves two free for that: fewer than
// a run needs at once (the pipes of its output and of its error output), so
// the run is refused all the same.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSpareDescriptors = 2;
#else
constexpr int kSpareDescriptors = 0;
#endif

// The descriptor number below which exactly spare numbers are free.
int limitLeaving(int spare) {
  std::vector<int> taken;
  taken.reserve(static_cast<std::size_t>(spare) + 1);
  for (int i = 0; i <= spare; ++i) {
    taken.push_back(::fcntl(0, F_DUPFD, 0));
  }
  for (const int fd : taken) {
    ::close(fd);
  }
  return taken.back();
}

// Lowers the soft RLIMIT_NOFILE so that nothing more can be opened (but for
// kSpareDescriptors), until restore() or the end of the scope.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
    rlimit tight = old_;
    tight.rlim_cur = static_cast<rlim_t>(limitLeaving(kSpareDescriptors));
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    held_ = ok_;
  }
  ~NoFreeDescriptors() { restore(); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  bool ok() const { return ok_; }
  void restore() {
    if (held_) {
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old_), 0);
      held_ = false;
    }
  }

 private:
  rlimit old_{};
  bool ok_ = false;
  bool held_ = false;
};

// How the room comes back in a case of the shortage test.
enum class RoomBack {
  ChildEnds,    // other children of the loop end and give theirs back
  LimitRaised,  // nothing of ours ends: the pause wakes the run
};

struct ShortageCase {
  const char* name;
  std::optional<std::chrono::milliseconds> timeLimit;
  std::chrono::milliseconds shortFor;  // how long no descriptor is free
  RoomBack back;
};

struct ShortageOutcome {
  bool ready = false;        // the holding child started, the limit fell
  bool waited = false;       // the run waited in the loop's RoomWait
  bool failedEarly = false;  // it ended while there was no room
  std::optional<lib::Result<std::string>> result;
  lib::Signal done;  // the run ended
  std::chrono::steady_clock::duration took{};
  std::chrono::steady_clock::duration afterRoom{};
};

// Takes every descriptor, starts a run, and gives room back as c says.
// While no descriptor is free, the test's own side of the loop stays still
// (no polling), and room comes back at one stroke; see kSpareDescriptors.
lib::Async<void> runShortOfDescriptors(const ShortageCase& c,
                                       ShortageOutcome& out) {
  using namespace std::chrono_literals;
  const lib::Executor ex = co_await lib::currentExecutor();
  // Children of the loop, each holding a pipe and a pidfd: more than the
  // run needs (its output, its error output and its pidfd).
  std::vector<lib::LoopChild> holders;
  for (int i = 0; i < 3; ++i) {
    auto startHolder = lib::startReader({"sleep", "1000"});
    lib::Result<lib::LoopChild> started = co_await std::move(startHolder);
    if (!started) {
      ADD_FAILURE() << started.error().text;
      co_return;
    }
    holders.push_back(std::move(*started));
  }
  // A run with room first, so the loop has done once all a run does.
  auto first = lib::runCapture({"true"});
  const lib::Result<std::string> warm = co_await std::move(first);
  EXPECT_TRUE(warm.has_value()) << warm.error().text;
  NoFreeDescriptors tight;
  if (!tight.ok()) {
    ADD_FAILURE() << "cannot lower RLIMIT_NOFILE";
    co_return;
  }
  out.ready = true;
  lib::Signal& done = out.done;
  const auto start = std::chrono::steady_clock::now();
  lib::spawnDetached(ex,
                     storeRun({"printf", "made it"}, {.timeLimit = c.timeLimit},
                              out.result, done));
  (void)co_await done.wait(start + c.shortFor);
  out.failedEarly = out.result.has_value();
  // Refused again at the moment, the run is back in the wait at once.
  for (int i = 0; i < 1000 && !out.result; ++i) {
    if (lib::roomWait(ex).waiting() > 0) {
      out.waited = true;
      break;
    }
    co_await lib::sleepFor(1ms);
  }
  const auto roomBack = std::chrono::steady_clock::now();
  if (c.back == RoomBack::ChildEnds) {
    for (lib::LoopChild& h : holders) {
      h.kill();
    }
    for (lib::LoopChild& h : holders) {
      siginfo_t info{};
      EXPECT_EQ(
          ::waitid(P_PID, static_cast<id_t>(h.pid()), &info, WEXITED | WNOWAIT),
          0);
    }
    // Reaped, each telling the loop's RoomWait, and their descriptors
    // closed, all before the run tries again.
    holders.clear();
  } else {
    tight.restore();
  }
  if (!out.result) {
    (void)co_await done.wait(roomBack + testsupport::kDeadline);
  }
  out.took = std::chrono::steady_clock::now() - start;
  out.afterRoom = std::chrono::steady_clock::now() - roomBack;
}

// With no descriptor free, a start waits for room instead of failing (the
// callers ignore failures, so a burst would otherwise lose requests), and
// runs once room comes back: when other children of ours end, or, with
// nothing of ours ending, at the next of the waits' pauses. The wait does
// not count against the run's time limit, which bounds the child alone.
TEST(RunCapture, WaitsOutDescriptorExhaustionInsteadOfFailing) {
  using namespace std::chrono_literals;
  const ShortageCase cases[] = {
      {"room comes back when other children end", std::nullopt, 100ms,
       RoomBack::ChildEnds},
      {"a wait for room longer than the time limit", 300ms, 400ms,
       RoomBack::ChildEnds},
      {"room comes back with nothing of ours ending", 300ms, 400ms,
       RoomBack::LimitRaised},
  };
  for (const ShortageCase& c : cases) {
    SCOPED_TRACE(c.name);
    ShortageOutcome out;
    lib::runSync(runShortOfDescriptors(c, out));
    ASSERT_TRUE(out.ready);
    EXPECT_TRUE(out.waited) << "runCapture did not wait for room on EMFILE";
    EXPECT_FALSE(out.failedEarly)
        << (out.result && !*out.result ? out.result->error().text
                                       : "it ran without room");
    ASSERT_TRUE(out.result.has_value());
    ASSERT_TRUE(out.result->has_value()) << out.result->error().text;
    EXPECT_EQ(**out.result, "made it");
    EXPECT_GE(out.took, c.shortFor);
    EXPECT_LT(out.afterRoom, 5s);
    EXPECT_EQ(testsupport::childrenOf(::getpid()).size(), 0u);
  }
}

// What a client holds is seen while it works: its threads, whether it
// started them before it answered or goes on after its answer began, are
// counted whole once its output begins (as the event stream's client is
// looked at on its first line).
lib::Async<void> usageOnFirstLine(const std::string& program,
                                  testsupport::FakeKeybase& fake,
                                  lib::Footprint& seen, lib::Status& end) {
  auto start = lib::startReader({program, "status", "-j"});
  lib::Result<lib::LoopChild> child = co_await std::move(start);
  if (!child) {
    end = child.error();
    co_return;
  }
  lib::LineReader lines(kEventLineLimit);
  std::optional<std::string_view> first;
  while (!(first = lines.take()) && !lines.atEnd()) {
    const std::span<char> space = lines.space();
    auto read = child->read(space.data(), space.size());
    const lib::Result<std::size_t> n = co_await std::move(read);
    if (!n || *n == 0) {
      lines.end();
    } else {
      lines.commit(*n);
    }
  }
  EXPECT_EQ(first.value_or("(none)"), "{}");
  seen = lib::usageOf(child->pid());
  fake.release("go");
  auto wait = child->waitWithin(testsupport::kDeadline);
  const std::optional<lib::Status> st = co_await std::move(wait);
  end = st.value_or(lib::Status(lib::Error{"still running"}));
}

TEST(UsageOf, CountsWhatAClientHoldsWhileItWorks) {
  const struct {
    const char* name;
    const char* delay;  // before it answers, in ms
  } cases[] = {
      {"busy before it answers", "100"},
      {"busy after its answer began", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeKeybase fake;
    testsupport::EnvGuard env;
    for (const auto& [name, value] : fake.env()) {
      env.set(name, value);
    }
    fake.set("status", "tasks", "6");
    fake.set("status", "delay", c.delay);
    fake.answer("status", "{}\n", "until go");
    lib::Footprint seen;
    lib::Status end;
    lib::runSync(usageOnFirstLine(fake.program(), fake, seen, end));
    ASSERT_TRUE(end.has_value()) << end.error().text;
    EXPECT_EQ(seen.tasks, 6u);
    EXPECT_GT(seen.bytes, 0u);
  }
}

// A process that has ended holds nothing, whatever it held before: a run
// looked at once it is a zombie is not counted as one of a single task.
TEST(UsageOf, AnEndedChildHoldsNothing) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::_exit(0);
  }
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT),
            0);
  const lib::Footprint zombie = lib::usageOf(pid);
  (void)::waitpid(pid, nullptr, 0);
  EXPECT_EQ(zombie.tasks, 0u);
  EXPECT_EQ(zombie.bytes, 0u);
  const lib::Footprint self = lib::usageOf(::getpid());
  EXPECT_GE(self.tasks, 1u);
  EXPECT_GT(self.bytes, 0u);
}

// A child's output and how it ended, for the two ways of reading one.
struct StreamCase {
  const char* name;
  Argv argv;
  std::vector<std::string> lines;
  std::optional<std::string> error;  // nullopt: it exited with status 0
};
std::vector<StreamCase> streamCases() {
  return {
      {"clean exit", sh("echo one; echo two"), {"one", "two"}, std::nullopt},
      {"exit status", sh("echo one; exit 4"), {"one"}, "exit status 4"},
      {"signal", sh("echo one; kill -KILL $$"), {"one"}, "killed by signal 9"},
  };
}

TEST(SpawnReader, StreamsOutputAndReportsHowTheChildEnded) {
  for (const StreamCase& c : streamCases()) {
    SCOPED_TRACE(c.name);
    lib::Result<lib::Child> child = lib::spawnReader(c.argv);
    ASSERT_TRUE(child.has_value()) << child.error().text;
    EXPECT_GT(child->pid(), 0);
    lib::LineReader reader(child->output(), kEventLineLimit);
    std::vector<std::string> lines;
    for (;;) {
      auto line = reader.next();
      ASSERT_TRUE(line.has_value()) << line.error().text;
      if (!*line) {
        break;
      }
      lines.emplace_back(**line);
    }
    EXPECT_EQ(lines, c.lines);
    lib::Status st = child->wait();
    if (c.error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text, *c.error);
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().text;
    }
  }
}

TEST(SpawnReader, MissingProgramFailsToStart) {
  lib::Result<lib::Child> child =
      lib::spawnReader({"no-such-program-for-meetingbot", "chat"});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(
      child.error().text,
      "cannot start no-such-program-for-meetingbot: No such file or directory");
}

TEST(SpawnReader, ForgottenChildIsKilledAndReaped) {
  pid_t pid = 0;
  {
    lib::Result<lib::Child> child = lib::spawnReader({"sleep", "1000"});
    ASSERT_TRUE(child.has_value()) << child.error().text;
    pid = child->pid();
    lib::Child moved = std::move(*child);  // the moved-from one owns nothing
    EXPECT_EQ(moved.pid(), pid);
  }
  // Reaped: the process ID no longer exists, not even as a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(SpawnReader, SignalStopsAChildThatWouldRunForever) {
  lib::Result<lib::Child> child = lib::spawnReader({"sleep", "1000"});
  ASSERT_TRUE(child.has_value()) << child.error().text;
  child->signal(SIGTERM);
  lib::Status st = child->wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, "killed by signal 15");
  EXPECT_FALSE(child->wait().has_value());  // waited for once only
}

// Children of the loop: lib::startReader and lib::LoopChild.

// Reads child's output to its end as lines, through the reader's push mode.
lib::Async<void> readLines(lib::LoopChild& child,
                           std::vector<std::string>& out) {
  lib::LineReader lines(kEventLineLimit);
  for (;;) {
    while (std::optional<std::string_view> line = lines.take()) {
      out.emplace_back(*line);
    }
    if (lines.atEnd()) {
      co_return;
    }
    const std::span<char> space = lines.space();
    auto read = child.read(space.data(), space.size());
    const lib::Result<std::size_t> n = co_await std::move(read);
    if (!n) {
      ADD_FAILURE() << n.error().text;
      lines.end();
    } else if (*n == 0) {
      lines.end();
    } else {
      lines.commit(*n);
    }
  }
}

// Starts argv on the loop; a failed start is a test failure.
lib::Async<std::optional<lib::LoopChild>> startChild(Argv argv) {
  auto start = lib::startReader(std::move(argv));
  lib::Result<lib::LoopChild> child = co_await std::move(start);
  if (!child) {
    ADD_FAILURE() << child.error().text;
    co_return std::nullopt;
  }
  co_return std::move(*child);
}

struct Streamed {
  int pid = 0;
  std::vector<std::string> lines;
  std::optional<lib::Status> end;
};

lib::Async<void> streamChild(Argv argv, Streamed& out) {
  auto start = startChild(std::move(argv));
  std::optional<lib::LoopChild> child = co_await std::move(start);
  if (!child) {
    co_return;
  }
  out.pid = child->pid();
  co_await readLines(*child, out.lines);
  auto wait = child->waitWithin(testsupport::kDeadline);
  out.end = co_await std::move(wait);
}

TEST(LoopChild, StreamsOutputAndReportsHowTheChildEnded) {
  std::vector<StreamCase> cases = streamCases();
  cases.push_back(
      {"much output, written while it is read",
       sh("head -c 3000000 /dev/zero | tr '\\0' 'x' | fold -w 1000"),
       std::vector<std::string>(3000, std::string(1000, 'x')), std::nullopt});
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    Streamed got;
    lib::runSync(streamChild(c.argv, got));
    EXPECT_GT(got.pid, 0);
    EXPECT_EQ(got.lines, c.lines);
    ASSERT_TRUE(got.end.has_value()) << "still running";
    if (c.error) {
      ASSERT_FALSE(got.end->has_value());
      EXPECT_EQ(got.end->error().text, *c.error);
    } else {
      EXPECT_TRUE(got.end->has_value()) << got.end->error().text;
    }
  }
}

struct Waited {
  std::optional<lib::Status> first;  // waitWithin(limit)
  std::chrono::steady_clock::duration took{};
  bool aliveAfter = false;            // the process was there after it
  std::optional<lib::Status> killed;  // after kill(), when it still ran
  std::optional<lib::Status> again;   // a wait once it was reaped
};

lib::Async<void> waitForChild(Argv argv, std::chrono::milliseconds limit,
                              Waited& out) {
  auto start = startChild(std::move(argv));
  std::optional<lib::LoopChild> child = co_await std::move(start);
  if (!child) {
    co_return;
  }
  const int pid = child->pid();
  const auto before = std::chrono::steady_clock::now();
  auto first = child->waitWithin(limit);
  out.first = co_await std::move(first);
  out.took = std::chrono::steady_clock::now() - before;
  out.aliveAfter = ::kill(pid, 0) == 0;
  if (!out.first) {
    child->kill();
    auto killed = child->waitWithin(testsupport::kDeadline);
    out.killed = co_await std::move(killed);
  }
  auto again = child->waitWithin(limit);
  out.again = co_await std::move(again);
}

// waitWithin returns the child's end as soon as it comes, or nothing at the
// limit while the child runs on; that child is still ours to kill and reap.
TEST(LoopChild, WaitWithinGivesTheEndOrNothingAtTheLimit) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    Argv argv;
    std::chrono::milliseconds limit;
    std::optional<std::string> end;  // nullopt: still running at the limit
  } cases[] = {
      {"still running at the limit", {"sleep", "1000"}, 100ms, std::nullopt},
      {"ends before the limit", sh("sleep 0.05; exit 3"),
       testsupport::kDeadline, "exit status 3"},
      {"ends cleanly before the limit", {"true"}, testsupport::kDeadline, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Waited got;
    lib::runSync(waitForChild(c.argv, c.limit, got));
    ASSERT_TRUE(got.again.has_value());
    ASSERT_FALSE(got.again->has_value());
    EXPECT_EQ(got.again->error().text,
              "wait: the child was already waited for");
    if (!c.end) {
      EXPECT_FALSE(got.first.has_value());
      EXPECT_GE(got.took, c.limit);
      EXPECT_LT(got.took, 10s);
      EXPECT_TRUE(got.aliveAfter);
      ASSERT_TRUE(got.killed.has_value());
      ASSERT_FALSE(got.killed->has_value());
      EXPECT_EQ(got.killed->error().text, "killed by signal 9");
    } else {
      ASSERT_TRUE(got.first.has_value());
      EXPECT_LT(got.took, 10s);
      EXPECT_FALSE(got.aliveAfter) << "reaped, so gone";
      if (c.end->empty()) {
        EXPECT_TRUE(got.first->has_value()) << got.first->error().text;
      } else {
        ASSERT_FALSE(got.first->has_value());
        EXPECT_EQ(got.first->error().text, *c.end);
      }
    }
    EXPECT_EQ(testsupport::childrenOf(::getpid()).size(), 0u);
  }
}

struct Readability {
  bool beforeAnything = true;   // readable() while the child writes nothing
  bool withOutputLeft = false;  // once it wrote and ended
  std::string read;
  bool atItsEnd = false;    // once its output is read, end and all
  std::size_t endRead = 1;  // what a read gives there
  bool closed = true;       // after closeOutput()
};

lib::Async<void> lookAtReadable(Readability& out) {
  using namespace std::chrono_literals;
  {
    auto start = startChild({"sleep", "1000"});
    std::optional<lib::LoopChild> quiet = co_await std::move(start);
    if (!quiet) {
      co_return;
    }
    out.beforeAnything = quiet->readable();
  }
  auto start = startChild(sh("printf written"));
  std::optional<lib::LoopChild> child = co_await std::move(start);
  if (!child) {
    co_return;
  }
  // Reaped, so everything it wrote is in the pipe.
  auto wait = child->waitWithin(testsupport::kDeadline);
  const std::optional<lib::Status> end = co_await std::move(wait);
  EXPECT_TRUE(end.has_value() && end->has_value());
  out.withOutputLeft = child->readable();
  char buf[64];
  auto read = child->read(buf, sizeof buf);
  const lib::Result<std::size_t> n = co_await std::move(read);
  if (n) {
    out.read.assign(buf, *n);
  }
  out.atItsEnd = child->readable();
  auto last = child->read(buf, sizeof buf);
  const lib::Result<std::size_t> atEnd = co_await std::move(last);
  out.endRead = atEnd.value_or(1);
  child->closeOutput();
  out.closed = child->readable();
}

TEST(LoopChild, ReadableTellsWhetherAReadReturnsAtOnce) {
  Readability got;
  lib::runSync(lookAtReadable(got));
  EXPECT_FALSE(got.beforeAnything);
  EXPECT_TRUE(got.withOutputLeft);
  EXPECT_EQ(got.read, "written");
  EXPECT_TRUE(got.atItsEnd) << "the end of the output is there to read";
  EXPECT_EQ(got.endRead, 0u);
  EXPECT_FALSE(got.closed);
  EXPECT_EQ(testsupport::childrenOf(::getpid()).size(), 0u);
}

lib::Async<void> closeOnAWriter(std::optional<lib::Status>& end) {
  auto start = startChild({"yes"});
  std::optional<lib::LoopChild> child = co_await std::move(start);
  if (!child) {
    co_return;
  }
  char buf[4096];
  auto read = child->read(buf, sizeof buf);
  const lib::Result<std::size_t> n = co_await std::move(read);
  EXPECT_TRUE(n.has_value() && *n > 0);
  child->closeOutput();
  auto wait = child->waitWithin(testsupport::kDeadline);
  end = co_await std::move(wait);
}

// A child that still writes once we close our end gets the default SIGPIPE.
TEST(LoopChild, CloseOutputEndsAChildThatStillWrites) {
  std::optional<lib::Status> end;
  lib::runSync(closeOnAWriter(end));
  ASSERT_TRUE(end.has_value()) << "still running";
  ASSERT_FALSE(end->has_value());
  EXPECT_EQ(end->error().text, "killed by signal 13");
}

enum class Left { Running, Killed, Ended, MovedAway };

lib::Async<void> leaveChild(Left how, int& pid) {
  auto start = startChild({"sh", "-c", "exec sleep \"$1\"", "sh",
                           how == Left::Ended ? "0" : "1000"});
  std::optional<lib::LoopChild> child = co_await std::move(start);
  if (!child) {
    co_return;
  }
  pid = child->pid();
  switch (how) {
    case Left::Running:
      break;
    case Left::Killed:
      child->kill();  // and destroyed before it could end
      break;
    case Left::Ended: {
      // A zombie, not yet reaped.
      siginfo_t info{};
      EXPECT_EQ(
          ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
      break;
    }
    case Left::MovedAway: {
      lib::LoopChild moved = std::move(*child);  // the moved-from owns nothing
      EXPECT_EQ(moved.pid(), pid);
      break;
    }
  }
}

// A child of the loop that nobody waited for is killed and reaped when it
// is destroyed, in whatever state it was: no zombie is left behind.
TEST(LoopChild, ADestroyedChildLeavesNoZombie) {
  const struct {
    const char* name;
    Left how;
  } cases[] = {
      {"running", Left::Running},
      {"killed, before it ended", Left::Killed},
      {"ended, not reaped", Left::Ended},
      {"moved into another", Left::MovedAway},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pid = 0;
    lib::runSync(leaveChild(c.how, pid));
    ASSERT_GT(pid, 0);
    // Reaped: the process ID no longer exists, not even as a zombie.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(testsupport::childrenOf(::getpid()).size(), 0u);
  }
}

lib::Async<void> failToStart(Argv argv, std::optional<lib::Error>& error) {
  auto start = lib::startReader(std::move(argv));
  lib::Result<lib::LoopChild> child = co_await std::move(start);
  if (!child) {
    error = child.error();
  }
}

TEST(StartReader, AProgramThatCannotStartFails) {
  const struct {
    Argv argv;
    std::string error;
    int errnum;
  } cases[] = {
      {{"no-such-program-for-meetingbot", "chat"},
       "cannot start no-such-program-for-meetingbot: No such file or "
       "directory",
       ENOENT},
      {{"/etc/passwd"}, "cannot start /etc/passwd: Permission denied", EACCES},
      {{}, "cannot start a program: empty argument list", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::optional<lib::Error> error;
    lib::runSync(failToStart(c.argv, error));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text, c.error);
    EXPECT_EQ(error->errnum, c.errnum);
  }
}

}  // namespace

namespace {

TEST(ProcessSetUp, ClosedStandardDescriptorsGetDevNull) {
  // Keep the real ones to put back afterwards; F_DUPFD_CLOEXEC lands above 2.
  int saved[3];
  for (int fd = 0; fd <= 2; ++fd) {
    saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved[fd], 10);
  }
  ::close(0);
  ::close(2);
  lib::ensureStdFds();
  char target[64] = {};
  const ssize_t n0 = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
  const std::string in(target, n0 > 0 ? static_cast<std::size_t>(n0) : 0);
  const ssize_t n2 = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
  const std::string err(target, n2 > 0 ? static_cast<std::size_t>(n2) : 0);
  // A pipe made now must not land on a standard descriptor.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  ::close(p[1]);
  for (int fd = 0; fd <= 2; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  EXPECT_GT(p[0], 2);
  EXPECT_GT(p[1], 2);
}

TEST(ProcessSetUp, SigpipeIsIgnored) {
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &old), 0);
  lib::ignoreSigpipe();
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

}  // namespace
