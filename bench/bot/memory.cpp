// The running bot's memory (bench/bot_bench.cpp):
//
//   BM_IdleMemory        resident memory (VmRSS) once start-up has settled,
//                        the event stream open and quiet; with its anonymous
//                        and file-backed parts, and what the bot costs of its
//                        own (smaps_rollup: Pss, Private_Dirty, ...)
//   BM_InFlightHandlers  1,000 chat_conv lines at once whose welcome replies
//                        all wait in a slow chat request (the double answers
//                        after a delay): resident memory per waiting handler,
//                        against the resident memory before the burst
//
// BM_RssAfterBurst, the memory a burst leaves, is in bursts.cpp.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench/bot/running_bot.h"
#include "tests/support/files.h"

namespace botbench {
namespace {

using testsupport::readFile;
using testsupport::storeFile;

void BM_IdleMemory(benchmark::State& state) {
  for (auto _ : state) {
    Scratch s;
    s.emptyStream("stay");
    Bot bot(s);
    if (!startQuiet(state, s, bot)) {
      break;
    }
    state.counters["idle_rss_KiB"] = static_cast<double>(bot.status("VmRSS"));
    state.counters["anon_KiB"] = static_cast<double>(bot.status("RssAnon"));
    state.counters["file_KiB"] = static_cast<double>(bot.status("RssFile"));
    state.counters["threads"] = static_cast<double>(bot.status("Threads"));
    // What the bot itself costs the machine: its share of every page it
    // maps (Pss), and the pages no other process maps. Of these, the dirty
    // ones (heap, stacks, written data of its libraries) are its own work;
    // the clean ones are file pages, such as libraries that only it has
    // loaded, which the kernel can drop and read back.
    const std::string rollup =
        readFile("/proc/" + std::to_string(bot.pid()) + "/smaps_rollup");
    for (const auto& [key, counter] :
         {std::pair{"Pss", "pss_KiB"}, std::pair{"Pss_Anon", "pss_anon_KiB"},
          std::pair{"Pss_File", "pss_file_KiB"},
          std::pair{"Private_Clean", "private_clean_KiB"},
          std::pair{"Private_Dirty", "private_dirty_KiB"},
          std::pair{"Shared_Clean", "shared_clean_KiB"}}) {
      const std::string k = std::string("\n") + key + ":";
      const std::size_t at = rollup.find(k);
      if (at != std::string::npos) {
        state.counters[counter] =
            std::strtod(rollup.c_str() + at + k.size(), nullptr);
      }
    }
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
    s.emptyStream("follow");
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

}  // namespace
}  // namespace botbench
