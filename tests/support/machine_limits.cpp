/*
 * Runs the bot through a burst of events while the machine holds it to a limit, then checks its
 * replies and its log. The limit reaches the bot through a command prefix that enters a cgroup,
 * sets a resource limit, or sets one and changes user. Both checks keep one order: meeting
 * service, limit, fake client's script, bot, sampling while replies come, end of the bot, tally.
 * Cgroup stands for one directory, whose files take the limits and give the figures, and which its
 * destructor removes once no process is left in it.
 */
#include "tests/support/machine_limits.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "jitsi.h"
#include "lib/process.h"
#include "lib/result.h"
#include "tests/support/process_watch.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

using namespace std::chrono_literals;
namespace {

// Keeps empty pieces: "a,,b" gives three words and an empty text gives one empty word, so the
// result is never empty.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = s.find(sep, from);
    // On the last piece at is npos, and at - from is still at least as long as what is left, so
    // substr takes the rest.
    out.emplace_back(s.substr(from, at - from));
    if (at == std::string_view::npos) {
      return out;
    }
    from = at + 1;
  }
}

bool contains(const std::vector<std::string>& list, std::string_view word) {
  for (const std::string& w : list) {
    if (w == word) {
      return true;
    }
  }
  return false;
}

std::string errnoText() {
  return std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
}

// Where this process's cgroup for controller lies: the directory, and
// whether it is in the unified (v2) hierarchy. A v1 hierarchy that holds the
// controller wins, as it does in the kernel.
struct Place {
  std::string dir;
  bool v2 = false;
};

// Works in two steps: mountinfo tells where the hierarchy is mounted, /proc/self/cgroup tells this
// process's path inside it, and the two are joined into a directory.
lib::Result<Place> ownCgroup(std::string_view controller) {
  // /proc/self/mountinfo: ID PARENT DEV ROOT MOUNTPOINT OPTIONS... - TYPE
  // SOURCE SUPEROPTIONS
  std::string v1Root;
  std::string v1Mount;
  std::string v2Root;
  std::string v2Mount;
  std::istringstream mounts(readFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    const std::vector<std::string> f = split(line, ' ');
    // Fields 0 to 5 are fixed, and a varying number of optional fields follows them, so the "-"
    // has to be searched for. Type, source and super options are counted from it.
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") {
      ++dash;
    }
    if (f.size() < 5 || dash + 3 >= f.size()) {
      continue;
    }
    // A v1 mount names its controllers among its super options, so "rw,memory" matches "memory". A
    // later v1 match replaces an earlier one, while for v2 the first mount is kept.
    if (f[dash + 1] == "cgroup" &&
        contains(split(f[dash + 3], ','), controller)) {
      v1Root = f[3];
      v1Mount = f[4];
    } else if (f[dash + 1] == "cgroup2" && v2Mount.empty()) {
      v2Root = f[3];
      v2Mount = f[4];
    }
  }
  if (v1Mount.empty() && v2Mount.empty()) {
    return lib::Error{"no cgroup hierarchy is mounted here"};
  }
  const bool v2 = v1Mount.empty();
  // /proc/self/cgroup: ID:CONTROLLERS:PATH, and 0::PATH for v2.
  std::istringstream own(readFile("/proc/self/cgroup"));
  for (std::string line; std::getline(own, line);) {
    const std::size_t a = line.find(':');
    const std::size_t b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      continue;
    }
    // "5:cpu,memory:/x" gives "cpu,memory", and "0::/x" gives the empty list that marks the v2
    // line. Colons further on stay part of the path.
    const std::string controllers = line.substr(a + 1, b - a - 1);
    if (v2 ? controllers.empty()
           : contains(split(controllers, ','), controller)) {
      std::string path = line.substr(b + 1);
      const std::string& root = v2 ? v2Root : v1Root;
      // The mount may show only a subtree of the hierarchy, and then its root must not appear
      // twice. With root /a mounted on /sys/fs/cgroup, the path /a/b becomes /sys/fs/cgroup/b.
      if (root != "/" && path.starts_with(root)) {
        path.erase(0, root.size());
      }
      return Place{(v2 ? v2Mount : v1Mount) + path, v2};
    }
  }
  return lib::Error{"this process's " + std::string(controller) +
                    " cgroup is not in /proc/self/cgroup"};
}

double mib(long kib) { return static_cast<double>(kib) / 1024; }

}  // namespace

lib::Result<std::unique_ptr<Cgroup>> Cgroup::create(
    std::string_view controller) {
  lib::Result<Place> own = ownCgroup(controller);
  if (!own) {
    return own.error();
  }
  // The process ID keeps test processes apart and the counter keeps apart the cgroups of one
  // process, so that mkdir does not meet a directory already in use.
  static std::atomic<int> made{0};
  std::string dir = own->dir + "/meetingbot-test-" +
                    std::to_string(::getpid()) + "-" + std::to_string(made++);
  if (::mkdir(dir.c_str(), 0755) != 0) {
    return lib::Error{"cannot make a cgroup (mkdir " + dir +
                      "): " + errnoText()};
  }
  // Made before the probe below, so that a failed probe removes the new directory through ~Cgroup.
  std::unique_ptr<Cgroup> cgroup(new Cgroup(dir, own->v2));
  // In v2 a controller's files appear only where the parent hands it on.
  const std::string probe =
      dir + (controller == "pids"
                 ? "/pids.max"
                 : (own->v2 ? "/memory.max" : "/memory.limit_in_bytes"));
  if (::access(probe.c_str(), F_OK) != 0) {
    return lib::Error{"the " + std::string(controller) +
                      " controller is not enabled for children of " + own->dir};
  }
  return cgroup;
}

// Looks every 20 ms for up to ten seconds. A cgroup that still cannot be removed is a test failure
// rather than an exception, since this is a destructor.
Cgroup::~Cgroup() {
  // What is left are the client runs of a bot that was stopped: they end
  // when they see it gone. Those that do not are ended here.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool killed = false;
  for (;;) {
    const std::vector<int> left = processes();
    // rmdir is enough although the directory shows files: the kernel's control files go with the
    // cgroup. It is tried only when no process is listed, as the kernel refuses it otherwise.
    if (left.empty() && ::rmdir(dir_.c_str()) == 0) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ADD_FAILURE() << "cannot remove the cgroup " << dir_ << ": "
                    << left.size() << " processes left, " << errnoText();
      return;
    }
    // Comes true once five of the ten seconds have passed. The signal goes out in one round only,
    // and the rounds after it wait for the processes to disappear.
    if (!killed && now + std::chrono::seconds(5) >= deadline) {
      for (const int pid : left) {
        (void)::kill(pid, SIGKILL);
      }
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

lib::Status Cgroup::write(std::string_view name, std::string_view value) const {
  const std::string path = dir_ + "/" + std::string(name);
  std::ofstream out(path);
  // The flush makes the kernel take or refuse the value now. Without it the text could sit in the
  // buffer until the stream closes, after the check below, and a refused limit would pass for a
  // set one.
  out << value << std::flush;
  if (!out) {
    return lib::Error{"cannot write " + std::string(value) + " to " + path};
  }
  return {};
}

lib::Status Cgroup::limitTasks(long n) {
  return write("pids.max", std::to_string(n));
}

// Stops at the first file that cannot be written, so after an error the memory limit may be set
// without its swap part.
lib::Status Cgroup::limitMemory(long bytes) {
  const std::string value = std::to_string(bytes);
  if (v2_) {
    if (lib::Status st = write("memory.max", value); !st) {
      return st;
    }
    // With no swap allowed, memory.max bounds everything the cgroup holds. A missing swap file is
    // no error: the memory limit then stands alone.
    return ::access((dir_ + "/memory.swap.max").c_str(), F_OK) == 0
               ? write("memory.swap.max", "0")
               : lib::Status{};
  }
  if (lib::Status st = write("memory.limit_in_bytes", value); !st) {
    return st;
  }
  // Swap, when the kernel accounts for it, counts here too.
  return ::access((dir_ + "/memory.memsw.limit_in_bytes").c_str(), F_OK) == 0
             ? write("memory.memsw.limit_in_bytes", value)
             : lib::Status{};
}

// Reads the first line, or with a key the first line that begins with it. No such line, or a value
// that is not a number, such as "max", gives -1.
long Cgroup::number(std::string_view name, std::string_view key) const {
  std::istringstream in(readFile(dir_ + "/" + std::string(name)));
  for (std::string line; std::getline(in, line);) {
    std::string_view v = line;
    if (!key.empty()) {
      // The space after the key has to be there: "oom_kill 2" matches the key oom_kill, but
      // "oom_kill_disable 0" does not. The size check comes first so that v[key.size()] exists.
      if (!v.starts_with(key) || v.size() <= key.size() ||
          v[key.size()] != ' ') {
        continue;
      }
      v.remove_prefix(key.size() + 1);
    }
    long n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc{} ? n : -1;
  }
  return -1;
}

long Cgroup::tasks() const { return number("pids.current"); }
long Cgroup::tasksPeak() const { return number("pids.peak"); }
long Cgroup::tasksRefused() const { return number("pids.events", "max"); }
long Cgroup::memoryPeak() const {
  return number(v2_ ? "memory.peak" : "memory.max_usage_in_bytes");
}
long Cgroup::memoryUsed() const {
  return number(v2_ ? "memory.current" : "memory.usage_in_bytes");
}
long Cgroup::oomKills() const {
  return number(v2_ ? "memory.events" : "memory.oom_control", "oom_kill");
}

std::vector<int> Cgroup::processes() const {
  std::vector<int> out;
  std::istringstream in(readFile(dir_ + "/cgroup.procs"));
  for (int pid = 0; in >> pid;) {
    out.push_back(pid);
  }
  return out;
}

std::vector<std::string> Cgroup::wrapper() const {
  return {IN_CGROUP_PATH, dir_, "--"};
}

// Has to return nullopt before asUserWithTaskLimit is called, which uses the paths of prlimit and
// setpriv without checking that they were found.
std::optional<std::string> cannotRunAsAnotherUser() {
  if (::geteuid() != 0) {
    return "needs root, to run the bot as an unprivileged user with a "
           "process limit";
  }
  if (!systemProgram("prlimit") || !systemProgram("setpriv")) {
    return "needs prlimit and setpriv (util-linux)";
  }
  for (const std::string program : {MEETINGBOT_PATH, FAKE_KEYBASE_PATH}) {
    if (!runnableByOthers(program)) {
      return program +
             " cannot be run by other users (a directory on its path is "
             "private)";
    }
  }
  return std::nullopt;
}

// Gives each process a block of 100 IDs chosen by its process ID: 123456 leaves 23456, so its
// block starts at 1502345600. The highest possible value, 1509999999, still fits an int. An ID
// under which tasks already run is passed over, since they would use up part of the limit.
int freshUserId() {
  static std::atomic<int> next{0};
  for (;;) {
    const int user =
        1500000000 + static_cast<int>(::getpid() % 100000) * 100 + next++ % 100;
    if (tasksOfUser(user) == 0) {
      return user;
    }
  }
}

// The order matters: prlimit runs first, still as root, and may therefore set any limit; it then
// starts setpriv, which changes the user and starts the program that follows. The limit is kept
// across both steps.
std::vector<std::string> asUserWithTaskLimit(int user, int tasks) {
  return {*systemProgram("prlimit"),         "--nproc=" + std::to_string(tasks),
          *systemProgram("setpriv"),         "--reuid=" + std::to_string(user),
          "--regid=" + std::to_string(user), "--clear-groups"};
}

void shareWithOtherUsers(const FaultRun& run) {
  const auto open = [](const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) {
      ADD_FAILURE() << "chmod " << path << ": " << errnoText();
    }
  };
  // The client runs append their records to the script directory.
  open(run.fake.scriptDir() + "/..", 0755);
  // Writable by everyone, because the client runs of the other user create and extend files here.
  // The directory above only has to be passed through.
  open(run.fake.scriptDir(), 0777);
  // Empty until startMeetings has run, so this function must be called after it, or the bot's user
  // may be unable to reach the certificate file.
  if (run.meet) {
    open(run.meet->dir(), 0755);
    open(run.meet->caFile(), 0644);
  }
}

void expectOnlyShortageNotes(const std::vector<std::string>& log) {
  // Fatal, because log[0] is read next.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "Starting...");
  int shown = 0;
  for (std::size_t i = 1; i < log.size(); ++i) {
    // The counter moves only for entries that do not end in "retrying", so the first five of those
    // are reported and a long log does not flood the output.
    if (!log[i].ends_with("retrying") && shown++ < 5) {
      ADD_FAILURE() << "logged: " << log[i];
    }
  }
}

// Without a delay the fixture is empty, and MeetService::start then passes none to the service.
// With one, both paths get their answers from the fixture, and only /conferenceMapper carries the
// delay.
bool startMeetings(FaultRun& run, std::chrono::milliseconds delay) {
  const std::string fixture =
      "path /conferenceMapper\ndelay-ms " + std::to_string(delay.count()) +
      "\nbody {\"message\":\"\",\"id\":1234567890,"
      "\"conference\":\"{conference}\"}\n"
      "path /phoneNumberList\n"
      "body {\"message\":\"\",\"numbers\":{\"US\":[\"+1.512.402.2718\"]},"
      "\"numbersEnabled\":true}\n";
  auto service =
      MeetService::start({.fixture = delay > 0ms ? fixture : std::string()});
  if (!service) {
    ADD_FAILURE() << service.error().text;
    return false;
  }
  run.meet = std::move(*service);
  return true;
}

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

namespace {

// A cgroup of its own for a limit of a cgroup's, as the machine allows.
lib::Result<std::unique_ptr<Cgroup>> cgroupFor(Limit limit) {
  // Every limit except CgroupTasks counts as memory here and in limitCgroup, so both are to be
  // called for the two cgroup limits only.
  return Cgroup::create(limit == Limit::CgroupTasks ? "pids" : "memory");
}

// Sets a cgroup limit: pids.max, or the memory limit in bytes.
lib::Status limitCgroup(Cgroup& cgroup, Limit limit, long value) {
  return limit == Limit::CgroupTasks ? cgroup.limitTasks(value)
                                     : cgroup.limitMemory(value);
}

}  // namespace

// Prepares the limit as a wrapper, starts the bot through it, and samples its use while the
// replies come in. The figures are printed before the checks, so they are there for a failed run
// too.
void checkBurstUnderLimit(const LimitCase& c) {
  if (c.meetings > 0 && botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  if (c.limit == Limit::CgroupMemory && kSanitized) {
    GTEST_SKIP() << "a sanitizer's own memory would fill the limit";
  }
  // Outlives the bot and its client runs.
  std::unique_ptr<Cgroup> cgroup;
  // Locals are destroyed in reverse order, so run goes before the cgroup declared above it.
  FaultRun run;
  ASSERT_TRUE(startMeetings(run, c.meetDelay));
  FaultRun::Start how;
  // Stays -1 unless the bot gets a user of its own; the sampling below goes by that.
  int user = -1;
  switch (c.limit) {
    case Limit::Tasks:
      if (const auto why = cannotRunAsAnotherUser()) {
        GTEST_SKIP() << *why;
      }
      user = freshUserId();
      shareWithOtherUsers(run);
      how.wrapper = asUserWithTaskLimit(user, static_cast<int>(c.value));
      break;
    case Limit::CgroupTasks:
    case Limit::CgroupMemory: {
      auto made = cgroupFor(c.limit);
      if (!made) {
        GTEST_SKIP() << made.error().text;
      }
      cgroup = std::move(*made);
      // Set while the cgroup is still empty, so the bot is under the limit from its first moment.
      const lib::Status set = limitCgroup(*cgroup, c.limit, c.value);
      ASSERT_TRUE(set.has_value()) << set.error().text;
      how.wrapper = cgroup->wrapper();
      break;
    }
    case Limit::Descriptors: {
      const std::optional<std::string> prlimit = systemProgram("prlimit");
      if (!prlimit) {
        GTEST_SKIP() << "no prlimit on this machine";
      }
      how.wrapper = {*prlimit, "--nofile=" + std::to_string(c.value)};
      break;
    }
  }
  const Burst burst = mixedBurst(c.greetings, c.meetings);
  // The events, delays, task counts and answers are all in place before startBot, so that the
  // first client runs already meet them.
  run.fake.listen(1, burst.events, "stay");
  if (c.sendDelay > 0ms) {
    run.fake.delay("api.send", c.sendDelay);
  }
  if (c.clientTasks > 1) {
    for (const char* key : {"status", "version", "api", "listen"}) {
      run.fake.set(key, "tasks", std::to_string(c.clientTasks));
    }
  }
  if (c.answerBytes > 0) {
    std::string answer = R"({"result":{"message":"message sent","id":1}})";
    // JSON allows trailing spaces, so the answer stays valid at any greater length: 1000 bytes are
    // the 44 of the text and 956 spaces. A size below 44 would cut the text short.
    answer.resize(c.answerBytes, ' ');
    run.fake.answer("api.send", answer);
  }
  // A fatal failure inside startBot returns only from startBot; this macro ends the test as well,
  // before run.bot is used.
  ASSERT_NO_FATAL_FAILURE(run.startBot(how));

  Peaks peaks;
  std::size_t tasks = 0;  // of the user, or in the cgroup
  const Progress p = run.waitForProgress(
      burst.want.size(), {.sample = [&] {
        peaks.sample(run.bot->pid());
        if (user >= 0) {
          tasks = std::max(tasks, tasksOfUser(user));
        } else if (c.limit == Limit::CgroupTasks) {
          // tasks() gives -1 when the kernel has no figure. Cast to an unsigned type that would
          // become a huge peak, so it is raised to 0 first.
          tasks = std::max(
              tasks, static_cast<std::size_t>(std::max(0L, cgroup->tasks())));
        }
      }});
  std::cout << c.greetings << " greetings and " << c.meetings
            << " meetings under " << c.name << ": " << p << "; at peak "
            << peaks.threads << " threads, " << mib(peaks.rssKib) << " MiB";
  if (c.limit == Limit::Tasks || c.limit == Limit::CgroupTasks) {
    std::cout << ", " << tasks << " tasks";
  }
  if (c.limit == Limit::CgroupTasks) {
    std::cout << " (pids.peak " << cgroup->tasksPeak() << ", "
              << cgroup->tasksRefused() << " forks refused)";
  }
  if (c.limit == Limit::CgroupMemory) {
    std::cout << "; the cgroup's peak "
              << static_cast<double>(cgroup->memoryPeak()) / (1 << 20)
              << " MiB, " << cgroup->oomKills() << " processes killed";
  }
  if (c.clientTasks > 1) {
    // A run that cannot start its tasks fails before it records its
    // request.
    std::size_t runs = 0;
    // Counts the started "chat api" runs by their arguments. With 12 such runs and 9 recorded
    // requests, 3 failed; the min below keeps the unsigned difference from wrapping when more
    // requests than runs are recorded.
    for (const auto& argv : run.fake.invocations()) {
      runs += argv.size() == 5 && argv[1] == "chat" && argv[2] == "api" ? 1 : 0;
    }
    std::cout << "; " << runs - std::min(runs, run.fake.requests().size())
              << " of " << runs << " chat api runs failed";
  }
  std::cout << "\n";
  EXPECT_TRUE(p.done()) << p;
  if (cgroup && c.limit == Limit::CgroupMemory) {
    EXPECT_EQ(cgroup->oomKills(), 0) << "the kernel killed a process";
  }
  if (c.limit == Limit::Tasks || c.limit == Limit::CgroupTasks) {
    EXPECT_LE(tasks, static_cast<std::size_t>(c.value))
        << "the limit did not hold";
  }
  // Ends by the SIGTERM it sends, not before: a bot the kernel killed
  // fails here.
  const std::vector<std::string> log = run.finish();
  // Tallied only after the bot has ended, so that a second reply sent late is counted too.
  const Tally t = run.tally(burst.want);
  EXPECT_TRUE(t.allRight()) << t;
  expectOnlyShortageNotes(log);
}

void PrintTo(const LoweredCase& c, std::ostream* os) { *os << c.name; }

namespace {

// Sets a resource limit of the running process pid with prlimit(1), run
// through wrapper.
lib::Status prlimitOf(int pid, const std::string& option,
                      std::vector<std::string> wrapper = {}) {
  const std::optional<std::string> prlimit = systemProgram("prlimit");
  if (!prlimit) {
    return lib::Error{"no prlimit"};
  }
  // The words go after those of wrapper, which is a copy of this function's own. With a setpriv
  // wrapper the command becomes setpriv and its options, then prlimit, --pid, the process ID and
  // the new limit.
  for (std::string word :
       {*prlimit, std::string("--pid"), std::to_string(pid), option}) {
    wrapper.push_back(std::move(word));
  }
  lib::Result<std::string> done = lib::runSync(lib::runCapture(wrapper));
  if (!done) {
    return lib::Error{"prlimit --pid " + std::to_string(pid) + " " + option +
                      ": " + done.error().text};
  }
  return {};
}

}  // namespace

// Starts the bot with ample room, waits for the first replies, lowers the limit in the middle of
// the burst and measures what still comes. How the limit is lowered depends on its kind, so the
// switch leaves behind both a wrapper for the start and a function for later.
void checkLimitLoweredWhileRunning(const LoweredCase& c) {
  if (c.limit == Limit::CgroupMemory && kSanitized) {
    GTEST_SKIP() << "a sanitizer's own memory would fill the limit";
  }
  // The replies that come before the limit is lowered.
  constexpr std::size_t kFirst = 100;
  constexpr auto kWindow = std::chrono::seconds(150);
  if (c.meetings > 0 && botcore::apiHost != "api.jitsi.net") {
    GTEST_SKIP() << "built for " << botcore::apiHost;
  }
  std::unique_ptr<Cgroup> cgroup;  // outlives the bot and its client runs
  FaultRun run;
  ASSERT_TRUE(startMeetings(run, c.meetDelay));
  FaultRun::Start how;
  // Called only after startBot, since the prlimit variants need the bot's process ID. They refer
  // to run and c, which live to the end of this function; user is copied because its scope ends
  // with its case.
  std::function<lib::Status()> lower;
  switch (c.limit) {
    case Limit::Tasks: {
      if (const auto why = cannotRunAsAnotherUser()) {
        GTEST_SKIP() << *why;
      }
      shareWithOtherUsers(run);
      const int user = freshUserId();
      how.wrapper = asUserWithTaskLimit(user, static_cast<int>(c.initial));
      // Changing the limits of another user's process takes
      // CAP_SYS_RESOURCE, which the superuser may lack here; a process of
      // that same user needs none.
      lower = [&, user] {
        return prlimitOf(
            run.bot->pid(), "--nproc=" + std::to_string(c.lowered),
            {*systemProgram("setpriv"), "--reuid=" + std::to_string(user),
             "--regid=" + std::to_string(user), "--clear-groups"});
      };
      break;
    }
    case Limit::CgroupTasks:
    case Limit::CgroupMemory: {
      auto made = cgroupFor(c.limit);
      if (!made) {
        GTEST_SKIP() << made.error().text;
      }
      cgroup = std::move(*made);
      const lib::Status set = limitCgroup(*cgroup, c.limit, c.initial);
      ASSERT_TRUE(set.has_value()) << set.error().text;
      how.wrapper = cgroup->wrapper();
      lower = [&] { return limitCgroup(*cgroup, c.limit, c.lowered); };
      break;
    }
    case Limit::Descriptors: {
      const std::optional<std::string> prlimit = systemProgram("prlimit");
      if (!prlimit) {
        GTEST_SKIP() << "no prlimit on this machine";
      }
      how.wrapper = {*prlimit, "--nofile=" + std::to_string(c.initial)};
      lower = [&] {
        return prlimitOf(run.bot->pid(),
                         "--nofile=" + std::to_string(c.lowered));
      };
      break;
    }
  }
  const Burst burst = mixedBurst(c.greetings, c.meetings);
  run.fake.listen(1, burst.events, "stay");
  if (c.sendDelay > std::chrono::milliseconds(0)) {
    run.fake.delay("api.send", c.sendDelay);
  }
  ASSERT_NO_FATAL_FAILURE(run.startBot(how));
  ClientRunWatch runs(run.bot->pid());
  // Limits the sampling to once every 500 ms, however often a wait calls it. next begins at the
  // current time, so the first call samples at once.
  auto sample = [&, next = std::chrono::steady_clock::now()]() mutable {
    if (std::chrono::steady_clock::now() >= next) {
      runs.sample();
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    }
  };
  const Progress first = run.waitForProgress(kFirst, {.sample = sample});
  ASSERT_TRUE(first.done()) << first;
  // A memory limit below what is in use cannot be set until that comes
  // down.
  const long used = cgroup ? cgroup->memoryUsed() : -1;
  lib::Status lowered = lower();
  int tries = 1;
  // Only a memory limit is tried again: up to 100 attempts in all, 100 ms apart, so about ten
  // seconds. For the other limits the first failure is final.
  for (; !lowered && c.limit == Limit::CgroupMemory && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lowered = lower();
  }
  ASSERT_TRUE(lowered.has_value()) << lowered.error().text;
  if (c.limit == Limit::CgroupMemory) {
    std::cout << "in use when lowered: "
              << static_cast<double>(used) / (1 << 20) << " MiB; " << tries
              << " tries\n";
  }
  // The baseline for what is still due: replies that came while the limit was being lowered count
  // as earlier ones.
  const std::size_t before = run.chatRequests().size();
  if (c.hold > std::chrono::seconds(0)) {
    // Held for its time, then lifted; whatever waited for room meanwhile is
    // answered after.
    const auto until = std::chrono::steady_clock::now() + c.hold;
    (void)pollUntil(
        [&] {
          sample();
          return std::chrono::steady_clock::now() >= until;
        },
        c.hold + std::chrono::seconds(1));
    // Only the cgroup limits can be lifted again, so a case with a hold and any other limit fails
    // here.
    const lib::Status lifted =
        c.limit == Limit::CgroupTasks || c.limit == Limit::CgroupMemory
            ? limitCgroup(*cgroup, c.limit, c.initial)
            : lib::Status(lib::Error{"cannot lift"});
    ASSERT_TRUE(lifted.has_value()) << lifted.error().text;
  }
  // With stall as long as limit, a pause in the replies does not end the wait before the 150 s are
  // over.
  const Progress p = run.waitForProgress(
      burst.want.size(),
      {.stall = kWindow, .limit = kWindow, .sample = sample});
  // With 1000 replies wanted, 130 there before and 700 at the end, 870 were due and 570 came.
  // Twice 570 is at least 870, so the check below passes; 435 would have been enough.
  const std::size_t due = burst.want.size() - before;
  const std::size_t came = p.got - std::min(p.got, before);
  std::cout << c.greetings << " greetings, the limit lowered from " << c.initial
            << " to " << c.lowered << " after " << before
            << " replies: " << came << " of the " << due
            << " still due came in the next "
            << std::chrono::duration_cast<std::chrono::seconds>(p.took).count()
            << " s (" << p << ")";
  if (cgroup && c.limit == Limit::CgroupTasks) {
    std::cout << "; pids.peak " << cgroup->tasksPeak() << ", "
              << cgroup->tasksRefused() << " forks refused";
  }
  if (cgroup && c.limit == Limit::CgroupMemory) {
    std::cout << "; the cgroup's peak "
              << static_cast<double>(cgroup->memoryPeak()) / (1 << 20)
              << " MiB, " << cgroup->oomKills() << " processes killed";
  }
  std::cout << "\n";
  EXPECT_GE(2 * came, due) << "the bot stalled under the lowered limit";
  if (c.hold > std::chrono::seconds(0)) {
    EXPECT_TRUE(p.done()) << "replies lost to the wait for room: " << p;
  }
  if (cgroup && c.limit == Limit::CgroupMemory) {
    EXPECT_EQ(cgroup->oomKills(), 0) << "the kernel killed a process";
  }
  // Ends by the SIGTERM it sends, not before.
  const std::vector<std::string> log = run.finish();
  // The runs in flight when the bot ended end by themselves in moments; on a
  // loaded machine, a few seconds.
  EXPECT_EQ(runs.endOrphans(std::chrono::seconds(10)), 0u)
      << "client runs left running after the bot ended";
  // The meeting service is up: a meeting that waits for room still gets
  // its meeting.
  const Tally t = run.tally(burst.want);
  // Replies that never came are not part of this sum, unlike the check for a burst under a fixed
  // limit, which demands them all.
  EXPECT_EQ(t.doubled + t.wrong + t.stray + t.apologies, 0u) << t;
  expectOnlyShortageNotes(log);
}

}  // namespace testsupport
