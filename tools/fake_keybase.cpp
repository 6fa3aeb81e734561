// fake-keybase: a stand-in for the Keybase command-line client, for tests
// and benchmarks. Tests put it on PATH as "keybase" (a symlink).
//
// It is steered by one environment variable, FAKE_KEYBASE_DIR, a directory
// that holds its script files and receives its records. Without it, the
// directory fake-keybase in XDG_RUNTIME_DIR takes its place when there is
// one: as the real client reaches the service of the account whose runtime
// directory it is given, so a bot's environment alone decides which "service"
// answers it. Without either the fake gives its built-in answers and records
// nothing.
//
// Records, appended to files in FAKE_KEYBASE_DIR. Each line goes out in one
// write(2) on an O_APPEND descriptor, so lines of concurrent runs never mix:
//   invocations.log  one line per run: the whole argv, argv[0] included,
//                    joined by tabs, each argument escaped ("\\" for a
//                    backslash, "\t", "\n", "\r" for tab, line feed and
//                    carriage return).
//   requests.log     the JSON argument of each "chat api -m JSON", as it
//                    came, one per line.
//   listen.log       "start N T" when the Nth "chat api-listen" begins and
//                    "end N T" just before it ends on its own, T being
//                    CLOCK_MONOTONIC in nanoseconds (comparable across
//                    processes).
//   fds.log          only when the file exists (create it empty to switch
//                    this on): one line per run, the descriptors open when
//                    the run began, ascending and joined by spaces, then a
//                    tab and the run's line as in invocations.log.
//   answered.log     only when the file exists (create it empty): one line
//                    per run of a short command once its standard output has
//                    been written whole, before its ending: the run's
//                    process ID, a tab and its line as in invocations.log.
//
// Commands, and the keys that name their script files:
//   status -j           "status"   default: logged in as "quorvelbot" on
//                                  the device "quorvel-vps"
//   version -S -f s     "version"  default: "6.2.3\n"
//   chat api -m JSON    "api.METHOD", then "api"; METHOD is the request's
//                       "method" value (key matched in any letter case).
//                       Default: a success answer for "send", "reaction"
//                       and "advertisecommands", {"result":{}} otherwise.
//   chat api-listen ... "listen.N", then "listen"; N counts the starts of
//                       api-listen in this directory from 1. Default: no
//                       events, stays open.
//   anything else       "▶ ERROR unknown command" on stderr, exit status 2.
//
// The account's service, as the real client's boundary has it. These
// commands always talk to the service through its socket,
// keybase/keybased.sock in XDG_RUNTIME_DIR, and fail with status 1 and a
// line on stderr when no service answers there:
//   service        binds that socket, tells systemd it is ready when
//                  NOTIFY_SOCKET is set (READY=1), and serves until it is
//                  killed, `ctl stop` asks it to end (status 0, as a newer
//                  client ends the old service after an upgrade), or its
//                  script directory is gone. It starts logged in as the
//                  account whose device `login` provisioned, if any.
//   ctl stop       ends the service.
//   login NAME     provisions this host as a device of NAME: the login is
//                  kept in $HOME/.fake-keybase-device, so it outlives the
//                  service.
//   oneshot        logs KEYBASE_USERNAME in with KEYBASE_PAPERKEY (both
//                  must be set) for as long as the service runs: a restart
//                  of the service forgets it. Its key is "oneshot": an
//                  "oneshot.end" that does not exit 0 is a login that fails
//                  (nothing is logged in; "oneshot.err" is its error text).
// When the script directory holds a file named needs-service, every other
// command needs the service too, as the real client's commands do with
// KEYBASE_NO_AUTO_FORK=1 (the fake never starts a service of its own), and
// "status -j" without a "status.out" script says as whom the service is
// logged in, or that it is not.
//
// Script files, each looked up for the specific key first, then for the
// general one (so "listen.2.end" overrides "listen.end" for the second
// start only):
//   KEY.out       standard output, byte for byte, instead of the default.
//                 For api-listen: the event lines; it may be a FIFO. It is
//                 copied a piece at a time, so a run holds little of it.
//   KEY.err       standard error, byte for byte.
//   KEY.delay     milliseconds to wait before answering.
//   KEY.interval  api-listen only: microseconds to wait before each line
//                 (the lines then go out one write each).
//   KEY.pipe      api-listen only: N: before its events go out, the pipe
//                 of standard output is made to hold N bytes (F_SETPIPE_SZ;
//                 the kernel allows up to /proc/sys/fs/pipe-max-size), so
//                 that one write of up to N bytes lands whole before its
//                 reader reads. A pipe that cannot be so sized ends the run
//                 with status 3.
//   KEY.end       what happens after the output: "exit N" ends with status
//                 N, "signal N" kills the fake with signal N, "stay" keeps
//                 standard output open until its reader goes away, and
//                 "follow" (api-listen) also keeps passing on whatever is
//                 appended to KEY.out, and "linger" closes standard output
//                 but runs on until it is killed. "until NAME" stays like
//                 "stay" until a file NAME appears in FAKE_KEYBASE_DIR, then
//                 exits with status 0 (at once when it is already there),
//                 so a test can hold any number of runs and let them all go
//                 at once. "hang" keeps standard output open and runs on
//                 whatever its reader does, until it is killed: a client
//                 that never ends. Default "exit 0"; for api-listen "stay".
//                 A run that lingers or hangs also ends once its script
//                 directory is gone, so a test that fails leaves nothing
//                 running for long.
//   KEY.tasks     N: the run holds N tasks (itself and N-1 threads that
//                 live until it ends) from its start, before its request
//                 or its start is recorded in requests.log or listen.log. A
//                 run that cannot start them writes why on stderr and
//                 exits with status 4, recorded only in invocations.log.
//   KEY.select    chat api only, looked up for "api.METHOD" and then "api":
//                 lines of TEXT, a tab and NAME. The first line whose TEXT
//                 occurs in the request's JSON makes NAME the run's first
//                 key, before "api.METHOD" and "api", so that NAME.out,
//                 NAME.end, NAME.delay, ... steer those requests only (such
//                 as: conversation_id":"slow<TAB>slow).

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/files.h"

#include <time.h>

namespace {

constexpr std::string_view kDefaultStatus = R"({
    "Username": "quorvelbot",
    "UserID": "2c35b60d5ca83b01821c72ba9e708a19",
    "Device": {
        "type": "desktop",
        "name": "quorvel-vps",
        "deviceID": "e482788933f65489d17732e45e6c3a18",
        "status": 0
    },
    "LoggedIn": true,
    "SessionIsValid": true,
    "Client": {
        "Version": "6.2.3-20231016165032+c9f1ba2fd7"
    }
}
)";
constexpr std::string_view kDefaultVersion = "6.2.3\n";

std::string dir;  // FAKE_KEYBASE_DIR, or empty
// Read once at start, from the environment (empty when unset).
std::string runtimeDir;    // XDG_RUNTIME_DIR
std::string homeDir;       // HOME
std::string notifySocket;  // NOTIFY_SOCKET

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::_Exit(3);
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string path(std::string_view name) {
  return dir + "/" + std::string(name);
}

// Appends line and a line feed to the record file name, in one write.
void record(std::string_view name, std::string_view line) {
  if (dir.empty()) {
    return;
  }
  const int fd = ::open(path(name).c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::_Exit(3);
  }
  std::string text(line);
  text.push_back('\n');
  writeAll(fd, text);
  ::close(fd);
}

// The path of the script file KEY.suffix for the first key that has one.
std::optional<std::string> scriptPath(const std::vector<std::string>& keys,
                                      std::string_view suffix) {
  if (dir.empty()) {
    return std::nullopt;
  }
  for (const auto& key : keys) {
    std::string p = path(key + "." + std::string(suffix));
    if (::access(p.c_str(), F_OK) == 0) {
      return p;
    }
  }
  return std::nullopt;
}

std::optional<std::string> script(const std::vector<std::string>& keys,
                                  std::string_view suffix) {
  auto p = scriptPath(keys, suffix);
  if (!p) {
    return std::nullopt;
  }
  return testsupport::readFileIfPresent(*p);
}

long number(std::string_view text) {
  std::string s(text);
  return std::strtol(s.c_str(), nullptr, 10);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' ||
                        s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  return s;
}

void sleepFor(long long nanos) {
  if (nanos <= 0) {
    return;
  }
  timespec ts{static_cast<time_t>(nanos / 1000000000LL),
              static_cast<long>(nanos % 1000000000LL)};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long long monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string escapeArg(std::string_view a) {
  std::string out;
  for (char c : a) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The descriptors open in this process, ascending, joined by spaces; the
// one that lists them is left out.
std::string openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) {
    std::_Exit(3);
  }
  std::vector<long> fds;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread, and d is ours alone
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.' && number(e->d_name) != ::dirfd(d)) {
      fds.push_back(number(e->d_name));
    }
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (const long fd : fds) {
    if (!out.empty()) {
      out.push_back(' ');
    }
    out += std::to_string(fd);
  }
  return out;
}

// Blocks until the file name appears in the script directory, then ends
// with status 0, or until the reader of standard output goes away. A run
// looks every 50 ms: thousands of runs may wait at once, more than the
// inotify instances a user may hold.
[[noreturn]] void stayUntil(const std::string& name) {
  const std::string p = path(name);
  pollfd out{1, 0, 0};
  for (;;) {
    if (::access(p.c_str(), F_OK) == 0) {
      std::_Exit(0);
    }
    const int n = ::poll(&out, 1, 50);
    if (n > 0 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      std::_Exit(0);
    }
  }
}

// Blocks until the reader of standard output goes away.
[[noreturn]] void stayOpen() {
  pollfd p{1, 0, 0};
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      std::_Exit(0);
    }
  }
}

// Runs on until killed, or until the script directory is gone: the test
// that made it has ended, and nobody will kill this run any more.
[[noreturn]] void runOn() {
  for (;;) {
    if (!dir.empty() && ::access(dir.c_str(), F_OK) != 0) {
      std::_Exit(0);
    }
    sleepFor(1000000000LL);
  }
}

struct Ending {
  enum class Kind {
    Exit,
    Signal,
    Stay,
    Follow,
    Linger,
    Hang,
    Until
  } kind = Kind::Exit;
  int value = 0;
  std::string file;  // Until: the file whose appearance ends the run
};

Ending parseEnding(std::optional<std::string> text, Ending fallback) {
  if (!text) {
    return fallback;
  }
  std::string_view t = trim(*text);
  Ending e;
  if (t.rfind("exit", 0) == 0) {
    e.kind = Ending::Kind::Exit;
    e.value = static_cast<int>(number(trim(t.substr(4))));
  } else if (t.rfind("signal", 0) == 0) {
    e.kind = Ending::Kind::Signal;
    e.value = static_cast<int>(number(trim(t.substr(6))));
  } else if (t == "stay") {
    e.kind = Ending::Kind::Stay;
  } else if (t == "follow") {
    e.kind = Ending::Kind::Follow;
  } else if (t == "linger") {
    e.kind = Ending::Kind::Linger;
  } else if (t == "hang") {
    e.kind = Ending::Kind::Hang;
  } else if (t.rfind("until ", 0) == 0 && !trim(t.substr(6)).empty()) {
    e.kind = Ending::Kind::Until;
    e.file = std::string(trim(t.substr(6)));
  } else {
    writeAll(2, "fake-keybase: bad ending: " + std::string(t) + "\n");
    std::_Exit(3);
  }
  return e;
}

[[noreturn]] void finish(const Ending& e) {
  switch (e.kind) {
    case Ending::Kind::Signal:
      (void)::signal(e.value, SIG_DFL);
      (void)::raise(e.value);
      std::_Exit(128 + e.value);
    case Ending::Kind::Stay:
    case Ending::Kind::Follow:
      stayOpen();
    case Ending::Kind::Linger:
      ::close(1);
      runOn();
    case Ending::Kind::Hang:
      runOn();
    case Ending::Kind::Until:
      stayUntil(e.file);
    case Ending::Kind::Exit:
      break;
  }
  std::_Exit(e.value);
}

void* holdTask(void* /*arg*/) {
  for (;;) {
    ::pause();
  }
}

// Starts the threads that KEY.tasks asks for, or ends the run with status 4.
void startTasks(const std::vector<std::string>& keys) {
  const std::optional<std::string> text = script(keys, "tasks");
  if (!text) {
    return;
  }
  const long tasks = number(trim(*text));
  for (long i = 1; i < tasks; ++i) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
      (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      (void)pthread_attr_setstacksize(&attr, std::size_t{64} * 1024);
      pthread_t thread;
      rc = pthread_create(&thread, &attr, &holdTask, nullptr);
      pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
      // The other threads only pause, and strerror is not called there.
      const std::string why =
          std::strerror(rc);  // NOLINT(concurrency-mt-unsafe)
      writeAll(2, "fake-keybase: cannot start task " + std::to_string(i + 1) +
                      " of " + std::to_string(tasks) + ": " + why + "\n");
      std::_Exit(4);
    }
  }
}

// Copies the file at p to standard output, a piece at a time.
void copyOut(const std::string& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::_Exit(3);
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::_Exit(3);
    }
    writeAll(1, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

// Answers a short command: delay, stderr, stdout, then the ending. line is
// the run's line as in invocations.log.
[[noreturn]] void answer(const std::vector<std::string>& keys,
                         std::string_view fallbackOut, std::string_view line) {
  if (auto d = script(keys, "delay")) {
    sleepFor(number(trim(*d)) * 1000000LL);
  }
  if (auto err = script(keys, "err")) {
    writeAll(2, *err);
  }
  if (auto out = scriptPath(keys, "out")) {
    copyOut(*out);
  } else {
    writeAll(1, fallbackOut);
  }
  if (!dir.empty() && ::access(path("answered.log").c_str(), F_OK) == 0) {
    record("answered.log",
           std::to_string(::getpid()) + "\t" + std::string(line));
  }
  finish(parseEnding(script(keys, "end"), Ending{}));
}

// The first key of a chat api request that a KEY.select line picks for
// json, if any.
std::optional<std::string> selectedKey(const std::vector<std::string>& keys,
                                       std::string_view json) {
  const std::optional<std::string> rules = script(keys, "select");
  if (!rules) {
    return std::nullopt;
  }
  std::string_view rest = *rules;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view rule = rest.substr(0, lf);
    rest =
        lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    const std::size_t tab = rule.find('\t');
    if (tab == std::string_view::npos) {
      continue;
    }
    const std::string_view name = trim(rule.substr(tab + 1));
    if (!name.empty() && json.find(rule.substr(0, tab)) != std::string::npos) {
      return std::string(name);
    }
  }
  return std::nullopt;
}

// The request's "method" value, lower-cased; empty when there is none.
std::string methodOf(std::string_view json) {
  for (std::size_t i = json.find('"'); i != std::string_view::npos;
       i = json.find('"', i + 1)) {
    std::string_view rest = json.substr(i);
    if (rest.size() < 8) {
      break;
    }
    bool match = true;
    constexpr std::string_view kKey = "\"method\"";
    for (std::size_t j = 0; j < kKey.size(); ++j) {
      char c = rest[j];
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
      if (c != kKey[j]) {
        match = false;
        break;
      }
    }
    if (!match) {
      continue;
    }
    std::size_t k = i + kKey.size();
    while (k < json.size() && (json[k] == ' ' || json[k] == '\t')) {
      ++k;
    }
    if (k >= json.size() || json[k] != ':') {
      continue;
    }
    ++k;
    while (k < json.size() && (json[k] == ' ' || json[k] == '\t')) {
      ++k;
    }
    if (k >= json.size() || json[k] != '"') {
      return "";
    }
    const std::size_t end = json.find('"', k + 1);
    if (end == std::string_view::npos) {
      return "";
    }
    std::string m(json.substr(k + 1, end - k - 1));
    for (char& c : m) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return m;
  }
  return "";
}

std::string_view defaultAnswer(std::string_view method) {
  if (method == "send") {
    return "{\"result\":{\"message\":\"message sent\",\"id\":1}}\n";
  }
  if (method == "reaction") {
    return "{\"result\":{\"message\":\"message reacted to\",\"id\":1}}\n";
  }
  if (method == "advertisecommands") {
    return "{\"result\":{\"rateLimits\":[{\"name\":\"chat\","
           "\"callsRemaining\":8936,\"windowReset\":130,\"maxCalls\":9000}]}}"
           "\n";
  }
  return "{\"result\":{}}\n";
}

// Counts this start of api-listen among all starts in the directory.
long countListenStart() {
  if (dir.empty()) {
    return 1;
  }
  const int fd = ::open(path("listen.count").c_str(),
                        O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::_Exit(3);
  }
  ::flock(fd, LOCK_EX);
  writeAll(fd, "x");
  struct stat st {};
  ::fstat(fd, &st);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return static_cast<long>(st.st_size);
}

// Copies fd to standard output until end of file; with an interval, line by
// line with a pause before each.
void pump(int fd, long intervalMicros, std::string& partial) {
  char buf[1 << 20];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) {
      return;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::_Exit(3);
    }
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (intervalMicros <= 0) {
      writeAll(1, chunk);
      continue;
    }
    partial.append(chunk);
    std::size_t start = 0;
    for (std::size_t lf = partial.find('\n'); lf != std::string::npos;
         lf = partial.find('\n', start)) {
      sleepFor(intervalMicros * 1000LL);
      const std::string_view all = partial;
      writeAll(1, all.substr(start, lf + 1 - start));
      start = lf + 1;
    }
    partial.erase(0, start);
  }
}

// Passes on what is appended to the file at p (already read up to fd's
// offset) until the reader of standard output goes away.
[[noreturn]] void follow(const std::string& p, int fd, long intervalMicros,
                         std::string& partial) {
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0 || ::inotify_add_watch(in, p.c_str(), IN_MODIFY) < 0) {
    std::_Exit(3);
  }
  for (;;) {
    // Read after arming the watch, so nothing appended meanwhile is missed.
    pump(fd, intervalMicros, partial);
    pollfd fds[2] = {{1, 0, 0}, {in, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      std::_Exit(0);
    }
    char events[4096];
    while (::read(in, events, sizeof events) > 0) {
    }
  }
}

[[noreturn]] void listen() {
  const long n = countListenStart();
  const std::vector<std::string> keys = {"listen." + std::to_string(n),
                                         "listen"};
  startTasks(keys);
  record("listen.log",
         "start " + std::to_string(n) + " " + std::to_string(monotonicNanos()));
  if (auto d = script(keys, "delay")) {
    sleepFor(number(trim(*d)) * 1000000LL);
  }
  if (auto err = script(keys, "err")) {
    writeAll(2, *err);
  }
  long interval = 0;
  if (auto i = script(keys, "interval")) {
    interval = number(trim(*i));
  }
  if (auto size = script(keys, "pipe")) {
    if (::fcntl(1, F_SETPIPE_SZ, static_cast<int>(number(trim(*size)))) < 0) {
      writeAll(2, "fake-keybase: cannot resize its output pipe\n");
      std::_Exit(3);
    }
  }
  const Ending ending =
      parseEnding(script(keys, "end"), Ending{Ending::Kind::Stay, 0, {}});
  std::string partial;
  if (auto p = scriptPath(keys, "out")) {
    const int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::_Exit(3);
    }
    pump(fd, interval, partial);
    if (ending.kind == Ending::Kind::Follow) {
      follow(*p, fd, interval, partial);
    }
    ::close(fd);
  }
  if (!partial.empty()) {
    writeAll(1, partial);
  }
  if (ending.kind == Ending::Kind::Exit ||
      ending.kind == Ending::Kind::Signal) {
    record("listen.log",
           "end " + std::to_string(n) + " " + std::to_string(monotonicNanos()));
  }
  finish(ending);
}

// The account's service: where it listens, and what it remembers.

std::string serviceSocket() { return runtimeDir + "/keybase/keybased.sock"; }

std::string devicePath() { return homeDir + "/.fake-keybase-device"; }

// An AF_UNIX address for path; false when it does not fit.
bool socketAddress(const std::string& p, sockaddr_un& a, socklen_t& length) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  if (p.empty() || p.size() >= sizeof a.sun_path) {
    return false;
  }
  std::memcpy(a.sun_path, p.data(), p.size());
  if (a.sun_path[0] == '@') {
    a.sun_path[0] = '\0';  // an abstract name, as NOTIFY_SOCKET may give
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size());
  } else {
    length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  }
  return true;
}

// Reads one line (without its line feed) from fd; what came when it ends
// without one.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 4096) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || c == '\n') {
      break;
    }
    line.push_back(c);
  }
  return line;
}

// Sends request to the service and returns its one-line answer; nullopt,
// with errno set, when no service answers.
std::optional<std::string> askService(std::string_view request) {
  sockaddr_un a{};
  socklen_t length = 0;
  if (!socketAddress(serviceSocket(), a, length)) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::nullopt;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return std::nullopt;
  }
  writeAll(fd, std::string(request) + "\n");
  std::string answer = readLine(fd);
  ::close(fd);
  return answer;
}

// askService, ending the run with status 1 and the reason on stderr when no
// service answers.
std::string needService(std::string_view request) {
  std::optional<std::string> answer = askService(request);
  if (!answer) {
    const std::string why =
        std::strerror(errno);  // NOLINT(concurrency-mt-unsafe): one thread
    writeAll(2, "\xe2\x96\xb6 ERROR the Keybase service is not running (" +
                    serviceSocket() + ": " + why + ")\n");
    std::_Exit(1);
  }
  return *answer;
}

// Tells the service manager, if there is one, that the service is up.
void notifyReady() {
  sockaddr_un a{};
  socklen_t length = 0;
  if (!socketAddress(notifySocket, a, length)) {
    return;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::_Exit(3);
  }
  constexpr std::string_view kReady = "READY=1\n";
  (void)::sendto(fd, kReady.data(), kReady.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&a), length);
  ::close(fd);
}

// The service: one request a connection, one line each way, until it is
// told to stop, killed, or its script directory is gone.
[[noreturn]] void serve() {
  std::string user(
      trim(testsupport::readFileIfPresent(devicePath()).value_or("")));
  (void)::mkdir((runtimeDir + "/keybase").c_str(), 0700);
  const std::string p = serviceSocket();
  sockaddr_un a{};
  socklen_t length = 0;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)::unlink(p.c_str());  // what a service that was killed left
  if (fd < 0 || !socketAddress(p, a, length) ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0 ||
      ::listen(fd, 64) != 0) {
    const std::string why =
        std::strerror(errno);  // NOLINT(concurrency-mt-unsafe): one thread
    writeAll(2, "fake-keybase: cannot listen on " + p + ": " + why + "\n");
    std::_Exit(1);
  }
  notifyReady();
  for (;;) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 1000) <= 0) {
      if (!dir.empty() && ::access(dir.c_str(), F_OK) != 0) {
        std::_Exit(0);
      }
      continue;
    }
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      continue;
    }
    const std::string request = readLine(c);
    std::string answer = "ok";
    if (request == "status") {
      answer = user;
    } else if (request.rfind("login ", 0) == 0) {
      user = request.substr(6);
      if (!testsupport::storeFile(devicePath(), user + "\n")) {
        answer = "cannot store the device";
      }
    } else if (request.rfind("oneshot ", 0) == 0) {
      user = request.substr(8);
    }
    writeAll(c, answer + "\n");
    ::close(c);
    if (request == "stop") {
      std::_Exit(0);
    }
  }
}

// "status -j" as the service answers it: logged in as its user, or not.
std::string serviceStatus(const std::string& user) {
  if (user.empty()) {
    return "{\n    \"Username\": \"\",\n    \"UserID\": \"\",\n    \"Device\": "
           "null,\n    \"LoggedIn\": false,\n    \"SessionIsValid\": "
           "false\n}\n";
  }
  std::string status(kDefaultStatus);
  const std::string name = "\"quorvelbot\"";
  status.replace(status.find(name), name.size(), "\"" + user + "\"");
  return status;
}

[[noreturn]] void oneshot(std::string_view line) {
  const std::vector<std::string> keys = {"oneshot"};
  // One thread.
  const char* user =
      std::getenv("KEYBASE_USERNAME");  // NOLINT(concurrency-mt-unsafe)
  const char* key =
      std::getenv("KEYBASE_PAPERKEY");  // NOLINT(concurrency-mt-unsafe)
  if (user == nullptr || *user == '\0' || key == nullptr || *key == '\0') {
    writeAll(2,
             "\xe2\x96\xb6 ERROR oneshot needs KEYBASE_USERNAME and "
             "KEYBASE_PAPERKEY\n");
    std::_Exit(1);
  }
  (void)needService("ping");
  const Ending ending = parseEnding(script(keys, "end"), Ending{});
  if (ending.kind == Ending::Kind::Exit && ending.value == 0) {
    (void)needService("oneshot " + std::string(user));
  }
  answer(keys, "", line);
}

}  // namespace

int main(int argc, char** argv) {
  // One thread, at start.
  if (const char* d =
          std::getenv("FAKE_KEYBASE_DIR")) {  // NOLINT(concurrency-mt-unsafe)
    dir = d;
  } else if (const char* runtime =
                 std::getenv(  // NOLINT(concurrency-mt-unsafe)
                     "XDG_RUNTIME_DIR")) {
    const std::string service = std::string(runtime) + "/fake-keybase";
    struct stat st {};
    if (::stat(service.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      dir = service;
    }
  }
  for (auto [name, value] :
       {std::pair{"XDG_RUNTIME_DIR", &runtimeDir}, std::pair{"HOME", &homeDir},
        std::pair{"NOTIFY_SOCKET", &notifySocket}}) {
    if (const char* v = std::getenv(name)) {  // NOLINT(concurrency-mt-unsafe)
      *value = v;
    }
  }
  const std::vector<std::string> args(argv, argv + argc);
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      line.push_back('\t');
    }
    line += escapeArg(args[i]);
  }
  // Listed before anything here opens a file.
  if (!dir.empty() && ::access(path("fds.log").c_str(), F_OK) == 0) {
    record("fds.log", openDescriptors() + "\t" + line);
  }
  record("invocations.log", line);

  auto is = [&](std::initializer_list<std::string_view> want) {
    if (args.size() != want.size() + 1) {
      return false;
    }
    std::size_t i = 1;
    for (std::string_view w : want) {
      if (args[i++] != w) {
        return false;
      }
    }
    return true;
  };

  if (is({"service"})) {
    serve();
  }
  if (is({"ctl", "stop"})) {
    (void)needService("stop");
    std::_Exit(0);
  }
  if (args.size() == 3 && args[1] == "login" && !args[2].empty()) {
    const std::string reply = needService("login " + args[2]);
    if (reply != "ok") {
      writeAll(2, "\xe2\x96\xb6 ERROR " + reply + "\n");
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  if (is({"oneshot"})) {
    oneshot(line);
  }
  // As the real client's commands do when they may not start a service of
  // their own.
  const bool needsService =
      !dir.empty() && ::access(path("needs-service").c_str(), F_OK) == 0;
  if (needsService) {
    (void)needService("ping");
  }

  if (is({"status", "-j"})) {
    startTasks({"status"});
    if (needsService && !scriptPath({"status"}, "out")) {
      answer({"status"}, serviceStatus(needService("status")), line);
    }
    answer({"status"}, kDefaultStatus, line);
  }
  if (is({"version", "-S", "-f", "s"})) {
    startTasks({"version"});
    answer({"version"}, kDefaultVersion, line);
  }
  if (args.size() == 5 && args[1] == "chat" && args[2] == "api" &&
      args[3] == "-m") {
    const std::string method = methodOf(args[4]);
    std::vector<std::string> keys = {"api." + method, "api"};
    if (std::optional<std::string> first = selectedKey(keys, args[4])) {
      keys.insert(keys.begin(), std::move(*first));
    }
    startTasks(keys);
    record("requests.log", args[4]);
    answer(keys, defaultAnswer(method), line);
  }
  if (args.size() >= 3 && args[1] == "chat" && args[2] == "api-listen") {
    listen();
  }
  writeAll(2, "\xe2\x96\xb6 ERROR unknown command\n");
  return 2;
}
