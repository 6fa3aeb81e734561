// The running bot, measured from outside: the real meetingbot executable
// started with the Keybase client test double as "keybase" on its PATH, as an
// operator would run it, its memory read from /proc. One program of several
// sources, one a family of benchmarks:
//
//   bench/bot/memory.cpp   BM_IdleMemory, BM_InFlightHandlers: resident
//                          memory idle and with handlers waiting
//   bench/bot/welcome.cpp  BM_WelcomeBurst: welcome replies per second,
//                          beside the rate of raw starts of the double
//   bench/bot/cpu.cpp      BM_ChatLineCpu: CPU time, context switches and
//                          instructions per chat line, pinned or not
//   bench/bot/bursts.cpp   BM_BurstUnderLimit, BM_RssAfterBurst: a burst
//                          under RLIMIT_NOFILE 16 or RLIMIT_NPROC 40, and
//                          the memory a burst leaves
//   bench/bot/soak.cpp     BM_MixedSoak, BM_MeetingLatency: realistic
//                          traffic of every kind, meetings against a slow
//                          service
//
// They run in that order. bench/bot/running_bot.h starts and watches the bot,
// bench/bot/soak_lines.h makes the realistic lines and tallies the replies.
//
// Figures are counters; nothing is checked.
//
//   build-bench/bench/bot_bench [--benchmark_filter=...]
//
// MEETINGBOT=/path/to/meetingbot measures that executable instead of this
// build's (scripts/bench_pair.sh compares two in turns).

#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "bench/bot/running_bot.h"

int main(int argc, char** argv) {
  // The double's processes that the bot leaves when it is stopped come here
  // to be reaped.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // One thread, at start.
  if (const char* bot = std::getenv("MEETINGBOT");  // NOLINT
      bot != nullptr && *bot != '\0') {
    botbench::botProgram = bot;
  }
  benchmark::AddCustomContext("meetingbot", botbench::botProgram);
  // A bot that ends leaves the FIFO of its event stream without a reader:
  // the write that finds that out fails rather than ending this program.
  (void)::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
