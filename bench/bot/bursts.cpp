// A burst of greetings and meetings into the running bot
// (bench/bot_bench.cpp), under a limit of the machine or not:
//
//   BM_BurstUnderLimit/descriptors16  2,000 chat_conv lines and 50
//                        "!jitsi" at once with RLIMIT_NOFILE 16, the local
//                        meeting service answering after 1 s: replies
//                        made (and apologies among them), peak threads and
//                        resident memory, and whether the bot stalled (no
//                        reply for 20 s)
//   BM_BurstUnderLimit/tasks40  the same for 500 chat_conv lines and 200
//                        "!jitsi" with the bot run as a user of its own with
//                        RLIMIT_NPROC 40 (root only; "not measurable here"
//                        when that user cannot run the programs)
//   BM_RssAfterBurst     resident memory idle, at the peak of a burst of
//                        2,000 chat_conv lines and 200 "!jitsi", and again
//                        once back within 8 MiB of idle (or 5 s after the
//                        last reply, if it never is)

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bot/running_bot.h"
#include "tests/support/files.h"
#include "tests/support/meet_service.h"
#include "tests/support/process_watch.h"

namespace botbench {
namespace {

using testsupport::storeFile;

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

// Waits until n "send" requests are recorded, for as long as they keep
// coming: it gives up once none has come for stall, or once gone() holds
// (such as the bot having ended). Returns how many came.
std::size_t waitForSends(LineWatch& requests, std::size_t n,
                         std::chrono::milliseconds stall,
                         const std::function<bool()>& gone = {}) {
  std::size_t got = 0;
  auto last = Clock::now();
  (void)requests.waitUntil([&] {
    const std::size_t now = requests.count(kSend);
    if (now != got) {
      got = now;
      last = Clock::now();
    }
    return got >= n || Clock::now() - last >= stall || (gone && gone());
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
  const auto program = [](const std::string& name) {
    return testsupport::systemProgram(name).value_or("");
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
      // A build in a private directory (such as a 0700 home) hides the
      // programs from the bot's user: nothing can be measured then, and
      // that is no stall of the bot.
      bool reachable = true;
      for (const std::string& p :
           {botProgram, std::string(FAKE_KEYBASE_PATH)}) {
        if (!testsupport::runnableByOthers(p)) {
          state.SkipWithError(("not measurable here: other users cannot run " +
                               p + " (a directory on its path is private)")
                                  .c_str());
          reachable = false;
          break;
        }
      }
      if (!reachable) {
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
    auto meet = delayedMeetings(std::chrono::milliseconds(1000),
                                std::chrono::milliseconds(0));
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
        waitForSends(requests, want, std::chrono::seconds(20),
                     [&] { return bot.ended().has_value(); });
    const double secs =
        std::chrono::duration<double>(Clock::now() - t0).count();
    sampler.stop();
    if (const std::optional<int> end = bot.ended();
        end && WIFEXITED(*end) &&
        (WEXITSTATUS(*end) == 126 || WEXITSTATUS(*end) == 127)) {
      // The wrapper could not run the bot (setpriv's statuses for a program
      // it may not run, or cannot find).
      state.SkipWithError(("not measurable here: the bot's user cannot run " +
                           botProgram + " (exit status " +
                           std::to_string(WEXITSTATUS(*end)) + ")")
                              .c_str());
      break;
    }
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
    state.counters["ended"] = bot.ended().has_value() ? 1 : 0;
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
    s.emptyStream("follow");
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
    long after = 0;
    (void)testsupport::pollUntil(
        [&] {
          after = bot.status("VmRSS");
          return after <= idle + kSlackKb;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(last + kSettle -
                                                              Clock::now()));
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
}  // namespace botbench
