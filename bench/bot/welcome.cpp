// How fast the running bot greets (bench/bot_bench.cpp):
//
//   BM_WelcomeBurst/N    N chat_conv lines at once, each a conversation of
//                        its own, through the fast double: welcome replies
//                        per second, from the start of the event stream to
//                        the last reply, how many were made, and how many
//                        conversations got none or more than one; beside
//                        it, measured just before, the rate of
//                        16 threads starting and reaping the same double with
//                        the same welcome request, 2,000 times in all

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bot/running_bot.h"
#include "bench/bot/soak_lines.h"
#include "lib/fd.h"
#include "tests/support/files.h"
#include "tests/support/spawn.h"

namespace botbench {
namespace {

using testsupport::storeFile;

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
  // A new conversation of its own on every line.
  const SoakLines samples;
  if (!samples.missing().empty()) {
    state.SkipWithError(samples.missing().c_str());
    return;
  }
  const std::vector<Event> kinds(lines + 1, Event::greeting);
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
      for (std::size_t n = 1; n <= lines; ++n) {
        out << samples.line(Event::greeting, n);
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
    // Every conversation its one welcome: none missing, none twice.
    SoakTally tally(kinds);
    LineWatch everything(s.fake(), s.file("requests.log"));
    for (const std::string& json : everything.newLines()) {
      if (const std::optional<Request> r = parseRequest(json)) {
        (void)tally.add(*r);
      }
    }
    const SoakTally::Result greeted = tally.result();
    state.counters["conversations_missing"] =
        static_cast<double>(greeted.missing);
    state.counters["replies_extra"] = static_cast<double>(greeted.extra);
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
}  // namespace botbench
