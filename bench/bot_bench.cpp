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
//   BM_ChatLineCpu       200,000 plain chat messages that the bot does not
//                        act on, through its real handlers with the fast
//                        double: the whole process's CPU time (utime and
//                        stime of /proc/PID/stat, all its threads) per line,
//                        and lines per second
//   BM_BurstUnderLimit/descriptors16  2,000 chat_conv lines and 50
//                        "!jitsi" at once with RLIMIT_NOFILE 16, the local
//                        meeting service answering after 1 s: replies
//                        made (and apologies among them), peak threads and
//                        resident memory, and whether the bot stalled (no
//                        reply for 20 s)
//   BM_BurstUnderLimit/tasks40  the same for 500 chat_conv lines and 200
//                        "!jitsi" with the bot run as a user of its own with
//                        RLIMIT_NPROC 40 (root only)
//   BM_RssAfterBurst     resident memory idle, at the peak of a burst of
//                        2,000 chat_conv lines and 200 "!jitsi", and again
//                        once back within 8 MiB of idle (or 5 s after the
//                        last reply, if it never is)
//
// Figures are counters; nothing is checked.
//
//   build-bench/bench/bot_bench

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
#include "tests/support/files.h"
#include "tests/support/meet_service.h"
#include "tests/support/process_watch.h"
#include "tests/support/spawn.h"

extern "C" char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(120);

using testsupport::readFile;

using testsupport::storeFile;
using testsupport::writeAll;

// The first chat_conv line of the realistic samples, with its line feed.
std::string convLine() {
  const std::vector<std::string> lines = testsupport::linesStartingWith(
      TEST_FIXTURES_DIR "/events-real.jsonl", R"({"type":"chat_conv","conv":)");
  return lines.empty() ? "" : lines.front() + "\n";
}

using testsupport::procStatus;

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

// How the bot is started beyond the defaults.
struct BotOptions {
  // Programs it runs through first (such as prlimit), arguments included.
  std::vector<std::string> wrapper{};
  // "NAME=VALUE" entries added to its environment (such as the meeting
  // service's).
  std::vector<std::string> env{};
};

// The real bot with the double on its PATH. Its log goes to a file in the
// scratch directory. Proxy and certificate settings of ours are not passed
// on: without a meeting service's, HTTPS goes nowhere.
class Bot {
 public:
  explicit Bot(const Scratch& s, const BotOptions& options = {}) {
    std::vector<std::string> env = {"PATH=" + s.bin(),
                                    "FAKE_KEYBASE_DIR=" + s.fake()};
    constexpr std::string_view kDropped[] = {
        "PATH",        "FAKE_KEYBASE_DIR", "BOT_DEBUG",    "http_proxy",
        "https_proxy", "HTTPS_PROXY",      "all_proxy",    "ALL_PROXY",
        "no_proxy",    "NO_PROXY",         "SSL_CERT_DIR", "SSL_CERT_FILE"};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      const std::string_view name = entry.substr(0, entry.find('='));
      if (std::find(std::begin(kDropped), std::end(kDropped), name) ==
          std::end(kDropped)) {
        env.emplace_back(entry);
      }
    }
    if (options.env.empty()) {
      env.emplace_back("https_proxy=http://127.0.0.1:1");
    }
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<std::string> argv = options.wrapper;
    argv.emplace_back(MEETINGBOT_PATH);
    const std::string log = s.fake() + "/../bot.log";
    const lib::Result<pid_t> pid = testsupport::spawnProcess(
        argv, {.program = argv.front(),
               .env = std::move(env),
               .err = testsupport::Redirect::append(log)});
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
    (void)storeFile(s.file("listen.1.out"), "");
    (void)storeFile(s.file("listen.1.end"), "stay");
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
    (void)storeFile(s.file("listen.1.out"), "");
    (void)storeFile(s.file("listen.1.end"), "follow");
    (void)storeFile(s.file("api.send.delay"), std::to_string(kDelayMs));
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
    (void)storeFile(s.file("listen.1.out"), burst, true);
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
  const lib::Result<pid_t> pid = testsupport::spawnProcess(
      argv, {.env = env, .out = testsupport::Redirect::to(writeEnd)});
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
    (void)storeFile(s.file("listen.1.end"), "stay");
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

// The whole process's CPU time so far, all its threads, in seconds; -1
// when it is gone.
double cpuSeconds(pid_t pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name's closing parenthesis: field 3 first.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream in(text.substr(close + 1));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int n = 3; n <= 15 && in >> field; ++n) {
    if (n == 14) {
      utime = std::strtoull(field.c_str(), nullptr, 10);
    } else if (n == 15) {
      stime = std::strtoull(field.c_str(), nullptr, 10);
    }
  }
  return static_cast<double>(utime + stime) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Chat lines of the realistic samples that the bot reads and does not act
// on: text messages with no payment and nothing that could be a command.
std::vector<std::string> plainChatLines() {
  std::vector<std::string> out;
  std::ifstream in(std::string(TEST_FIXTURES_DIR) + "/events-real.jsonl");
  constexpr std::string_view kBody =
      R"("content":{"type":"text","text":{"body":")";
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(kBody);
    if (line.rfind(R"({"type":"chat","source")", 0) != 0 ||
        at == std::string::npos ||
        line.find(R"("payments":null)") == std::string::npos) {
      continue;
    }
    const std::size_t from = at + kBody.size();
    const std::string body = line.substr(from, line.find('"', from) - from);
    if (body.find_first_of("!@+") == std::string::npos) {
      out.push_back(line + "\n");
    }
  }
  return out;
}

// A text message in a private conversation, cut down to what the bot reads,
// with an optional payments list (JSON).
std::string chatLine(std::string_view body,
                     std::string_view payments = "null") {
  return R"({"type":"chat","source":"remote","msg":{"id":7,)"
         R"("conversation_id":"0000c1f1d6ac5eeb008888484bc0cf503bd3b8de1992e3ec0f863e1e4c9e08aa",)"
         R"("channel":{"name":"alice,quorvelbot","members_type":"impteamnative","topic_type":"chat"},)"
         R"("sender":{"uid":"aab7c9fed82fd59a99936002126a8619","username":"alice"},)"
         R"("content":{"type":"text","text":{"body":")" +
         std::string(body) + R"(","payments":)" + std::string(payments) +
         "}}}}\n";
}

// A failed payment to the bot: its one request is a ":cry:" reaction.
std::string failedPaymentLine() {
  return chatLine(
      "+2500XLM@quorvelbot",
      R"([{"username":"quorvelbot","paymentText":"+2500XLM@quorvelbot",)"
      R"("result":{"resultTyp":1,"error":"Your available to send is *12.4999900 XLM*."}}])");
}

void BM_ChatLineCpu(benchmark::State& state) {
  constexpr std::size_t kLines = 200000;
  const std::vector<std::string> plain = plainChatLines();
  if (plain.empty()) {
    state.SkipWithError("no plain chat line in the samples");
    return;
  }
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
    Bot bot(s);
    if (!startQuiet(state, s, bot)) {
      break;
    }
    LineWatch requests(s.fake(), s.file("requests.log"));
    Sampler sampler(bot.pid());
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
    sampler.stop();
    if (!done) {
      state.SkipWithError("the last line's request never came");
      break;
    }
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    state.counters["cpu_us_per_line"] = (cpu1 - cpu0) * 1e6 / kLines;
    state.counters["lines_per_s"] = kLines / secs;
    state.counters["peak_threads"] = static_cast<double>(sampler.peakThreads());
    state.counters["peak_rss_MiB"] =
        static_cast<double>(sampler.peakRssKb()) / 1024;
  }
}
BENCHMARK(BM_ChatLineCpu)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The local meeting service, answering as the real one does after delay.
lib::Result<std::unique_ptr<testsupport::MeetService>> slowMeetings(
    std::chrono::milliseconds delay) {
  return testsupport::MeetService::start(
      {.fixture = "path /conferenceMapper\ndelay-ms " +
                  std::to_string(delay.count()) +
                  "\nbody {\"message\":\"\",\"id\":1234567890,"
                  "\"conference\":\"{conference}\"}\n"
                  "path /phoneNumberList\n"
                  "body {\"message\":\"\",\"numbers\":{\"US\":[\"+1.512.402."
                  "2718\"]},\"numbersEnabled\":true}\n"});
}

// greetings chat_conv lines and meetings "!jitsi", spread evenly.
std::string mixedBurst(std::size_t greetings, std::size_t meetings) {
  const std::string conv = convLine();
  const std::string jitsi = chatLine("!jitsi");
  const std::size_t all = greetings + meetings;
  std::string out;
  for (std::size_t i = 0, m = 0; i < all; ++i) {
    if (m < meetings && (i + 1) * meetings / all > m) {
      out += jitsi;
      ++m;
    } else {
      out += conv;
    }
  }
  return out;
}

constexpr std::string_view kApology = "I'm sorry, i'm not sure what happened";

// Waits until n "send" requests are recorded, for as long as they keep
// coming: it gives up once none has come for stall. Returns how many came.
std::size_t waitForSends(LineWatch& requests, std::size_t n,
                         std::chrono::milliseconds stall) {
  std::size_t got = 0;
  auto last = Clock::now();
  (void)requests.waitUntil([&] {
    const std::size_t now = requests.count(kSend);
    if (now != got) {
      got = now;
      last = Clock::now();
    }
    return got >= n || Clock::now() - last >= stall;
  });
  return got;
}

// A burst of greetings and meetings under a limit of the machine.
enum class Limit { descriptors16, tasks40 };

void BM_BurstUnderLimit(benchmark::State& state) {
  const auto limit = static_cast<Limit>(state.range(0));
  const std::size_t greetings = limit == Limit::descriptors16 ? 2000 : 500;
  const std::size_t meetings = limit == Limit::descriptors16 ? 50 : 200;
  state.SetLabel(limit == Limit::descriptors16
                     ? "2,000 greetings + 50 meetings, RLIMIT_NOFILE 16"
                     : "500 greetings + 200 meetings, RLIMIT_NPROC 40");
  const auto program = [](const char* name) -> std::string {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
      std::string p = std::string(dir) + name;
      if (::access(p.c_str(), X_OK) == 0) {
        return p;
      }
    }
    return "";
  };
  for (auto _ : state) {
    BotOptions options;
    if (program("prlimit").empty()) {
      state.SkipWithError("needs prlimit");
      break;
    }
    const int user = 1600000000 + static_cast<int>(::getpid() % 100000);
    if (limit == Limit::tasks40) {
      // RLIMIT_NPROC spares root, and counts every task of the user.
      if (::geteuid() != 0 || program("setpriv").empty()) {
        state.SkipWithError("needs root and setpriv");
        break;
      }
      options.wrapper = {program("prlimit"),
                         "--nproc=40",
                         program("setpriv"),
                         "--reuid=" + std::to_string(user),
                         "--regid=" + std::to_string(user),
                         "--clear-groups"};
    } else {
      options.wrapper = {program("prlimit"), "--nofile=16"};
    }
    auto meet = slowMeetings(std::chrono::milliseconds(1000));
    if (!meet) {
      state.SkipWithError(meet.error().text.c_str());
      break;
    }
    options.env = (*meet)->environment();
    Scratch s;
    if (limit == Limit::tasks40) {
      // The bot's user reaches the double and the service's certificate.
      for (const auto& [path, mode] :
           std::vector<std::pair<std::string, mode_t>>{
               {s.fake() + "/..", 0755},
               {s.fake(), 0777},
               {(*meet)->dir(), 0755},
               {(*meet)->caFile(), 0644}}) {
        (void)::chmod(path.c_str(), mode);
      }
    }
    {
      std::ofstream out(s.file("listen.1.out"), std::ios::binary);
      out << mixedBurst(greetings, meetings);
    }
    (void)storeFile(s.file("listen.1.end"), "stay");
    if (limit == Limit::tasks40) {
      (void)storeFile(s.file("api.send.delay"), "20");
    }
    LineWatch requests(s.fake(), s.file("requests.log"));
    const auto t0 = Clock::now();
    Bot bot(s, options);
    if (!s.ok() || bot.pid() <= 0) {
      state.SkipWithError("cannot start the bot");
      break;
    }
    Sampler sampler(bot.pid());
    const std::size_t want = greetings + meetings;
    const std::size_t got =
        waitForSends(requests, want, std::chrono::seconds(20));
    const double secs =
        std::chrono::duration<double>(Clock::now() - t0).count();
    sampler.stop();
    LineWatch apologies(s.fake(), s.file("requests.log"));
    state.counters["replies"] = static_cast<double>(got);
    state.counters["expected"] = static_cast<double>(want);
    state.counters["apologies"] =
        static_cast<double>(apologies.count(kApology));
    state.counters["peak_threads"] = static_cast<double>(sampler.peakThreads());
    state.counters["peak_rss_MiB"] =
        static_cast<double>(sampler.peakRssKb()) / 1024;
    state.counters["seconds"] = secs;
    // A stall is a figure, not an error: the counters show where it stopped.
    state.counters["stalled"] = got < want ? 1 : 0;
    state.SetIterationTime(secs);
  }
}
BENCHMARK(BM_BurstUnderLimit)
    ->ArgName("limit")
    ->Arg(static_cast<int>(Limit::descriptors16))
    ->Arg(static_cast<int>(Limit::tasks40))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RssAfterBurst(benchmark::State& state) {
  constexpr std::size_t kGreetings = 2000;
  constexpr std::size_t kMeetings = 200;
  constexpr long kSlackKb = 8L * 1024;
  constexpr auto kSettle = std::chrono::seconds(5);
  for (auto _ : state) {
    auto meet = testsupport::MeetService::start();
    if (!meet) {
      state.SkipWithError(meet.error().text.c_str());
      break;
    }
    Scratch s;
    (void)storeFile(s.file("listen.1.out"), "");
    (void)storeFile(s.file("listen.1.end"), "follow");
    Bot bot(s, {.env = (*meet)->environment()});
    if (!startQuiet(state, s, bot)) {
      break;
    }
    const long idle = bot.status("VmRSS");
    LineWatch requests(s.fake(), s.file("requests.log"));
    Sampler sampler(bot.pid());
    (void)storeFile(s.file("listen.1.out"), mixedBurst(kGreetings, kMeetings),
                    true);
    const std::size_t got = waitForSends(requests, kGreetings + kMeetings,
                                         std::chrono::seconds(20));
    const auto last = Clock::now();
    sampler.stop();
    long after = bot.status("VmRSS");
    while (after > idle + kSlackKb && Clock::now() - last < kSettle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      after = bot.status("VmRSS");
    }
    state.counters["idle_rss_MiB"] = static_cast<double>(idle) / 1024;
    state.counters["peak_rss_MiB"] =
        static_cast<double>(sampler.peakRssKb()) / 1024;
    state.counters["rss_after_MiB"] = static_cast<double>(after) / 1024;
    state.counters["ms_to_settle"] =
        after <= idle + kSlackKb
            ? std::chrono::duration<double, std::milli>(Clock::now() - last)
                  .count()
            : -1;
    state.counters["peak_threads"] = static_cast<double>(sampler.peakThreads());
    state.counters["replies"] = static_cast<double>(got);
    state.counters["expected"] = static_cast<double>(kGreetings + kMeetings);
  }
}
BENCHMARK(BM_RssAfterBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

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
