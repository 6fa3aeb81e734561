// The running bot, measured from outside: the real meetingbot executable
// started with the Keybase client test double as "keybase" on its PATH, as an
// operator would run it, its memory read from /proc.
//
//   BM_IdleMemory        resident memory (VmRSS) once start-up has settled,
//                        the event stream open and quiet; with its anonymous
//                        and file-backed parts
//   BM_InFlightHandlers  1,000 chat_conv lines at once whose welcome replies
//                        all wait in a slow chat request (the double answers
//                        after a delay): resident memory per waiting handler,
//                        against the resident memory before the burst
//   BM_WelcomeBurst/N    N chat_conv lines at once through the fast double:
//                        welcome replies per second, from the start of the
//                        event stream to the last reply, and how many were
//                        made; beside it, measured just before, the rate of
//                        16 threads starting and reaping the same double with
//                        the same welcome request, 2,000 times in all
//
// Figures are counters; nothing is checked.
//
//   build-bench/bench/bot_bench

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/fd.h"
#include "lib/process.h"

extern "C" char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(120);

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool writeFile(const std::string& path, std::string_view content,
               bool append = false) {
  lib::Fd fd(::open(
      path.c_str(),
      O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644));
  while (fd.valid() && !content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd.valid();
}

// The first chat_conv line of the realistic samples, with its line feed.
std::string convLine() {
  std::ifstream in(std::string(TEST_FIXTURES_DIR) + "/events-real.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(R"({"type":"chat_conv","conv":)", 0) == 0) {
      return line + "\n";
    }
  }
  return "";
}

// A field of /proc/PID/status in its own unit (kB for memory); -1 when the
// process is gone.
long procStatus(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// A scratch directory with bin/keybase (the double) and the double's script
// directory, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "bot-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return;
    }
    path_ = tmpl;
    std::error_code ec;
    std::filesystem::create_directories(bin(), ec);
    std::filesystem::create_directories(fake(), ec);
    std::filesystem::create_symlink(FAKE_KEYBASE_PATH, bin() + "/keybase", ec);
    ok_ = !ec;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ec);
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool ok() const { return ok_; }
  std::string bin() const { return path_ + "/bin"; }
  std::string fake() const { return path_ + "/fake"; }
  std::string file(std::string_view name) const {
    return fake() + "/" + std::string(name);
  }
  // CLOCK_MONOTONIC of the first start of the event stream, in ns; 0 before.
  std::int64_t listenStart() const {
    std::istringstream in(readFile(file("listen.log")));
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
  bool ok_ = false;
};

// Counts the lines of a file that is appended to, reading only what is new,
// and wakes up when it changes.
class LineWatch {
 public:
  LineWatch(const std::string& dir, std::string path)
      : path_(std::move(path)), in_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (in_.valid()) {
      (void)::inotify_add_watch(in_.get(), dir.c_str(),
                                IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    }
  }

  // Lines that contain needle, counted so far.
  std::size_t count(std::string_view needle) {
    if (!fd_.valid()) {
      fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    }
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = fd_.valid() ? ::read(fd_.get(), buf, sizeof buf) : 0;
      if (n <= 0) {
        break;
      }
      partial_.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t lf = partial_.find('\n'); lf != std::string::npos;
           lf = partial_.find('\n', start)) {
        if (std::string_view{partial_}.substr(start, lf - start).find(needle) !=
            std::string_view::npos) {
          ++lines_;
        }
        start = lf + 1;
      }
      partial_.erase(0, start);
    }
    return lines_;
  }

  // Waits until done() holds; false after the deadline.
  bool waitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = kDeadline) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (done()) {
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (left.count() <= 0) {
        return false;
      }
      pollfd p{in_.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
      char events[4096];
      while (in_.valid() && ::read(in_.get(), events, sizeof events) > 0) {
      }
    }
  }

 private:
  std::string path_;
  lib::Fd in_;
  lib::Fd fd_;
  std::string partial_;
  std::size_t lines_ = 0;
};

// Reaps every child that has ended, and waits for all of them up to the
// deadline: the double's processes come to this process when the bot ends.
void reapAll(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t pid = ::waitpid(-1, &st, WNOHANG);
    if (pid > 0 || (pid < 0 && errno == EINTR)) {
      continue;
    }
    if (pid < 0 || Clock::now() >= deadline) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The real bot with the double on its PATH. Its log goes to a file in the
// scratch directory.
class Bot {
 public:
  explicit Bot(const Scratch& s) {
    std::vector<std::string> env = {"PATH=" + s.bin(),
                                    "FAKE_KEYBASE_DIR=" + s.fake()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      const std::string_view name = entry.substr(0, entry.find('='));
      if (name != "PATH" && name != "FAKE_KEYBASE_DIR" && name != "BOT_DEBUG") {
        env.emplace_back(entry);
      }
    }
    const std::string log = s.fake() + "/../bot.log";
    const lib::Result<pid_t> pid =
        lib::spawnProcess({"meetingbot"}, {.program = MEETINGBOT_PATH,
                                           .env = std::move(env),
                                           .err = lib::Redirect::append(log)});
    pid_ = pid ? *pid : -1;
  }
  ~Bot() {
    if (pid_ > 0) {
      (void)::kill(pid_, SIGTERM);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
    reapAll(std::chrono::seconds(30));
  }
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  pid_t pid() const { return pid_; }
  long status(std::string_view key) const { return procStatus(pid_, key); }

 private:
  pid_t pid_ = -1;
};

// Samples a process's threads and resident memory until stopped, keeping the
// peaks.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~Sampler() { stop(); }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  void stop() {
    done_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  long peakThreads() const { return peakThreads_; }
  long peakRssKb() const { return peakRss_; }

 private:
  void run() {
    while (!done_) {
      peakThreads_ = std::max(peakThreads_.load(), procStatus(pid_, "Threads"));
      peakRss_ = std::max(peakRss_.load(), procStatus(pid_, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  pid_t pid_;
  std::atomic<bool> done_{false};
  std::atomic<long> peakThreads_{0};
  std::atomic<long> peakRss_{0};
  std::thread thread_;
};

constexpr std::string_view kSend = R"("Method":"send")";

// Starts the bot with an event stream that stays open and passes on what is
// appended to it, and waits until it listens and its start-up has settled.
bool startQuiet(benchmark::State& state, const Scratch& s, Bot& bot) {
  if (!s.ok() || bot.pid() <= 0) {
    state.SkipWithError("cannot start the bot");
    return false;
  }
  LineWatch watch(s.fake(), s.file("listen.log"));
  if (!watch.waitUntil([&] { return s.listenStart() != 0; })) {
    state.SkipWithError("the bot did not start its event stream");
    return false;
  }
  // Settled: the resident size has not changed for 200 ms.
  long last = -2;
  for (int same = 0; same < 4;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long now = bot.status("VmRSS");
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return true;
}

void BM_IdleMemory(benchmark::State& state) {
  for (auto _ : state) {
    Scratch s;
    (void)writeFile(s.file("listen.1.out"), "");
    (void)writeFile(s.file("listen.1.end"), "stay");
    Bot bot(s);
    if (!startQuiet(state, s, bot)) {
      break;
    }
    state.counters["idle_rss_KiB"] = static_cast<double>(bot.status("VmRSS"));
    state.counters["anon_KiB"] = static_cast<double>(bot.status("RssAnon"));
    state.counters["file_KiB"] = static_cast<double>(bot.status("RssFile"));
    state.counters["threads"] = static_cast<double>(bot.status("Threads"));
  }
}
BENCHMARK(BM_IdleMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_InFlightHandlers(benchmark::State& state) {
  constexpr int kHandlers = 1000;
  // Long enough for all of them to be waiting at once.
  constexpr int kDelayMs = 5000;
  const std::string line = convLine();
  for (auto _ : state) {
    Scratch s;
    (void)writeFile(s.file("listen.1.out"), "");
    (void)writeFile(s.file("listen.1.end"), "follow");
    (void)writeFile(s.file("api.send.delay"), std::to_string(kDelayMs));
    Bot bot(s);
    if (!startQuiet(state, s, bot)) {
      break;
    }
    const long before = bot.status("VmRSS");
    std::string burst;
    for (int i = 0; i < kHandlers; ++i) {
      burst += line;
    }
    LineWatch requests(s.fake(), s.file("requests.log"));
    const auto t0 = Clock::now();
    (void)writeFile(s.file("listen.1.out"), burst, true);
    // The double records each request before its delay, so once all are
    // recorded every handler waits in its request.
    if (!requests.waitUntil(
            [&] { return requests.count(kSend) >= kHandlers; })) {
      state.SkipWithError("not every handler made its request");
      break;
    }
    const double waited =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    long peak = 0;
    long threads = 0;
    for (int i = 0; i < 5; ++i) {
      peak = std::max(peak, bot.status("VmRSS"));
      threads = std::max(threads, bot.status("Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_waiting_KiB"] = static_cast<double>(peak);
    state.counters["KiB_per_handler"] =
        static_cast<double>(peak - before) / kHandlers;
    state.counters["threads_waiting"] = static_cast<double>(threads);
    state.counters["ms_to_all_waiting"] = waited;
    if (waited >= kDelayMs) {
      state.SkipWithError("the first requests ended before the last began");
    }
    // Stopping the bot leaves the double's waiting processes to this one,
    // which reaps them when their delay is over.
  }
}
BENCHMARK(BM_InFlightHandlers)->Iterations(1)->Unit(benchmark::kMillisecond);

// Starts argv as lib/process.cpp starts a client (standard input and error
// on /dev/null, standard output on a pipe, nothing else inherited), with
// environment env, reads its output to the end and reaps it.
bool rawSpawn(const std::vector<std::string>& argv,
              const std::vector<std::string>& env) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return false;
  }
  lib::Fd readEnd(p[0]);
  lib::Fd writeEnd(p[1]);
  const lib::Result<pid_t> pid =
      lib::spawnProcess(argv, {.env = env, .out = lib::Redirect::to(writeEnd)});
  writeEnd.reset();
  if (!pid) {
    return false;
  }
  char buf[4096];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got > 0;
}

// The welcome request as the bot writes it.
std::string welcomeRequest() {
  return R"({"Method":"send","Params":{"Options":{"channel":{"name":""},)"
         R"("conversation_id":"000064079cb1adfd233621e465fae31e1586046223fa985387aada955dbfdf0a",)"
         R"("Message":{"Body":"Hello there!! I'm the Jitsi meeting bot, made by @velkorin\n)"
         R"(I can start Jitsi meetings right here in this chat!\nI can be activated in 2 ways:\n)"
         R"(    1. `@quorvel`\n    2.`!jitsi`\nI also accept donations to offset hosting costs,\n)"
         R"(just send some XLM to my wallet if you feel like it by typing `+5XLM@quorvel`"},)"
         R"("confirm_lumen_send":false}}})";
}

// Spawns per second when 16 threads start and reap the double with the
// welcome request, 2,000 times in all, the double recording each run into
// dir as it does for the bot; 0 if a run fails.
double rawSpawnRate(const std::string& dir) {
  constexpr int kThreads = 16;
  constexpr int kSpawns = 2000;
  const std::vector<std::string> env = {"FAKE_KEYBASE_DIR=" + dir};
  const std::vector<std::string> argv = {FAKE_KEYBASE_PATH, "chat", "api", "-m",
                                         welcomeRequest()};
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (next++ < kSpawns) {
        if (!rawSpawn(argv, env)) {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return failed > 0 ? 0 : kSpawns / secs;
}

void BM_WelcomeBurst(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  const std::string line = convLine();
  for (auto _ : state) {
    // The yardstick, measured just before, so that both see the same
    // machine.
    double raw = 0;
    {
      Scratch yardstick;
      raw = rawSpawnRate(yardstick.fake());
    }
    if (raw == 0) {
      state.SkipWithError("the double did not run");
      break;
    }
    state.counters["raw16_spawns_per_s"] = raw;
    Scratch s;
    {
      std::ofstream out(s.file("listen.1.out"), std::ios::binary);
      for (std::size_t i = 0; i < lines; ++i) {
        out << line;
      }
    }
    (void)writeFile(s.file("listen.1.end"), "stay");
    LineWatch requests(s.fake(), s.file("requests.log"));
    Bot bot(s);
    if (!s.ok() || bot.pid() <= 0) {
      state.SkipWithError("cannot start the bot");
      break;
    }
    Sampler sampler(bot.pid());
    const bool all =
        requests.waitUntil([&] { return requests.count(kSend) >= lines; });
    const auto last = Clock::now();
    sampler.stop();
    const std::int64_t start = s.listenStart();
    const double secs =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                last.time_since_epoch())
                .count() -
            start) /
        1e9;
    state.counters["replies"] = static_cast<double>(requests.count(kSend));
    state.counters["expected"] = static_cast<double>(lines);
    state.counters["peak_threads"] = static_cast<double>(sampler.peakThreads());
    state.counters["peak_rss_MiB"] =
        static_cast<double>(sampler.peakRssKb()) / 1024;
    if (!all || start == 0) {
      state.SkipWithError("not every welcome reply was made");
      break;
    }
    state.SetIterationTime(secs);
    state.counters["replies_per_s"] = static_cast<double>(lines) / secs;
  }
}
BENCHMARK(BM_WelcomeBurst)
    ->Arg(2000)
    ->Arg(20000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The double's processes that the bot leaves when it is stopped come here
  // to be reaped.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
