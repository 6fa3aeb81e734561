// What the running bot's CPU spends on a chat line (bench/bot_bench.cpp):
//
//   BM_ChatLineCpu/pinned:1, /pinned:0, /pinned:2
//                        1,000,000 plain chat messages that the bot does not
//                        act on, through its real handlers with the fast
//                        double, the bot (and all it starts) on one CPU
//                        ($BENCH_PIN_CPU, default 0), or on all, or (2) the
//                        bot on that CPU and the double that writes its
//                        event stream on the next one, which shows what
//                        reading a pipe written on another CPU costs: the
//                        whole
//                        process's CPU time (utime and stime of
//                        /proc/PID/stat, all its threads) per line, lines
//                        per second, and context switches and migrations per
//                        line (the kernel's software counters on every
//                        thread, inherited by the threads started later),
//                        and instructions and cycles per line where the
//                        machine counts them
//
// With BENCH_PERF_RECORD=DIR, BM_ChatLineCpu also records a call-graph
// profile of the bot into DIR (perf record -g), which slows it down.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bot/running_bot.h"
#include "lib/fd.h"
#include "lib/result.h"
#include "tests/support/files.h"
#include "tests/support/process_watch.h"
#include "tests/support/spawn.h"

#include <linux/perf_event.h>

namespace botbench {
namespace {

using testsupport::storeFile;
using testsupport::writeAll;

// The whole process's CPU time so far, all its threads, in seconds; -1
// when it is gone.
double cpuSeconds(pid_t pid) {
  const std::optional<testsupport::ProcStat> st = testsupport::procStat(pid);
  return st ? std::chrono::duration<double>(st->cpu).count() : -1;
}

// A failed payment to the bot: its one request is a ":cry:" reaction.
std::string failedPaymentLine() {
  return chatLine(
      "+2500XLM@quorvelbot",
      R"([{"username":"quorvelbot","paymentText":"+2500XLM@quorvelbot",)"
      R"("result":{"resultTyp":1,"error":"Your available to send is *12.4999900 XLM*."}}])");
}

// Counts the context switches and processor migrations of a process's
// threads from now on, through the kernel's software counters, and, where
// the machine has them, the instructions and cycles they run (hardware
// counters, user and kernel alike): one counter of each for each thread it
// has now, each inherited by the threads (and processes) that thread starts
// later, which add their counts to it when they end. So threads that live
// for microseconds count too, which sampling /proc/PID/task/*/status would
// miss. Open it while the process's threads stay as they are.
class TaskCounters {
 public:
  explicit TaskCounters(pid_t pid) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/task", ec)) {
      const int tid = std::atoi(e.path().filename().c_str());
      struct Kind {
        std::uint32_t type;
        std::uint64_t config;
        std::vector<lib::Fd>* out;
      };
      for (const Kind& k :
           {Kind{PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES,
                 &switches_},
            Kind{PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_MIGRATIONS,
                 &migrations_},
            Kind{PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS,
                 &instructions_},
            Kind{PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, &cycles_}}) {
        const long fd = open(tid, k.type, k.config);
        if (fd >= 0) {
          k.out->emplace_back(static_cast<int>(fd));
        } else if (k.type == PERF_TYPE_SOFTWARE) {
          error_ = "perf_event_open: " + lib::errnoText(errno);
          return;
        } else {
          hardware_ = false;
        }
      }
    }
    if (switches_.empty()) {
      error_ = "no threads in /proc/" + std::to_string(pid) + "/task";
    }
  }
  // Why nothing is counted; empty when it is.
  const std::string& error() const { return error_; }
  // Whether instructions and cycles are counted on every thread.
  bool hardware() const { return hardware_ && error_.empty(); }
  long long switches() const { return sum(switches_); }
  long long migrations() const { return sum(migrations_); }
  long long instructions() const { return sum(instructions_); }
  long long cycles() const { return sum(cycles_); }

 private:
  static long open(int tid, std::uint32_t type, std::uint64_t config) {
    perf_event_attr a{};
    a.type = type;
    a.size = sizeof a;
    a.config = config;
    a.inherit = 1;
    return ::syscall(SYS_perf_event_open, &a, tid, -1, -1,
                     PERF_FLAG_FD_CLOEXEC);
  }
  static long long sum(const std::vector<lib::Fd>& fds) {
    long long n = 0;
    for (const lib::Fd& fd : fds) {
      std::uint64_t v = 0;
      if (::read(fd.get(), &v, sizeof v) == sizeof v) {
        n += static_cast<long long>(v);
      }
    }
    return n;
  }
  std::vector<lib::Fd> switches_;
  std::vector<lib::Fd> migrations_;
  std::vector<lib::Fd> instructions_;
  std::vector<lib::Fd> cycles_;
  bool hardware_ = true;
  std::string error_;
};

// The processor a pinned bot runs on: $BENCH_PIN_CPU, or 0.
int pinnedCpu() {
  const char* v =
      std::getenv("BENCH_PIN_CPU");  // NOLINT(concurrency-mt-unsafe)
  return v != nullptr && *v != '\0' ? std::atoi(v) : 0;
}

// Moves pid's children (the bot's stream client, once started) to cpu;
// false when there is none or the kernel refuses. A child is listed under
// the thread that started it.
bool moveChildrenTo(pid_t pid, int cpu) {
  std::string children;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", ec)) {
    children += testsupport::readFile(task.path().string() + "/children");
    children += ' ';
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  bool moved = false;
  std::size_t at = 0;
  while (at < children.size()) {
    const std::size_t end = children.find(' ', at);
    const std::string word = children.substr(
        at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? children.size() : end + 1;
    if (word.empty()) {
      continue;
    }
    moved = ::sched_setaffinity(std::stoi(word), sizeof one, &one) == 0;
  }
  return moved;
}

// With $BENCH_PERF_RECORD naming a directory, records a call-graph profile
// of pid into DIR/NAME.perf.data (perf record -g) until destroyed; nothing
// otherwise. The profile costs the bot time: figures of such a run are not
// comparable with others.
class Profile {
 public:
  Profile(pid_t pid, const std::string& name) {
    const char* dir = std::getenv("BENCH_PERF_RECORD");  // NOLINT
    const std::optional<std::string> perf = testsupport::systemProgram("perf");
    if (dir == nullptr || *dir == '\0' || !perf) {
      return;
    }
    const std::string out = std::string(dir) + "/" + name + ".perf.data";
    const lib::Result<pid_t> p = testsupport::spawnProcess(
        {*perf, "record", "-g", "-q", "-o", out, "-p", std::to_string(pid)},
        {.program = *perf});
    pid_ = p ? *p : -1;
    // perf attaches in the first moments of its run.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Profile() {
    if (pid_ > 0) {
      (void)::kill(pid_, SIGINT);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

 private:
  pid_t pid_ = -1;
};

void BM_ChatLineCpu(benchmark::State& state) {
  // A million: CPU time comes in ticks of 10 ms, 0.01 us a line.
  constexpr std::size_t kLines = 1000000;
  const bool pinned = state.range(0) != 0;
  const bool apart = state.range(0) == 2;
  const std::vector<std::string> plain = plainChatLines();
  if (plain.empty()) {
    state.SkipWithError("no plain chat line in the samples");
    return;
  }
  state.SetLabel(!pinned ? "bot on all CPUs"
                 : apart ? "bot on CPU " + std::to_string(pinnedCpu()) +
                               ", its client on CPU " +
                               std::to_string(pinnedCpu() + 1)
                         : "bot on CPU " + std::to_string(pinnedCpu()));
  // A block of lines, written over and over.
  constexpr std::size_t kBlock = 1000;
  std::string block;
  for (std::size_t i = 0; i < kBlock; ++i) {
    block += plain[i % plain.size()];
  }
  for (auto _ : state) {
    Scratch s;
    // The event stream reads a FIFO, so the lines go out only once the bot
    // is idle and its CPU time is taken.
    if (::mkfifo(s.file("listen.1.out").c_str(), 0644) != 0) {
      state.SkipWithError("cannot make a FIFO");
      break;
    }
    (void)storeFile(s.file("listen.1.end"), "stay");
    Bot bot(s, {.cpu = pinned ? pinnedCpu() : -1});
    if (!startQuiet(state, s, bot)) {
      break;
    }
    if (apart && !moveChildrenTo(bot.pid(), pinnedCpu() + 1)) {
      state.SkipWithError("cannot move the bot's client to another CPU");
      break;
    }
    LineWatch requests(s.fake(), s.file("requests.log"));
    Sampler sampler(bot.pid());
    const Profile profile(bot.pid(),
                          pinned ? "chatline-pinned" : "chatline-all-cpus");
    const TaskCounters counters(bot.pid());
    const long long switches0 = counters.switches();
    const long long migrations0 = counters.migrations();
    const long long instructions0 = counters.instructions();
    const long long cycles0 = counters.cycles();
    const double cpu0 = cpuSeconds(bot.pid());
    const auto t0 = Clock::now();
    {
      const std::string fifo = s.file("listen.1.out");
      lib::Fd out(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
      for (std::size_t i = 0; out.valid() && i < kLines / kBlock; ++i) {
        (void)writeAll(out.get(), block);
      }
      // Last, a line that earns a request: handed out after all the others
      // (records of one kind leave in order), it marks the end.
      (void)writeAll(out.get(), failedPaymentLine());
    }
    const bool done = requests.waitUntil(
        [&] { return requests.count(R"("Method":"reaction")") >= 1; });
    const auto t1 = Clock::now();
    const double cpu1 = cpuSeconds(bot.pid());
    const long long switches = counters.switches() - switches0;
    const long long migrations = counters.migrations() - migrations0;
    const long long instructions = counters.instructions() - instructions0;
    const long long cycles = counters.cycles() - cycles0;
    sampler.stop();
    if (!done) {
      state.SkipWithError("the last line's request never came");
      break;
    }
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    state.counters["cpu_us_per_line"] = (cpu1 - cpu0) * 1e6 / kLines;
    state.counters["lines_per_s"] = kLines / secs;
    if (counters.error().empty()) {
      // The one request at the end is a process of its own, counted too:
      // a few switches in all.
      state.counters["cs_per_line"] =
          static_cast<double>(switches) / static_cast<double>(kLines);
      state.counters["migrations_per_line"] =
          static_cast<double>(migrations) / static_cast<double>(kLines);
    } else {
      state.SetLabel("context switches not counted: " + counters.error());
    }
    if (counters.hardware()) {
      // The same work done with more stalls shows as more cycles for the
      // same instructions.
      state.counters["instructions_per_line"] =
          static_cast<double>(instructions) / static_cast<double>(kLines);
      state.counters["cycles_per_line"] =
          static_cast<double>(cycles) / static_cast<double>(kLines);
    }
    state.counters["peak_threads"] = static_cast<double>(sampler.peakThreads());
    state.counters["peak_rss_MiB"] =
        static_cast<double>(sampler.peakRssKb()) / 1024;
  }
}
BENCHMARK(BM_ChatLineCpu)
    ->ArgName("pinned")
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace botbench
