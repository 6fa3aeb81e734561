#include "lib/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/lines.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_keybase.h"
#include "tests/support/process_watch.h"
#include "tests/support/temp_dir.h"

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
    lib::Result<std::string> got = lib::runCapture(c.argv);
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
  lib::Result<std::string> got = lib::runCapture({"printf", "%s", tricky});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, tricky);
}

TEST(RunCapture, CapturesLargeOutputWhole) {
  // Far more than a pipe holds, so the parent must read while the child
  // writes.
  lib::Result<std::string> got =
      lib::runCapture({"head", "-c", "3000000", "/dev/zero"});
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
    lib::Result<std::string> got = lib::runCapture(c.argv, c.limits);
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

TEST(RunCapture, ChildGetsTheEnvironmentAndDevNullAsInput) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
  ::setenv("MEETINGBOT_PROCESS_TEST", "carried over", 1);
  lib::Result<std::string> env =
      lib::runCapture({"printenv", "MEETINGBOT_PROCESS_TEST"});
  // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
  ::unsetenv("MEETINGBOT_PROCESS_TEST");
  ASSERT_TRUE(env.has_value()) << env.error().text;
  EXPECT_EQ(*env, "carried over\n");

  // cat ends at once on /dev/null; with our own stdin it could block.
  lib::Result<std::string> in = lib::runCapture({"cat"});
  ASSERT_TRUE(in.has_value()) << in.error().text;
  EXPECT_EQ(*in, "");
}

// Descriptors a library opened without close-on-exec (libcurl does this
// with its sockets) must not reach the child, nor must our own.
TEST(RunCapture, NoDescriptorLeaksIntoTheChild) {
  testsupport::TempDir dir;
  dir.write("leak-marker-7f3a", "x");
  const int plain =
      ::open(dir.file("leak-marker-7f3a").c_str(), O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(plain, 0);
  const int duped = ::dup(plain);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // no O_CLOEXEC either

  lib::Result<std::string> got =
      lib::runCapture({"ls", "-l", "/proc/self/fd/"});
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
  EXPECT_EQ(fds[2], "2 -> /dev/null");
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

  lib::Result<std::string> got = lib::runCapture({"cat", "/proc/self/status"});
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

// Signals arrive all the time in a real process; read and waitpid must go on
// after EINTR instead of failing or losing output.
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

  // The child writes, pauses (parent blocked in read), writes again and
  // pauses before exiting (parent blocked in waitpid).
  lib::Result<std::string> got =
      lib::runCapture(sh("echo a; sleep 0.1; echo b; exec sleep 0.1"));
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
        lib::Result<std::string> got = lib::runCapture({"printf", "%s", want});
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

// The lowest descriptor number that is free.
int lowestFreeFd() {
  const int fd = ::fcntl(0, F_DUPFD, 0);
  ::close(fd);
  return fd;
}

// The system call a thread is blocked in, read again from its open
// /proc/self/task/TID/syscall; -1 when unknown.
long blockedSyscall(int syscallFd) {
  char buf[256];
  const ssize_t n = ::pread(syscallFd, buf, sizeof buf - 1, 0);
  if (n <= 0) {
    return -1;
  }
  buf[n] = '\0';
  return std::strtol(buf, nullptr, 10);
}

// Out of descriptors, a start waits for some to be freed instead of failing:
// the callers ignore failures, so a burst would otherwise lose requests.
TEST(RunCapture, WaitsOutDescriptorExhaustionInsteadOfFailing) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::optional<lib::Result<std::string>> result;
  std::thread runner([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!go) {
      std::this_thread::yield();
    }
    result.emplace(lib::runCapture({"printf", "made it"}));
    done = true;
  });
  while (tid == 0) {
    std::this_thread::yield();
  }
  // Opened before the limit drops: nothing else can be opened after.
  const std::string path =
      "/proc/self/task/" + std::to_string(tid.load()) + "/syscall";
  const int syscallFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(syscallFd, 0) << path;

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowestFreeFd());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  go = true;

  // Wait, with a deadline, until the runner pauses between attempts.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool pausing = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    const long call = blockedSyscall(syscallFd);
    if (call == SYS_clock_nanosleep || call == SYS_nanosleep) {
      pausing = true;
      break;
    }
    std::this_thread::yield();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ::close(syscallFd);
  runner.join();

  EXPECT_TRUE(pausing) << "runCapture did not pause on EMFILE";
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().text;
  EXPECT_EQ(**result, "made it");
}

// A shortage that outlasts the run's time limit ends the wait there: the
// run fails with the shortage, its error number kept for the caller.
TEST(RunCapture, AShortageOutlastingTheTimeLimitFailsTheRun) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowestFreeFd());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto start = std::chrono::steady_clock::now();
  const lib::Result<std::string> got = lib::runCapture(
      {"printf", "never"}, {.timeLimit = std::chrono::milliseconds(300)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text,
            "cannot start printf: pipe: " + lib::errnoText(EMFILE));
  EXPECT_EQ(got.error().errnum, EMFILE);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// What a run holds is seen while the child works: threads it keeps while
// it thinks before answering, or while it goes on after the answer began,
// are counted whole.
TEST(RunCapture, CountsWhatTheChildHoldsWhileItWorks) {
  const struct {
    const char* name;
    const char* delay;  // before it answers, in ms
    const char* end;    // after it answered
  } cases[] = {
      {"busy before it answers", "100", "exit 0"},
      {"busy after its answer began", "0", "until go"},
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
    fake.answer("status", "{}\n", c.end);
    lib::ChildUsage seen;
    std::thread release([&] {
      (void)fake.waitForInvocations(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      fake.release("go");
    });
    const lib::Result<std::string> got =
        lib::runCapture({fake.program(), "status", "-j"},
                        {.timeLimit = testsupport::kDeadline, .usage = &seen});
    release.join();
    ASSERT_TRUE(got.has_value()) << got.error().text;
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
  const lib::ChildUsage zombie = lib::usageOf(pid);
  (void)::waitpid(pid, nullptr, 0);
  EXPECT_EQ(zombie.tasks, 0u);
  EXPECT_EQ(zombie.bytes, 0u);
  const lib::ChildUsage self = lib::usageOf(::getpid());
  EXPECT_GE(self.tasks, 1u);
  EXPECT_GT(self.bytes, 0u);
}

TEST(SpawnReader, StreamsOutputAndReportsHowTheChildEnded) {
  const struct {
    const char* name;
    Argv argv;
    std::vector<std::string> lines;
    std::optional<std::string> error;
  } cases[] = {
      {"clean exit", sh("echo one; echo two"), {"one", "two"}, std::nullopt},
      {"exit status", sh("echo one; exit 4"), {"one"}, "exit status 4"},
      {"signal", sh("echo one; kill -KILL $$"), {"one"}, "killed by signal 9"},
  };
  for (const auto& c : cases) {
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
