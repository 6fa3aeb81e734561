// The event stream under load, through the Keybase client test double:
//   BM_DecodeEvent    one realistic line of each kind into its record
//   BM_Throughput     200,000 realistic lines to a no-op handler: lines per
//                     second from the client's start to the last record
//                     handed out, CPU per line, peak resident memory
//   BM_Latency        1,000 lines per second: from the line's write to its
//                     handler starting, median and 99th percentile
//   BM_LatencyOfTheDoubleAlone
//                     the same lines read straight from the double: the
//                     share of BM_Latency that the double's own hop takes
//   BM_Burst          10,000 chat_conv lines at once, each handler blocking
//                     for a second: how many ran at once, peak threads and
//                     peak resident memory
// Figures are printed as counters; nothing is asserted.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "keybaseclient/events.h"
#include "keybaseclient/listen.h"
#include "lib/lines.h"
#include "lib/process.h"
#include "tests/support/files.h"
#include "tests/support/process_watch.h"

#include <malloc.h>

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
    // Set before any listener thread exists; the double inherits it.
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
    std::ifstream in(file("listen.log"));
    std::string word;
    int n = 0;
    std::int64_t t = 0;
    if (in >> word >> n >> t && word == "start") {
      return t;
    }
    return 0;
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
};

// Counts calls and wakes a waiter when a number is reached.
class Counter {
 public:
  void add() {
    if (++n_ == target_) {
      std::scoped_lock lock(mu_);
      last_ = Clock::now();
      cv_.notify_all();
    }
  }
  void expect(std::int64_t n) { target_ = n; }
  // The time the target was reached, or nullopt after the deadline.
  std::optional<Clock::time_point> wait(std::chrono::seconds deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, deadline, [&] { return n_ >= target_; })) {
      return std::nullopt;
    }
    return last_;
  }
  std::int64_t count() const { return n_; }

 private:
  std::atomic<std::int64_t> n_{0};
  std::atomic<std::int64_t> target_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point last_;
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
    Counter handled;
    handled.expect(kLines);
    EventHandlers h;
    h.chat = [&](const ChatMessage&) { handled.add(); };
    h.conversation = [&](const ConversationSummary&) { handled.add(); };
    h.payment = [&](const PaymentNotification&) { handled.add(); };
    h.error = [&](const DecodeError&) { handled.add(); };
    Sampler sampler;
    const double cpu0 = cpuSeconds();
    {
      Listener listener(fakeClient(), h, {});
      std::thread dispatcher([&] { listener.dispatch(); });
      const auto last = handled.wait(std::chrono::seconds(120));
      const double cpu = cpuSeconds() - cpu0;
      listener.stop();
      dispatcher.join();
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
    }
    sampler.stop();
    state.counters["peak_rss_MiB"] =
        static_cast<double>(sampler.peakRssKb()) / 1024;
    state.counters["rss_before_MiB"] = static_cast<double>(rssBefore) / 1024;
    state.counters["peak_threads"] = static_cast<double>(sampler.peakThreads());
  }
}
BENCHMARK(BM_Throughput)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Writes lines into fifo at 1,000 per second, each carrying the time it was
// written as its message ID.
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

// From the write of a line into the double to its handler starting.
void BM_Latency(benchmark::State& state) {
  for (auto _ : state) {
    ScriptDir dir;
    if (!makeFifo(state, dir)) {
      break;
    }
    std::vector<std::int64_t> latencies;
    latencies.reserve(kPacedLines);
    std::mutex mu;
    Counter handled;
    handled.expect(kPacedLines);
    EventHandlers h;
    h.chat = [&](const ChatMessage& m) {
      const std::int64_t now = nanos(Clock::now());
      {
        std::scoped_lock lock(mu);
        latencies.push_back(now - static_cast<std::int64_t>(m.id));
      }
      handled.add();
    };
    {
      Listener listener(fakeClient(), h, {});
      std::thread dispatcher([&] { listener.dispatch(); });
      writePaced(dir.file("listen.1.out"));
      const bool all = handled.wait(std::chrono::seconds(30)).has_value();
      listener.stop();
      dispatcher.join();
      if (!all) {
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
    writer.join();
    child->signal(SIGKILL);
    reportLatencies(state, latencies);
  }
}
BENCHMARK(BM_LatencyOfTheDoubleAlone)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_Burst(benchmark::State& state) {
  constexpr int kLines = 10000;
  const std::string conv = linesOfType(R"({"type":"chat_conv")")[0];
  std::string out;
  for (int i = 0; i < kLines; ++i) {
    out += conv + "\n";
  }
  const long rssBefore = procStatus("VmRSS");
  const long threadsBefore = procStatus("Threads");
  for (auto _ : state) {
    ScriptDir dir;
    dir.write("listen.1.out", out);
    dir.write("listen.1.end", "stay");
    std::atomic<int> running{0};
    std::atomic<int> peakRunning{0};
    Counter started;
    started.expect(kLines);
    Counter finished;
    finished.expect(kLines);
    EventHandlers h;
    h.conversation = [&](const ConversationSummary&) {
      const int now = ++running;
      int peak = peakRunning.load();
      while (now > peak && !peakRunning.compare_exchange_weak(peak, now)) {
      }
      started.add();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      --running;
      finished.add();
    };
    Sampler sampler;
    const auto t0 = Clock::now();
    {
      Listener listener(fakeClient(), h, {});
      std::thread dispatcher([&] { listener.dispatch(); });
      const auto allStarted = started.wait(std::chrono::seconds(60));
      const auto allDone = finished.wait(std::chrono::seconds(60));
      listener.stop();
      dispatcher.join();
      if (!allStarted || !allDone) {
        state.SkipWithError("not every handler ran");
        break;
      }
      state.counters["ms_to_start_all"] =
          std::chrono::duration<double, std::milli>(*allStarted - t0).count();
    }
    sampler.stop();
    state.counters["handled"] = static_cast<double>(finished.count());
    state.counters["peak_running"] = peakRunning.load();
    state.counters["peak_threads"] = static_cast<double>(sampler.peakThreads());
    state.counters["threads_before"] = static_cast<double>(threadsBefore);
    state.counters["peak_rss_MiB"] =
        static_cast<double>(sampler.peakRssKb()) / 1024;
    state.counters["rss_before_MiB"] = static_cast<double>(rssBefore) / 1024;
  }
}
BENCHMARK(BM_Burst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The heaps as the bot sets them up (main.cpp): the figures are the bot's.
int main(int argc, char** argv) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  (void)mallopt(M_ARENA_MAX, 2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
