#include "lib/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/shortage.h"
#include "lib/spawn_setup.h"

namespace lib {
namespace {

// The first read buffer of runCapture. Answers are mostly well under this;
// longer output doubles the buffer as it comes. A small start keeps each
// waiting request from holding (and zero-filling) a large buffer.
constexpr std::size_t kFirstCapture = std::size_t{4} * 1024;

// A failed start of program, from e: the step that failed in its text
// (empty when the start itself failed) and the error number.
Error startError(const std::string& program, const Error& e) {
  return spawnsetup::startError(program, e.text, e.errnum);
}

struct Started {
  pid_t pid;
  Fd output;
};

// Starts argv with our environment, standard input and error on /dev/null
// and standard output on the descriptor out, and returns the process ID; a
// failure as spawnsetup::start gives it.
Result<pid_t> spawnWith(char* const* argv, int out) {
  using spawnsetup::StdSource;
  return spawnsetup::start(
      argv, "", nullptr,
      {StdSource{}, StdSource{.kind = StdSource::Kind::Descriptor, .fd = out},
       StdSource{}});
}

// One attempt: the child, or a failure as spawnWith gives it.
Result<Started> spawnOnce(char* const* argv) {
  int p[2];
  // Close-on-exec, so a child started meanwhile by another thread does not
  // inherit our write end and keep our reader from ever seeing end of file.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return Error{"pipe", errno};
  }
  Fd readEnd(p[0]);
  Fd writeEnd(p[1]);
  const Result<pid_t> pid = spawnWith(argv, writeEnd.get());
  if (!pid) {
    return pid.error();
  }
  // writeEnd closes on return, so only the child holds it.
  return Started{*pid, std::move(readEnd)};
}

// Starts args, waiting out a shortage until deadline.
Result<Started> spawnPiped(const std::vector<std::string>& args,
                           ShortageWait::Clock::time_point deadline) {
  if (args.empty()) {
    return Error{"cannot start a program: empty argument list"};
  }
  const std::vector<char*> argv = spawnsetup::execVector(args);

  ShortageWait shortage(deadline);
  for (;;) {
    Result<Started> started = spawnOnce(argv.data());
    if (started) {
      return std::move(*started);
    }
    if (!isLocalShortage(started.error().errnum) || !shortage.pause()) {
      return startError(args[0], started.error());
    }
  }
}

// What a wait status from waitpid(2) says.
Status exitStatus(int st) {
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) {
      return {};
    }
    return Error{"exit status " + std::to_string(WEXITSTATUS(st))};
  }
  if (WIFSIGNALED(st)) {
    return Error{"killed by signal " + std::to_string(WTERMSIG(st))};
  }
  return Error{"unexpected wait status " + std::to_string(st)};
}

Status waitFor(pid_t pid) {
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &st, 0);
    if (r == pid) {
      break;
    }
    if (r < 0 && errno != EINTR) {
      return Error{"waitpid: " + errnoText(errno)};
    }
  }
  return exitStatus(st);
}

// When a run of runCapture must end, on a clock that never jumps.
class Deadline {
 public:
  explicit Deadline(std::optional<std::chrono::milliseconds> limit) {
    if (limit) {
      at_ = std::chrono::steady_clock::now() + *limit;
    }
  }
  // The time point, far in the future without a limit.
  std::chrono::steady_clock::time_point at() const {
    return at_.value_or(std::chrono::steady_clock::time_point::max());
  }
  // Milliseconds left for poll(2): -1 without a limit, 0 once it passed.
  int pollTimeout() const {
    if (!at_) {
      return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *at_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        left.count(), 0, std::numeric_limits<int>::max()));
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> at_;
};

}  // namespace

ChildUsage usageOf(pid_t pid) {
  ChildUsage u;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return u;
  }
  char buf[4096];
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    return u;
  }
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const auto field = [&](std::string_view key) -> std::size_t {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) {
      return 0;
    }
    std::size_t i = at + key.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
      ++i;
    }
    std::size_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      v = v * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    return v;
  };
  // "State:\tZ (zombie)": its threads are gone, whatever it held.
  const std::size_t state = text.find("\nState:");
  if (state == std::string_view::npos) {
    return u;
  }
  const std::size_t code = text.find_first_not_of(" \t", state + 7);
  if (code == std::string_view::npos || text[code] == 'Z' ||
      text[code] == 'X') {
    return u;
  }
  u.tasks = field("\nThreads:");
  u.bytes = field("\nRssAnon:") * 1024;
  return u;
}

namespace {

// Looks at what a child holds while it works, on a schedule: 1 ms after it
// started, then at pauses that double up to a second, and keeps the most.
class UsageWatch {
 public:
  using Clock = std::chrono::steady_clock;
  UsageWatch(ChildUsage* out, pid_t pid) : out_(out), pid_(pid) {}

  // When to look next; max when nobody wants to know.
  Clock::time_point due() const {
    return out_ != nullptr ? due_ : Clock::time_point::max();
  }
  void look() {
    if (out_ == nullptr) {
      return;
    }
    const ChildUsage now = usageOf(pid_);
    out_->tasks = std::max(out_->tasks, now.tasks);
    out_->bytes = std::max(out_->bytes, now.bytes);
    due_ = Clock::now() + pause_;
    pause_ = std::min(pause_ * 2, kLongestPause);
  }

 private:
  static constexpr std::chrono::milliseconds kLongestPause{1000};
  ChildUsage* out_;
  pid_t pid_;
  Clock::time_point due_ = Clock::now() + std::chrono::milliseconds(1);
  std::chrono::milliseconds pause_{2};
};

// Waits until fd is readable or the deadline passes; false for the latter.
// A poll error counts as readable: the read that follows reports it. The
// watch looks at the child whenever it is due meanwhile.
bool waitReadable(int fd, const Deadline& deadline, UsageWatch& watch) {
  for (;;) {
    int timeout = deadline.pollTimeout();
    const auto due = watch.due();
    if (due != UsageWatch::Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          due - UsageWatch::Clock::now());
      const int untilDue = static_cast<int>(
          std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000));
      timeout = timeout < 0 ? untilDue : std::min(timeout, untilDue);
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n != 0 && !(n < 0 && errno == EINTR)) {
      return true;
    }
    if (n == 0) {
      if (deadline.pollTimeout() == 0) {
        return false;
      }
      if (UsageWatch::Clock::now() >= watch.due()) {
        watch.look();
      }
    }
  }
}

// Waits for pid to end, with the deadline: the exit status, or nullopt when
// the deadline passed first (pid is then still to be reaped).
std::optional<Status> waitUntil(pid_t pid, const Deadline& deadline) {
  if (deadline.pollTimeout() < 0) {
    return waitFor(pid);
  }
  // A pidfd becomes readable when the process ends.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.valid()) {
    UsageWatch unwatched(nullptr, pid);
    if (!waitReadable(pidfd.get(), deadline, unwatched)) {
      return std::nullopt;
    }
    return waitFor(pid);
  }
  // No pidfd (a kernel before 5.3, or no descriptor free): look again
  // every few milliseconds.
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      return exitStatus(st);
    }
    if (r < 0 && errno != EINTR) {
      return Status(Error{"waitpid: " + errnoText(errno)});
    }
    if (deadline.pollTimeout() == 0) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string durationText(std::chrono::milliseconds d) {
  return std::to_string(d.count()) + " ms";
}

}  // namespace

Result<std::string> runCapture(const std::vector<std::string>& argv,
                               const CaptureLimits& limits) {
  const Deadline deadline(limits.timeLimit);
  auto started = spawnPiped(argv, deadline.at());
  if (!started) {
    return started.error();
  }
  // One byte more than allowed is where reading stops: it proves the output
  // too long without taking any more of it.
  const std::size_t cap =
      limits.maxOutput == std::numeric_limits<std::size_t>::max()
          ? limits.maxOutput
          : limits.maxOutput + 1;
  // Read straight into the result: handler threads have small stacks.
  std::string out;
  std::size_t used = 0;
  int readErr = 0;
  bool timedOut = false;
  if (limits.usage != nullptr) {
    *limits.usage = {};
  }
  UsageWatch watch(limits.usage, started->pid);
  while (used < cap) {
    if ((limits.timeLimit || limits.usage != nullptr) &&
        !waitReadable(started->output.get(), deadline, watch)) {
      timedOut = true;
      break;
    }
    if (used == out.size()) {
      std::size_t grown = std::max(kFirstCapture, out.size() * 2);
      // Straight to the cap when it is near, rather than one more copy of
      // the whole buffer for the last few bytes.
      if (grown >= cap - std::min(cap, grown / 2)) {
        grown = cap;
      }
      out.resize(grown);
    }
    const ssize_t n =
        ::read(started->output.get(), out.data() + used, out.size() - used);
    if (n > 0) {
      // Its answer begins: a child that ends right after writing it may
      // still be at work now.
      if (used == 0) {
        watch.look();
      }
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readErr = errno;
      break;
    }
  }
  const bool tooLong = used == cap;
  // Closing first lets a child that still writes end on EPIPE.
  started->output.reset();
  std::optional<Status> waited;
  if (!timedOut && !tooLong) {
    waited = waitUntil(started->pid, deadline);
    timedOut = !waited.has_value();
  }
  if (timedOut || tooLong) {
    // Given back at once: such output may be large, and is not used.
    out = std::string();
    ::kill(started->pid, SIGKILL);
    (void)waitFor(started->pid);
    if (tooLong) {
      return Error{argv[0] + " wrote more than " +
                   std::to_string(limits.maxOutput) + " bytes"};
    }
    return Error{argv[0] + " did not end within " +
                 durationText(*limits.timeLimit)};
  }
  out.resize(used);
  if (readErr != 0) {
    return Error{"reading the output of " + argv[0] + ": " +
                 errnoText(readErr)};
  }
  if (!*waited) {
    return waited->error();
  }
  return out;
}

Result<Child> spawnReader(const std::vector<std::string>& argv) {
  auto started = spawnPiped(argv, ShortageWait::Clock::time_point::max());
  if (!started) {
    return started.error();
  }
  return Child(started->pid, std::move(started->output));
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_(std::move(other.output_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reap();
    pid_ = std::exchange(other.pid_, -1);
    output_ = std::move(other.output_);
  }
  return *this;
}

Child::~Child() { reap(); }

void Child::reap() {
  if (pid_ <= 0) {
    return;
  }
  output_.reset();
  ::kill(pid_, SIGKILL);
  (void)waitFor(pid_);
  pid_ = -1;
}

std::optional<Status> Child::waitWithin(std::chrono::milliseconds limit) {
  if (pid_ <= 0) {
    return Status(Error{"wait: the child was already waited for"});
  }
  std::optional<Status> s = waitUntil(pid_, Deadline(limit));
  if (s) {
    pid_ = -1;
  }
  return s;
}

void Child::signal(int signo) const {
  if (pid_ > 0) {
    ::kill(pid_, signo);
  }
}

Status Child::wait() {
  if (pid_ <= 0) {
    return Error{"wait: the child was already waited for"};
  }
  Status s = waitFor(pid_);
  pid_ = -1;
  return s;
}

void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

void ensureStdFds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open returns the lowest free descriptor, which is fd, since those
      // below it are open by now. Not close-on-exec: these are the standard
      // descriptors.
      const int got = ::open("/dev/null", O_RDWR);
      if (got >= 0 && got != fd) {
        ::close(got);
      }
    }
  }
}

}  // namespace lib
