// The event stream under load, through the Keybase client test double, with
// the listener run on a loop of the benchmark's own thread as the bot runs
// it:
//   BM_DecodeEvent    one realistic line of each kind into its record
//   BM_Throughput     200,000 realistic lines to a no-op handler: lines per
//                     second from the client's start to the last record
//                     handed out, CPU per line, the loop thread's
//                     instructions and cycles per line (where the machine
//                     counts them), peak resident memory
//   BM_Latency        1,000 lines per second: from the line's write to its
//                     handler starting, median and 99th percentile
//   BM_LatencyOfTheDoubleAlone
//                     the same lines read straight from the double: the
//                     share of BM_Latency that the double's own hop takes
//   BM_Burst          10,000 chat_conv lines at once, each handler waiting
//                     a second on a timer: how many waited at once, the
//                     threads at the peak (the loop's one), peak resident
//                     memory and the memory each waiting handler takes
// Figures are printed as counters; nothing is asserted.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "keybaseclient/events.h"
#include "keybaseclient/listen.h"
#include "lib/fd.h"
#include "lib/lines.h"
#include "lib/loop.h"
#include "lib/process.h"
#include "tests/support/files.h"
#include "tests/support/listen_log.h"
#include "tests/support/process_watch.h"

#include <asio/io_context.hpp>
#include <linux/perf_event.h>

namespace {

using Clock = std::chrono::steady_clock;
using keybaseclient::ChatMessage;
using keybaseclient::ConversationSummary;
using keybaseclient::DecodeError;
using keybaseclient::EventHandlers;
using keybaseclient::KeybaseClient;
using keybaseclient::Listener;
using keybaseclient::PaymentNotification;

std::vector<std::string> fixtureLines() {
  return testsupport::linesStartingWith(TEST_FIXTURES_DIR "/events-real.jsonl",
                                        "");
}

bool startsWith(const std::string& s, std::string_view p) {
  return s.compare(0, p.size(), p) == 0;
}

// The realistic lines of one kind.
std::vector<std::string> linesOfType(std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& l : fixtureLines()) {
    if (startsWith(l, prefix) && keybaseclient::decodeEvent(l)) {
      out.push_back(l);
    }
  }
  return out;
}

// A directory for the double's scripts, made fresh and removed at the end.
class ScriptDir {
 public:
  ScriptDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "stream-bench-XXXXXX")
            .string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
    // Set while no other thread of ours runs; the double inherits it.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    ::setenv("FAKE_KEYBASE_DIR", path_.c_str(), 1);
  }
  ~ScriptDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }
  void write(std::string_view name, std::string_view content) const {
    std::ofstream(file(name), std::ios::binary) << content;
  }
  // CLOCK_MONOTONIC of the double's first api-listen start, in ns.
  std::int64_t firstStart() const {
    return testsupport::firstListenStart(path_);
  }

 private:
  std::string path_;
};

KeybaseClient fakeClient() {
  KeybaseClient k;
  k.path = FAKE_KEYBASE_PATH;
  return k;
}

std::int64_t nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in its own unit (kB for memory).
long procStatus(std::string_view key) {
  return std::max(testsupport::procStatus(::getpid(), key), 0L);
}

// Samples this process's threads and resident memory, keeping the peaks.
class Sampler : public testsupport::PeakSampler {
 public:
  Sampler() : PeakSampler(::getpid()) {}
  // The most threads seen at once, the sampler's own not counted.
  long peakThreadsBesideMine() const { return std::max(peakThreads() - 1, 0L); }
};

// Counts calls on one loop and wakes its waiters when a number is reached.
class Counter {
 public:
  explicit Counter(std::int64_t target) : target_(target) {}
  void add() {
    if (++n_ == target_) {
      reachedAt_ = Clock::now();
      reached_.notifyAll();
    }
  }
  // Returns once the target was reached or deadline passed.
  lib::Async<void> wait(Clock::time_point deadline) {
    while (n_ < target_ && Clock::now() < deadline) {
      (void)co_await reached_.wait(deadline);
    }
  }
  // When the target was reached; nullopt while it is not.
  std::optional<Clock::time_point> reachedAt() const {
    return n_ >= target_ ? std::optional(reachedAt_) : std::nullopt;
  }
  std::int64_t count() const { return n_; }

 private:
  std::int64_t n_ = 0;
  const std::int64_t target_;
  Clock::time_point reachedAt_{};
  lib::Signal reached_;
};

// One wait of runListener: until counter reaches its target, for at most
// limit from the end of the wait before it.
struct Wait {
  Counter* counter;
  Clock::duration limit;
};

lib::Async<void> stopAfter(keybaseclient::Listener& listener,
                           std::vector<Wait> waits,
                           const std::function<void()>& reached) {
  for (const Wait& w : waits) {
    const Clock::time_point deadline = Clock::now() + w.limit;
    co_await w.counter->wait(deadline);
  }
  if (reached) {
    reached();
  }
  listener.stop();
}

// Runs listener on a loop of this thread, as the bot does, through each of
// waits in turn; then calls reached on the loop, stops the listener and
// returns once its handlers all ended.
void runListener(keybaseclient::Listener& listener, std::vector<Wait> waits,
                 const std::function<void()>& reached = {}) {
  asio::io_context loop(1);
  lib::spawnDetached(loop.get_executor(), listener.run());
  lib::spawnDetached(loop.get_executor(),
                     stopAfter(listener, std::move(waits), reached));
  loop.run();
}

// The instructions and cycles the calling thread runs from now on, user
// and kernel alike, where the machine counts them (hardware counters): for
// the loop's thread, the bot's own work, the client double's not counted.
class ThreadWork {
 public:
  ThreadWork()
      : instructions_(open(PERF_COUNT_HW_INSTRUCTIONS)),
        cycles_(open(PERF_COUNT_HW_CPU_CYCLES)) {}
  bool counting() const { return instructions_.valid() && cycles_.valid(); }
  long long instructions() const { return read(instructions_); }
  long long cycles() const { return read(cycles_); }

 private:
  static lib::Fd open(std::uint64_t config) {
    perf_event_attr a{};
    a.type = PERF_TYPE_HARDWARE;
    a.size = sizeof a;
    a.config = config;
    return lib::Fd(static_cast<int>(
        ::syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC)));
  }
  static long long read(const lib::Fd& fd) {
    std::uint64_t v = 0;
    if (!fd.valid() || ::read(fd.get(), &v, sizeof v) != sizeof v) {
      return 0;
    }
    return static_cast<long long>(v);
  }
  lib::Fd instructions_;
  lib::Fd cycles_;
};

void BM_DecodeEvent(benchmark::State& state) {
  const char* prefixes[] = {R"({"type":"chat")", R"({"type":"chat_conv")",
                            R"({"type":"wallet")"};
  const std::vector<std::string> lines = linesOfType(prefixes[state.range(0)]);
  std::size_t bytes = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& l = lines[i++ % lines.size()];
    benchmark::DoNotOptimize(keybaseclient::decodeEvent(l));
    bytes += l.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(state.range(0) == 0   ? "chat"
                 : state.range(0) == 1 ? "chat_conv"
                                       : "wallet");
}
BENCHMARK(BM_DecodeEvent)->DenseRange(0, 2);

void BM_Throughput(benchmark::State& state) {
  constexpr std::int64_t kLines = 200000;
  const auto chats = linesOfType(R"({"type":"chat")");
  const auto convs = linesOfType(R"({"type":"chat_conv")");
  const auto wallets = linesOfType(R"({"type":"wallet")");
  const long rssBefore = procStatus("VmRSS");
  for (auto _ : state) {
    ScriptDir dir;
    // Mostly chat: of every 20 lines, 18 chat, 1 chat_conv, 1 wallet.
    // Written straight to the file, so they take no memory of ours.
    std::size_t bytes = 0;
    {
      std::ofstream f(dir.file("listen.1.out"), std::ios::binary);
      for (std::int64_t i = 0; i < kLines; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const std::string& l = i % 20 == 7    ? convs[k % convs.size()]
                               : i % 20 == 13 ? wallets[k % wallets.size()]
                                              : chats[k % chats.size()];
        f << l << '\n';
        bytes += l.size() + 1;
      }
    }
    dir.write("listen.1.end", "stay");
    Counter handled(kLines);
    EventHandlers h;
    h.chat = [&](const ChatMessage&) -> lib::Async<void> {
      handled.add();
      co_return;
    };
    h.conversation = [&](const ConversationSummary&) -> lib::Async<void> {
      handled.add();
      co_return;
    };
    h.payment = [&](const PaymentNotification&) -> lib::Async<void> {
      handled.add();
      co_return;
    };
    h.error = [&](const DecodeError&) -> lib::Async<void> {
      handled.add();
      co_return;
    };
    Sampler sampler;
    double cpu = 0;
    long long instructions = 0;
    long long cycles = 0;
    {
      Listener listener(fakeClient(), h, {});
      const ThreadWork work;
      const double cpu0 = cpuSeconds();
      const long long instructions0 = work.instructions();
      const long long cycles0 = work.cycles();
      runListener(listener, {{&handled, std::chrono::seconds(120)}}, [&] {
        cpu = cpuSeconds() - cpu0;
        instructions = work.instructions() - instructions0;
        cycles = work.cycles() - cycles0;
      });
      const std::optional<Clock::time_point> last = handled.reachedAt();
      const std::int64_t first = dir.firstStart();
      if (!last || first == 0) {
        state.SkipWithError("not every line was handled");
        break;
      }
      const double secs = static_cast<double>(nanos(*last) - first) / 1e9;
      state.SetIterationTime(secs);
      state.counters["lines_per_s"] = static_cast<double>(kLines) / secs;
      state.counters["cpu_us_per_line"] =
          cpu * 1e6 / static_cast<double>(kLines);
      state.counters["MB_per_s"] = static_cast<double>(bytes) / secs / 1e6;
      if (work.counting()) {
        state.counters["instructions_per_line"] =
            static_cast<double>(instructions) / static_cast<double>(kLines);
        state.counters["cycles_per_line"] =
            static_cast<double>(cycles) / static_cast<double>(kLines);
      }
    }
    sampler.stop();
    state.counters["peak_rss_MiB"] =
        static_cast<double>(sampler.peakRssKb()) / 1024;
    state.counters["rss_before_MiB"] = static_cast<double>(rssBefore) / 1024;
    state.counters["peak_threads"] =
        static_cast<double>(sampler.peakThreadsBesideMine());
  }
}
BENCHMARK(BM_Throughput)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Writes lines into fifo at 1,000 per second, each carrying the time it was
// written as its message ID. Ends early when the fifo's reader goes away
// (SIGPIPE is ignored, as in the bot).
constexpr int kPacedLines = 5000;
void writePaced(const std::string& fifo) {
  constexpr auto kGap = std::chrono::microseconds(1000);
  const std::string realistic = linesOfType(R"({"type":"chat")")[2];
  const std::string idKey = R"("msg":{"id":)";
  const std::size_t idAt = realistic.find(idKey) + idKey.size();
  const std::size_t idEnd = realistic.find(',', idAt);
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  auto next = Clock::now();
  for (int i = 0; i < kPacedLines && fd >= 0; ++i) {
    next += kGap;
    std::this_thread::sleep_until(next);
    std::string line = realistic.substr(0, idAt);
    line += std::to_string(nanos(Clock::now()));
    line += realistic.substr(idEnd);
    line += '\n';
    if (::write(fd, line.data(), line.size()) < 0) {
      break;
    }
  }
  if (fd >= 0) {
    ::close(fd);
  }
}

// Lets a writePaced that still waits to open fifo go on and end: a reader
// that opens it and goes away at once.
void releaseWriter(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
  }
}

void reportLatencies(benchmark::State& state,
                     std::vector<std::int64_t>& latencies) {
  if (latencies.empty()) {
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return static_cast<double>(latencies[static_cast<std::size_t>(
               q * static_cast<double>(latencies.size() - 1))]) /
           1e3;
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
}

// A FIFO that the double passes on as its api-listen output.
bool makeFifo(benchmark::State& state, const ScriptDir& dir) {
  if (::mkfifo(dir.file("listen.1.out").c_str(), 0600) != 0) {
    state.SkipWithError("mkfifo failed");
    return false;
  }
  dir.write("listen.1.end", "stay");
  return true;
}

// From the write of a line into the double to its handler starting on the
// loop.
void BM_Latency(benchmark::State& state) {
  for (auto _ : state) {
    ScriptDir dir;
    if (!makeFifo(state, dir)) {
      break;
    }
    std::vector<std::int64_t> latencies;
    latencies.reserve(kPacedLines);
    Counter handled(kPacedLines);
    EventHandlers h;
    h.chat = [&](const ChatMessage& m) -> lib::Async<void> {
      const std::int64_t now = nanos(Clock::now());
      latencies.push_back(now - static_cast<std::int64_t>(m.id));
      handled.add();
      co_return;
    };
    {
      Listener listener(fakeClient(), h, {});
      std::thread writer([&] { writePaced(dir.file("listen.1.out")); });
      // The lines take 5 s to write.
      runListener(listener, {{&handled, std::chrono::seconds(35)}});
      if (!handled.reachedAt()) {
        releaseWriter(dir.file("listen.1.out"));
      }
      writer.join();
      if (!handled.reachedAt()) {
        state.SkipWithError("not every line was handled");
        break;
      }
    }
    reportLatencies(state, latencies);
  }
}
BENCHMARK(BM_Latency)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same lines read straight from the double's output, with no bot: the
// part of BM_Latency that the double's own hop costs.
void BM_LatencyOfTheDoubleAlone(benchmark::State& state) {
  for (auto _ : state) {
    ScriptDir dir;
    if (!makeFifo(state, dir)) {
      break;
    }
    auto child = lib::spawnReader({FAKE_KEYBASE_PATH, "chat", "api-listen"});
    if (!child) {
      state.SkipWithError("cannot start the double");
      break;
    }
    std::thread writer([&] { writePaced(dir.file("listen.1.out")); });
    std::vector<std::int64_t> latencies;
    latencies.reserve(kPacedLines);
    lib::LineReader reader(child->output(), keybaseclient::kMaxEventLine);
    const std::string idKey = R"("msg":{"id":)";
    while (static_cast<int>(latencies.size()) < kPacedLines) {
      auto line = reader.next();
      if (!line || !*line) {
        break;
      }
      const std::int64_t now = nanos(Clock::now());
      const std::string_view l = **line;
      const std::size_t at = l.find(idKey) + idKey.size();
      std::int64_t sent = 0;
      std::from_chars(l.data() + at, l.data() + l.size(), sent);
      latencies.push_back(now - sent);
    }
    child->signal(SIGKILL);
    releaseWriter(dir.file("listen.1.out"));
    writer.join();
    reportLatencies(state, latencies);
  }
}
BENCHMARK(BM_LatencyOfTheDoubleAlone)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Where a handler once held a thread of its own, it now holds its frames
// on the loop: what 10,000 of them waiting at once cost, over what the
// process held before, the decoded records they are handed included.
void BM_Burst(benchmark::State& state) {
  constexpr int kLines = 10000;
  constexpr Clock::duration kHold = std::chrono::seconds(1);
  const std::string conv = linesOfType(R"({"type":"chat_conv")")[0];
  std::string out;
  for (int i = 0; i < kLines; ++i) {
    out += conv + "\n";
  }
  // What earlier benchmarks left free in the heaps goes back first, so that
  // the burst cannot hide its memory in it.
  (void)::malloc_trim(0);
  const long rssBefore = procStatus("VmRSS");
  const long threadsBefore = procStatus("Threads");
  for (auto _ : state) {
    ScriptDir dir;
    dir.write("listen.1.out", out);
    dir.write("listen.1.end", "stay");
    int running = 0;
    int peakRunning = 0;
    long rssWaiting = 0;
    Counter started(kLines);
    Counter finished(kLines);
    EventHandlers h;
    h.conversation = [&](const ConversationSummary&) -> lib::Async<void> {
      peakRunning = std::max(peakRunning, ++running);
      started.add();
      if (started.count() == kLines) {
        rssWaiting = procStatus("VmRSS");
      }
      co_await lib::sleepFor(kHold);
      --running;
      finished.add();
    };
    Sampler sampler;
    const auto t0 = Clock::now();
    {
      Listener listener(fakeClient(), h, {});
      runListener(listener, {{&started, std::chrono::seconds(60)},
                             {&finished, std::chrono::seconds(60)}});
      const std::optional<Clock::time_point> allStarted = started.reachedAt();
      if (!allStarted || !finished.reachedAt()) {
        state.SkipWithError("not every handler ran");
        break;
      }
      state.counters["ms_to_start_all"] =
          std::chrono::duration<double, std::milli>(*allStarted - t0).count();
    }
    sampler.stop();
    state.counters["handled"] = static_cast<double>(finished.count());
    state.counters["peak_running"] = peakRunning;
    state.counters["peak_threads"] =
        static_cast<double>(sampler.peakThreadsBesideMine());
    state.counters["threads_before"] = static_cast<double>(threadsBefore);
    state.counters["peak_rss_MiB"] =
        static_cast<double>(sampler.peakRssKb()) / 1024;
    state.counters["rss_before_MiB"] = static_cast<double>(rssBefore) / 1024;
    state.counters["rss_waiting_MiB"] = static_cast<double>(rssWaiting) / 1024;
    state.counters["KiB_per_handler"] =
        static_cast<double>(rssWaiting - rssBefore) / kLines;
  }
}
BENCHMARK(BM_Burst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The heaps and SIGPIPE as the bot sets them up (main.cpp): the figures
// are the bot's, and a writer whose reader went away gets EPIPE.
int main(int argc, char** argv) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  (void)mallopt(M_ARENA_MAX, 2);
  lib::ignoreSigpipe();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
