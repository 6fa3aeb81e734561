#include "lib/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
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

#include "lib/procfs.h"
#include "lib/result.h"
#include "lib/shortage.h"
#include "lib/spawn_setup.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace lib {
namespace {

// What one read of a child's output takes at most. Reads go through one
// buffer of the loop's thread and are appended to the run's own output, so
// a run that waits holds no buffer at all.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

// How often a child's end is looked for when its pidfd could not be put on
// the loop's reactor.
constexpr std::chrono::milliseconds kEndPoll{5};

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

Footprint usageOf(pid_t pid) {
  const std::string status = processStatus(pid);
  // "State:\tZ (zombie)": its threads are gone, whatever it held.
  const std::optional<char> state = statusState(status);
  if (!state || *state == 'Z' || *state == 'X') {
    return {};
  }
  return {.tasks = static_cast<std::size_t>(
              statusField(status, "Threads").value_or(0)),
          .bytes = static_cast<std::size_t>(
              statusField(status, "RssAnon").value_or(0) * 1024)};
}

namespace {

// Waits until fd is readable or the deadline passes; false for the latter.
// A poll error counts as readable: the read that follows reports it.
bool waitReadable(int fd, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, deadline.pollTimeout());
    if (n != 0 && !(n < 0 && errno == EINTR)) {
      return true;
    }
    if (n == 0 && deadline.pollTimeout() == 0) {
      return false;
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
    if (!waitReadable(pidfd.get(), deadline)) {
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

// ---------------------------------------------------------------------------
// Children of the loop

namespace {

// A child's descriptors and timer are bound to the loop's own executor
// rather than a type-erased one: a run keeps three descriptors and a timer
// while it waits, and each type-erased executor takes 56 bytes.
using stream_descriptor = asio::posix::basic_stream_descriptor<LoopExecutor>;
using LoopTimer =
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, LoopExecutor>;

// The most of a failed child's error output that is kept: its first line,
// cut here.
constexpr std::size_t kMaxSaid = 300;

int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// What a siginfo from waitid(2) says.
Status exitStatusOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) {
      return {};
    }
    return Error{"exit status " + std::to_string(info.si_status)};
  }
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    return Error{"killed by signal " + std::to_string(info.si_status)};
  }
  return Error{"unexpected end of child: code " + std::to_string(info.si_code)};
}

// A child of the loop as started: its output (and error output, when it is
// kept) on pipes we read without blocking, and a pidfd to watch its end
// with (invalid while none could be had yet).
struct LoopStart {
  pid_t pid = -1;
  Fd output;
  Fd errors;
  Fd pidfd;
  int pidfdError = 0;  // why there is no pidfd
};

// What becomes of a child's error output: read, for its first line, or
// sent to /dev/null.
enum class ErrorOutput : bool { Dropped, Kept };

// One attempt to start argv. A child whose pidfd could not be had is
// returned all the same (it runs; its pidfd is asked for again), so a
// child is never started twice for one run.
Result<LoopStart> startOnce(char* const* argv, ErrorOutput errorOutput) {
  bool keepErrors = errorOutput == ErrorOutput::Kept;
  int out[2];
  // Close-on-exec, so a child started meanwhile by another thread does not
  // inherit our ends and keep our reader from ever seeing end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return Error{"pipe", errno};
  }
  Fd outRead(out[0]);
  Fd outWrite(out[1]);
  Fd errRead;
  Fd errWrite;
  if (keepErrors) {
    // Without a descriptor to spare for it, the child's error output goes
    // to /dev/null: its first line is a courtesy to the operator, and a
    // run that waited for two more descriptors might never get them.
    int err[2];
    if (::pipe2(err, O_CLOEXEC) == 0) {
      errRead.reset(err[0]);
      errWrite.reset(err[1]);
    } else if (!isLocalShortage(errno)) {
      return Error{"pipe", errno};
    } else {
      keepErrors = false;
    }
  }
  // A descriptor held for the pidfd, so that a child once started is
  // nearly always watched at once: waiting for room with a child already
  // running would hold its pipes while it waits.
  Fd forPidfd(::dup(outRead.get()));
  if (!forPidfd.valid()) {
    return Error{"dup", errno};
  }
  using spawnsetup::StdSource;
  const StdSource errTo =
      keepErrors
          ? StdSource{.kind = StdSource::Kind::Descriptor, .fd = errWrite.get()}
          : StdSource{};
  const Result<pid_t> pid = spawnsetup::start(
      argv, "", nullptr,
      {StdSource{},
       StdSource{.kind = StdSource::Kind::Descriptor, .fd = outWrite.get()},
       errTo});
  if (!pid) {
    return pid.error();
  }
  // The write ends close on return, so only the child holds them.
  setNonBlocking(outRead.get());
  if (errRead.valid()) {
    setNonBlocking(errRead.get());
  }
  forPidfd.reset();
  Fd pidfd(pidfdOpen(*pid));
  const int pidfdError = pidfd.valid() ? 0 : errno;
  return LoopStart{*pid, std::move(outRead), std::move(errRead),
                   std::move(pidfd), pidfdError};
}

// The threads that start children. posix_spawn holds its caller until the
// child has replaced itself with the program, a tenth of a millisecond or
// so; a few threads of their own keep a burst of starts from holding the
// loop. Fixed in number when the loop first starts a child.
//
// Starts take turns, a few for each thread: a start that waits its turn
// holds only its place in line, where one handed to the pool would hold
// its program's argument vector and a task there, and a burst hands a
// thousand runs to it at once.
class SpawnService final : public asio::execution_context::service {
 public:
  using key_type = SpawnService;
  static inline asio::execution_context::id id;
  explicit SpawnService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx),
        pool(threads()),
        starts(2 * threads()) {}
  asio::thread_pool pool;
  Turns starts;

  static std::size_t threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(n / 2, 1, kMaxSpawnThreads);
  }

 private:
  void shutdown() override {
    starts.clear();
    pool.join();
  }
};

SpawnService& spawnService(const Executor& ex) {
  return asio::use_service<SpawnService>(
      asio::query(ex, asio::execution::context));
}

// Runs startOnce on a thread of the pool and hands its outcome back to the
// caller's loop: one hand-off each way, and nothing of it kept once the
// outcome is back. In an optional: what is awaited must have a default.
Async<std::optional<Result<LoopStart>>> startOnPool(asio::thread_pool& pool,
                                                    char* const* argv,
                                                    ErrorOutput errors) {
  using Outcome = std::optional<Result<LoopStart>>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [&pool, argv, errors](auto handler) {
        asio::post(pool, [argv, errors, h = std::move(handler)]() mutable {
          Outcome got(startOnce(argv, errors));
          const auto back = asio::get_associated_executor(h);
          asio::post(back, [h = std::move(h), got = std::move(got)]() mutable {
            std::move(h)(std::move(got));
          });
        });
      },
      asio::use_awaitable);
}

// Starts argv, waiting in the loop's RoomWait while the machine is short.
Async<Result<LoopStart>> startWithRoom(const std::vector<std::string>& args,
                                       ErrorOutput errors) {
  if (args.empty()) {
    co_return Error{"cannot start a program: empty argument list"};
  }
  const std::vector<char*> argv = spawnsetup::execVector(args);
  const Executor ex = co_await asio::this_coro::executor;
  RoomWait& room = roomWait(ex);
  SpawnService& spawner = spawnService(ex);
  bool waited = false;
  for (;;) {
    auto attempt = startOnPool(spawner.pool, argv.data(), errors);
    std::optional<Result<LoopStart>> got = co_await std::move(attempt);
    Result<LoopStart> started = std::move(*got);
    if (started) {
      // Without a descriptor for its pidfd, the child runs on while room is
      // waited for, then its pidfd is asked for again.
      while (!started->pidfd.valid()) {
        if (!isLocalShortage(started->pidfdError)) {
          ::kill(started->pid, SIGKILL);
          (void)waitFor(started->pid);
          co_return startError(args[0],
                               Error{"pidfd_open", started->pidfdError});
        }
        waited = true;
        (void)co_await room.wait();
        started->pidfd.reset(pidfdOpen(started->pid));
        started->pidfdError = started->pidfd.valid() ? 0 : errno;
      }
      if (waited) {
        room.gotRoom();
      }
      co_return std::move(*started);
    }
    if (!isLocalShortage(started.error().errnum)) {
      co_return startError(args[0], started.error());
    }
    waited = true;
    (void)co_await room.wait();
  }
}

}  // namespace

// A child of the loop: its pipes and pidfd as the loop's descriptors.
// Timers and readers that act on it hold it through a shared pointer, so
// one that fires late finds it still there.
struct LoopChild::State {
  State(const Executor& loop, LoopStart s)
      : State(loopExecutor(loop), std::move(s)) {}
  State(const LoopExecutor& ex, LoopStart s)
      : pid(s.pid),
        output(ex, s.output.release()),
        errors(ex),
        pidfdHeld(s.pidfd.release()),
        pidfd(ex),
        timer(ex),
        errorsDone(true) {
    if (s.errors.valid()) {
      errors.assign(s.errors.release());
      errorsDone = false;
    }
  }
  ~State() {
    if (pid > 0) {
      // Nobody waited: killed, and reaped at once (a killed child ends
      // within moments).
      killNow();
      (void)reapNow();
      gaveRoomBack();
    }
  }

  void killNow() {
    if (pid > 0) {
      (void)::syscall(SYS_pidfd_send_signal, pidfdNum(), SIGKILL, nullptr, 0);
    }
  }
  // Reaps the child, waiting for its end if it has not come yet (the loop
  // makes the pidfd non-blocking, so waitid alone would not wait). The
  // caller says whether the room it held came back (gaveRoomBack).
  Status reapNow() {
    siginfo_t info{};
    int r = 0;
    for (;;) {
      r = ::waitid(static_cast<idtype_t>(P_PIDFD),
                   static_cast<id_t>(pidfdNum()), &info, WEXITED);
      if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
      if (errno == EAGAIN) {
        pollfd p{pidfdNum(), POLLIN, 0};
        (void)::poll(&p, 1, -1);
      }
    }
    pid = -1;
    if (r < 0) {
      return Error{"waitid: " + errnoText(errno)};
    }
    return exitStatusOf(info);
  }

  // Tells the loop's RoomWait that what this child held is free again. Not
  // for a child that failed for want of room of its own: its end frees
  // nothing that others could not have had, and waking a waiter for it
  // would only start another run that fails the same way.
  void gaveRoomBack() { roomWait().ended(); }

  RoomWait& roomWait() { return lib::roomWait(timer.get_executor()); }

  // The pidfd, however it is held.
  int pidfdNum() {
    return pidfd.is_open() ? pidfd.native_handle() : pidfdHeld.get();
  }
  // Whether the child has ended (and is yet to be reaped).
  bool endedNow() { return readableNow(pidfdNum()); }

  // Waits for the pidfd to become readable, or for the limit.
  Async<void> awaitEnd() {
    if (endedNow()) {
      co_return;
    }
    if (!pidfd.is_open()) {
      // On the loop's reactor only now: a run that waits for its output
      // keeps one descriptor there fewer.
      asio::error_code ec;
      pidfd.assign(pidfdHeld.get(), ec);
      if (!ec) {
        (void)pidfdHeld.release();
      }
    }
    if (pidfd.is_open()) {
      asio::error_code ec;
      co_await pidfd.async_wait(stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    // The reactor had no room for it: looked at every few milliseconds.
    while (!endedNow() && !late) {
      co_await sleepFor(kEndPoll);
    }
  }

  pid_t pid;
  stream_descriptor output;
  stream_descriptor errors;  // open while its error output is kept
  Fd pidfdHeld;              // the pidfd until it is waited on
  stream_descriptor pidfd;
  LoopTimer timer;  // a limit on what the child does
  std::uint64_t timerRound = 0;
  bool late = false;  // the limit passed
  // The first line of its error output, while it is kept.
  std::string said;
  bool saidDone = false;
  bool errorsDone;
  Signal errorsEnded;

  void closeOutput() {
    asio::error_code ignored;
    output.close(ignored);
  }
  void cancelErrors() {
    asio::error_code ignored;
    errors.cancel(ignored);
  }
  void endErrors() {
    asio::error_code ignored;
    errors.close(ignored);
    errorsDone = true;
    errorsEnded.notifyAll();
  }
};

namespace {

// What a child's time limit does when it passes, besides waking its waits.
enum class AtLimit : bool { Wake, Kill };

// Arms s's timer for limit: when it passes, late is set and the waits on
// the child are cancelled; AtLimit::Kill also ends the child.
void armLimit(const std::shared_ptr<LoopChild::State>& s,
              std::chrono::milliseconds limit, AtLimit atLimit) {
  const std::uint64_t round = ++s->timerRound;
  s->late = false;
  s->timer.expires_after(limit);
  s->timer.async_wait([s, round, atLimit](asio::error_code ec) {
    if (ec || s->timerRound != round || s->pid <= 0) {
      return;
    }
    s->late = true;
    if (atLimit == AtLimit::Kill) {
      s->killNow();
    }
    asio::error_code ignored;
    s->output.cancel(ignored);
    s->pidfd.cancel(ignored);
  });
}

void disarm(LoopChild::State& s) {
  ++s.timerRound;
  s.timer.cancel();
}

// Reads what is there into out, as Read says.
enum class Read { More, End, Failed };
Read readInto(int fd, std::string& out, std::size_t cap, int& err) {
  thread_local char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, std::min(kReadChunk, cap - out.size()));
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      if (out.size() == cap) {
        return Read::End;
      }
      continue;
    }
    if (n == 0) {
      return Read::End;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN) {
      return Read::More;
    }
    err = errno;
    return Read::Failed;
  }
}

// Reads what s's error output holds now, keeping the first line (cut at
// kMaxSaid bytes) and dropping the rest, and waits for more with a plain
// callback: a child that writes much there never blocks on it, and a
// waiting run keeps no coroutine for it.
void drainErrors(const std::shared_ptr<LoopChild::State>& s) {
  thread_local char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(s->errors.native_handle(), chunk, sizeof chunk);
    if (n > 0) {
      for (ssize_t i = 0; i < n && !s->saidDone; ++i) {
        if (chunk[i] == '\n' || s->said.size() >= kMaxSaid) {
          s->saidDone = true;
        } else {
          s->said.push_back(chunk[i]);
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      s->errors.async_wait(stream_descriptor::wait_read,
                           [s](asio::error_code ec) {
                             if (!ec) {
                               drainErrors(s);
                             } else {
                               s->endErrors();
                             }
                           });
      return;
    }
    s->endErrors();
    return;
  }
}

}  // namespace

namespace {

// What runCapture makes of a run that was read and reaped: its output, or
// why there is none. A failed run's error keeps the first line it said.
// Apart from runCapture, so that the texts it builds take no room in the
// frame of a run that waits.
Result<std::string> captured(const std::string& program,
                             const CaptureLimits& limits, bool timedOut,
                             bool tooLong, int readErr, Status& exit,
                             std::string& said, std::string& out) {
  if (tooLong) {
    return Error{program + " wrote more than " +
                 std::to_string(limits.maxOutput) + " bytes"};
  }
  if (timedOut) {
    return Error{
        program + " did not end within " + durationText(*limits.timeLimit),
        ETIMEDOUT};
  }
  if (readErr != 0) {
    return Error{"reading the output of " + program + ": " +
                 errnoText(readErr)};
  }
  if (!exit) {
    Error e = exit.error();
    e.said = std::move(said);
    return e;
  }
  return std::move(out);
}

// Reads what s's output holds now into out, up to cap bytes: false once
// there is no more to wait for (the end, cap, an error or the limit).
bool readMore(LoopChild::State& s, std::string& out, std::size_t cap,
              int& readErr) {
  const Read r = readInto(s.output.native_handle(), out, cap, readErr);
  return r == Read::More && !s.late;
}

}  // namespace

namespace {

// Starts argv as a child of the loop once a turn to start is free, with its
// error output kept. Apart from runCapture, so that what a start needs
// takes no room in the frame of a run that waits.
Async<Result<std::shared_ptr<LoopChild::State>>> startTurn(
    const std::vector<std::string>& argv) {
  const Executor ex = co_await asio::this_coro::executor;
  Turns& starts = spawnService(ex).starts;
  if (!starts.tryTake()) {
    auto turn = starts.take();
    co_await std::move(turn);
  }
  auto starting = startWithRoom(argv, ErrorOutput::Kept);
  Result<LoopStart> started = co_await std::move(starting);
  starts.give();
  if (!started) {
    co_return started.error();
  }
  auto s = std::make_shared<LoopChild::State>(ex, std::move(*started));
  if (!s->errorsDone) {
    drainErrors(s);
  }
  co_return s;
}

}  // namespace

Async<Result<std::string>> runCapture(std::vector<std::string> argv,
                                      CaptureLimits limits) {
  // One byte more than allowed is where reading stops: it proves the
  // output too long without taking any more of it.
  const std::size_t cap =
      limits.maxOutput == std::numeric_limits<std::size_t>::max()
          ? limits.maxOutput
          : limits.maxOutput + 1;
  for (bool waited = false;; waited = true) {
    auto starting = startTurn(argv);
    Result<std::shared_ptr<LoopChild::State>> started =
        co_await std::move(starting);
    if (!started) {
      co_return started.error();
    }
    LoopChild::State* const s = started->get();
    if (limits.timeLimit) {
      armLimit(*started, *limits.timeLimit, AtLimit::Kill);
    }
    std::string out;
    int readErr = 0;
    while (readMore(*s, out, cap, readErr)) {
      asio::error_code ec;
      co_await s->output.async_wait(
          stream_descriptor::wait_read,
          asio::redirect_error(asio::use_awaitable, ec));
    }
    const bool tooLong = out.size() == cap;
    // Closing first lets a child that still writes end on EPIPE.
    s->closeOutput();
    if (tooLong) {
      s->killNow();
    }
    co_await s->awaitEnd();
    if (s->late && !s->endedNow()) {
      // The limit passed while we waited for its end.
      s->killNow();
      co_await s->awaitEnd();
    }
    const bool timedOut = s->late;
    disarm(*s);
    Status exit = s->reapNow();
    if (!exit && !timedOut && !tooLong && readErr == 0 && !s->errorsDone) {
      // Its error output ends with it, unless a child of its own holds it.
      auto ending =
          s->errorsEnded.wait(Clock::now() + std::chrono::milliseconds(100));
      const bool ended = co_await std::move(ending);
      if (!ended) {
        s->cancelErrors();
      }
    }
    // A child that failed for want of room of its own (a thread it could
    // not start, memory it could not have) says so, and nothing it was to
    // do was done: it waits for room and runs again, like a start that was
    // refused.
    if (exit || timedOut || tooLong || readErr != 0 ||
        !namesLocalShortage(s->said)) {
      s->gaveRoomBack();
      if (exit && waited) {
        s->roomWait().gotRoom();
      }
      co_return captured(argv[0], limits, timedOut, tooLong, readErr, exit,
                         s->said, out);
    }
    // The ended child's descriptors go back before the wait.
    RoomWait& room = s->roomWait();
    started->reset();
    auto waiting = room.wait();
    (void)co_await std::move(waiting);
  }
}

Async<Result<LoopChild>> startReader(std::vector<std::string> argv) {
  const Executor ex = co_await asio::this_coro::executor;
  Result<LoopStart> started =
      co_await startWithRoom(argv, ErrorOutput::Dropped);
  if (!started) {
    co_return started.error();
  }
  co_return LoopChild(
      std::make_shared<LoopChild::State>(ex, std::move(*started)));
}

LoopChild::LoopChild(std::shared_ptr<State> s) : s_(std::move(s)) {}
LoopChild::LoopChild(LoopChild&&) noexcept = default;
LoopChild& LoopChild::operator=(LoopChild&&) noexcept = default;
LoopChild::~LoopChild() = default;

int LoopChild::pid() const { return s_->pid; }

bool LoopChild::readable() const {
  return s_->output.is_open() && readableNow(s_->output.native_handle());
}

Async<Result<std::size_t>> LoopChild::read(char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(s_->output.native_handle(), buf, size);
    if (n >= 0) {
      co_return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      co_return Error{"read: " + errnoText(errno), errno};
    }
    asio::error_code ec;
    co_await s_->output.async_wait(
        stream_descriptor::wait_read,
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) {
      co_return Error{"read: cancelled", ECANCELED};
    }
  }
}

void LoopChild::closeOutput() {
  asio::error_code ignored;
  s_->output.close(ignored);
}

void LoopChild::kill() { s_->killNow(); }

Async<std::optional<Status>> LoopChild::waitWithin(
    std::chrono::milliseconds limit) {
  if (s_->pid <= 0) {
    co_return Status(Error{"wait: the child was already waited for"});
  }
  if (!s_->endedNow()) {
    armLimit(s_, limit, AtLimit::Wake);
    co_await s_->awaitEnd();
    disarm(*s_);
    if (!s_->endedNow()) {
      co_return std::nullopt;
    }
  }
  const Status exit = s_->reapNow();
  s_->gaveRoomBack();
  co_return exit;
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
