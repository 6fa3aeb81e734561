/*
 * Runs a program as a child process and collects its output, so that tests can wait for a log line
 * or for its end. Two threads read the output and error pipes until they close, and a third waits
 * for the process; they store what they learn under mu_ and wake the waiters through cv_. The run
 * counts as over only when the status is known and both pipes are closed, so the text is complete
 * by then.
 */
#include "tests/support/bot_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "lib/fd.h"
#include "lib/process.h"
#include "tests/support/files.h"
#include "tests/support/spawn.h"

// POSIX leaves it to the program to declare this variable.
extern "C" char** environ;

namespace testsupport {
namespace {

// Does not check the length: s must hold at least from + n characters, which logText() makes sure
// of first.
bool digits(std::string_view s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  return true;
}

std::vector<std::string> environmentFor(const EnvChanges& changes) {
  std::vector<std::string> env;
  auto nameOf = [](std::string_view entry) {
    return entry.substr(0, entry.find('='));
  };
  auto drop = [&](std::string_view name) {
    std::erase_if(env, [&](const std::string& e) { return nameOf(e) == name; });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  // Keeps a BOT_DEBUG from the tester's own shell out of the child. The changes are applied
  // afterwards, so a test can still set it.
  drop("BOT_DEBUG");
  // Removing the name first means it is never listed twice, and the last change to a name wins. A
  // change without a value only unsets it.
  for (const auto& [name, value] : changes) {
    drop(name);
    if (value) {
      env.push_back(name + "=" + *value);
    }
  }
  return env;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ExitStatus& s) {
  return os << (s.bySignal ? "killed by signal " : "exit status ") << s.value;
}

// Checks the shape and not the ranges, so "9999/99/99 99:99:99 x" gives "x". The result points
// into line and must not outlive it.
std::optional<std::string_view> logText(std::string_view line) {
  // "YYYY/MM/DD HH:MM:SS "
  if (line.size() < 20 || !digits(line, 0, 4) || line[4] != '/' ||
      !digits(line, 5, 2) || line[7] != '/' || !digits(line, 8, 2) ||
      line[10] != ' ' || !digits(line, 11, 2) || line[13] != ':' ||
      !digits(line, 14, 2) || line[16] != ':' || !digits(line, 17, 2) ||
      line[19] != ' ') {
    return std::nullopt;
  }
  return line.substr(20);
}

BotProcess::BotProcess(Options options)
    : argv0_(options.argv0.value_or(options.program)) {
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps other children from inheriting these ends; a stray copy of a write end would
  // hold the pipe open after this child is gone.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: "
                  << std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
    // Marks the run as already over, so waitForExit() and stop() return at once and no signal is
    // sent without a process.
    outClosed_ = errClosed_ = true;
    status_ = ExitStatus::exited(-1);
    return;
  }
  lib::Fd outRead(outPipe[0]);
  lib::Fd outWrite(outPipe[1]);
  lib::Fd errRead(errPipe[0]);
  lib::Fd errWrite(errPipe[1]);

  std::vector<std::string> argv = {argv0_};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  const lib::Result<pid_t> pid =
      spawnProcess(argv, {.program = options.program,
                          .env = environmentFor(options.env),
                          .out = Redirect::to(outWrite),
                          .err = Redirect::to(errWrite)});
  if (!pid) {
    ADD_FAILURE() << pid.error().text;
    outClosed_ = errClosed_ = true;
    status_ = ExitStatus::exited(-1);
    return;
  }
  // Set before the threads start, because the waiting thread reads it without the lock.
  pid_ = *pid;
  // While this process holds the write ends, the readers would never see the end of the output.
  outWrite.reset();
  errWrite.reset();

  threads_.emplace_back([this, fd = std::move(outRead)] {
    readInto(fd.get(), out_, outClosed_);
  });
  threads_.emplace_back([this, fd = std::move(errRead)] {
    readInto(fd.get(), err_, errClosed_);
  });
  threads_.emplace_back([this] {
    // Wait without reaping first: the process ID stays taken until the
    // status is recorded under mu_, so kill() under mu_ never reaches a
    // stranger that got the same ID.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) <
               0 &&
           errno == EINTR) {
    }
    // The child has already ended, so the waitpid() below does not block while holding the lock.
    std::scoped_lock lock(mu_);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFSIGNALED(st) ? ExitStatus::signaled(WTERMSIG(st))
                              : ExitStatus::exited(WEXITSTATUS(st));
    cv_.notify_all();
  });
}

// Joining cannot hang, since stop() returns only after the status is recorded and both readers are
// done.
BotProcess::~BotProcess() {
  (void)stop();
  for (auto& t : threads_) {
    t.join();
  }
  std::scoped_lock lock(mu_);
  if (!out_.empty()) {
    ADD_FAILURE() << "meetingbot wrote to standard output: " << out_;
  }
}

void BotProcess::readInto(int fd, std::string& into, bool& closed) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    std::scoped_lock lock(mu_);
    // A read error counts as the end too, so that nobody waits for a pipe that is no longer read.
    if (n <= 0) {
      closed = true;
      cv_.notify_all();
      return;
    }
    into.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
}

// Looks through everything written so far, including lines from before the call, and runs match
// with mu_ held. A last line without a line feed is not offered to it.
bool BotProcess::waitForLine(
    const std::function<bool(std::string_view line)>& match,
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::size_t scanned = 0;  // bytes of err_ already split into lines
  bool found = false;
  cv_.wait_for(lock, timeout, [&] {
    // Each wake-up goes on where the last one stopped: with "a\nb" the first line is tried and
    // scanned becomes 2, then "b" waits for its line feed.
    for (std::size_t lf = err_.find('\n', scanned); lf != std::string::npos;
         lf = err_.find('\n', scanned)) {
      if (match(std::string_view{err_}.substr(scanned, lf - scanned))) {
        found = true;
        return true;
      }
      scanned = lf + 1;
    }
    return errClosed_;
  });
  return found;
}

bool BotProcess::waitForEntry(std::string_view text,
                              std::chrono::milliseconds timeout) {
  return waitForLine(
      [&](std::string_view line) {
        auto t = logText(line);
        return t && *t == text;
      },
      timeout);
}

// nullopt means the time ran out before the status and the end of both pipes were all there.
std::optional<ExitStatus> BotProcess::waitForExit(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout,
               [&] { return status_ && outClosed_ && errClosed_; });
  if (!(status_ && outClosed_ && errClosed_)) {
    return std::nullopt;
  }
  return status_;
}

ExitStatus BotProcess::stop(std::chrono::milliseconds grace) {
  {
    std::scoped_lock lock(mu_);
    // No status under mu_ means the child is not yet reaped, so pid_ still belongs to it.
    if (!status_) {
      ::kill(pid_, SIGTERM);
    }
  }
  if (auto s = waitForExit(grace)) {
    return *s;
  }
  {
    std::scoped_lock lock(mu_);
    if (!status_) {
      ADD_FAILURE() << "meetingbot ignored SIGTERM; killing it";
      ::kill(pid_, SIGKILL);
    }
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return status_ && outClosed_ && errClosed_; });
  return *status_;
}

std::string BotProcess::stderrText() const {
  std::scoped_lock lock(mu_);
  return err_;
}

std::string BotProcess::stdoutText() const {
  std::scoped_lock lock(mu_);
  return out_;
}

std::vector<std::string> BotProcess::stderrLines() const {
  std::scoped_lock lock(mu_);
  return splitCompleteLines(err_);
}

std::vector<std::string> BotProcess::logEntries() const {
  std::vector<std::string> entries;
  for (const std::string& line : stderrLines()) {
    if (auto t = logText(line)) {
      // Copies the text, because t points into a line that goes away with the loop.
      entries.emplace_back(*t);
    }
  }
  return entries;
}

}  // namespace testsupport
