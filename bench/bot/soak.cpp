// Realistic traffic of every kind, and meetings against a slow service
// (bench/bot_bench.cpp):
//
//   BM_MixedSoak/N       N realistic lines of every kind as fast as the bot
//                        reads them, with the local meeting service answering
//                        at once (see soakKinds): whether every event got
//                        exactly its one reply, peak threads and resident
//                        memory, resident memory 10 s after the last reply,
//                        and the time to the last reply
//   BM_MeetingLatency/delay_ms:0, /delay_ms:5000
//                        200 "!jitsi" at once against a meeting service that
//                        never answers, or answers every request after 5 s:
//                        the times of the first, median and last reply from
//                        the burst, and how many were meetings and apologies

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bot/running_bot.h"
#include "bench/bot/soak_lines.h"
#include "lib/fd.h"
#include "tests/support/files.h"
#include "tests/support/meet_service.h"

namespace botbench {
namespace {

using testsupport::storeFile;
using testsupport::writeAll;

// Writes the soak's stream into a FIFO as fast as it is read, putting in
// each donation's completion as soon as the donation's reaction shows that
// the bot has remembered its payment.
class SoakFeeder {
 public:
  SoakFeeder(const SoakLines& lines, const std::vector<Event>& kinds,
             std::string fifo)
      : lines_(lines),
        kinds_(kinds),
        fifo_(std::move(fifo)),
        thread_([this] { run(); }) {}
  ~SoakFeeder() {
    stop();
    thread_.join();
  }
  SoakFeeder(const SoakFeeder&) = delete;
  SoakFeeder& operator=(const SoakFeeder&) = delete;

  // Donation line n's completion may go out now.
  void ready(std::uint64_t n) {
    std::scoped_lock lock(mu_);
    ready_.push_back(n);
    cv_.notify_all();
  }
  // Gives up: nothing more is written once the current write is through.
  void stop() {
    std::scoped_lock lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // When the last line went out; nullopt before.
  std::optional<Clock::time_point> finished() const {
    std::scoped_lock lock(mu_);
    return finished_;
  }

 private:
  void run() {
    lib::Fd out(::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC));
    std::size_t donations = 0;
    for (const Event k : kinds_) {
      donations += k == Event::donation ? 1 : 0;
    }
    std::size_t completed = 0;
    std::size_t n = 1;
    std::string chunk;
    while (out.valid()) {
      chunk.clear();
      {
        std::unique_lock lock(mu_);
        if (n >= kinds_.size()) {
          // All the others are out: only completions are left to wait for.
          cv_.wait(lock, [&] { return stopped_ || !ready_.empty(); });
        }
        if (stopped_) {
          break;
        }
        for (const std::uint64_t d : ready_) {
          chunk += lines_.completion(d);
        }
        completed += ready_.size();
        ready_.clear();
      }
      for (const std::size_t end = std::min(kinds_.size(), n + 256); n < end;
           ++n) {
        chunk +=
            lines_.line(kinds_[n], kinds_[n] == Event::pending ? n - 1 : n);
      }
      if (!writeAll(out.get(), chunk) ||
          (n >= kinds_.size() && completed == donations)) {
        break;
      }
    }
    std::scoped_lock lock(mu_);
    finished_ = Clock::now();
  }

  const SoakLines& lines_;
  const std::vector<Event>& kinds_;
  std::string fifo_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> ready_;           // guarded by mu_
  bool stopped_ = false;                       // guarded by mu_
  std::optional<Clock::time_point> finished_;  // guarded by mu_
  std::thread thread_;
};

void BM_MixedSoak(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  constexpr auto kStall = std::chrono::seconds(30);
  constexpr auto kLimit = std::chrono::minutes(40);
  constexpr auto kAfter = std::chrono::seconds(10);
  const SoakLines samples;
  if (!samples.missing().empty()) {
    state.SkipWithError(samples.missing().c_str());
    return;
  }
  const std::vector<Event> kinds = soakKinds(lines);
  for (auto _ : state) {
    auto meet = testsupport::MeetService::start();
    if (!meet) {
      state.SkipWithError(meet.error().text.c_str());
      break;
    }
    Scratch s;
    if (::mkfifo(s.file("listen.1.out").c_str(), 0644) != 0) {
      state.SkipWithError("cannot make a FIFO");
      break;
    }
    (void)storeFile(s.file("listen.1.end"), "stay");
    Bot bot(s, {.env = (*meet)->environment()});
    if (!startQuiet(state, s, bot)) {
      break;
    }
    const long idle = bot.status("VmRSS");
    LineWatch requests(s.fake(), s.file("requests.log"));
    SoakTally tally(kinds);
    Sampler sampler(bot.pid());
    const auto t0 = Clock::now();
    auto last = t0;
    SoakFeeder feeder(samples, kinds, s.file("listen.1.out"));
    const auto take = [&] {
      for (const std::string& json : requests.newLines()) {
        const std::optional<Request> r = parseRequest(json);
        if (!r) {
          continue;
        }
        last = Clock::now();
        if (const std::uint64_t d = tally.add(*r); d != 0) {
          feeder.ready(d);
        }
      }
    };
    const bool all = requests.waitUntil(
        [&] {
          take();
          return tally.requests() >= tally.wanted() ||
                 Clock::now() - last >= kStall || bot.ended().has_value();
        },
        kLimit);
    const auto lastReply = last;
    sampler.stop();
    feeder.stop();
    // Late requests, such as doubled replies, still count.
    std::this_thread::sleep_until(lastReply + kAfter);
    take();
    const long after = bot.status("VmRSS");
    const SoakTally::Result r = tally.result();
    const std::optional<Clock::time_point> fed = feeder.finished();
    if (!fed) {
      // A bot that stopped reading holds the feeder in its write: ending the
      // bot ends its event stream's reader and so that write.
      (void)bot.stop();
    }
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["replies_wanted"] = static_cast<double>(tally.wanted());
    state.counters["replies_right"] = static_cast<double>(r.right);
    state.counters["replies_missing"] = static_cast<double>(r.missing);
    state.counters["replies_extra"] = static_cast<double>(r.extra);
    state.counters["apologies"] = static_cast<double>(tally.apologies());
    state.counters["exact"] = r.right == tally.wanted() && r.extra == 0 ? 1 : 0;
    state.counters["peak_threads"] = static_cast<double>(sampler.peakThreads());
    state.counters["peak_rss_MiB"] =
        static_cast<double>(sampler.peakRssKb()) / 1024;
    state.counters["idle_rss_MiB"] = static_cast<double>(idle) / 1024;
    state.counters["rss_after_10s_MiB"] = static_cast<double>(after) / 1024;
    state.counters["seconds"] =
        std::chrono::duration<double>(lastReply - t0).count();
    state.counters["feed_seconds"] =
        fed ? std::chrono::duration<double>(*fed - t0).count() : -1;
    state.counters["ended"] = bot.ended().has_value() ? 1 : 0;
    state.counters["timed_out"] = all ? 0 : 1;
    state.SetIterationTime(
        std::chrono::duration<double>(lastReply - t0).count());
  }
}
BENCHMARK(BM_MixedSoak)
    ->Arg(250000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_MeetingLatency(benchmark::State& state) {
  constexpr std::size_t kMeetings = 200;
  const std::chrono::milliseconds delay(state.range(0));
  state.SetLabel(delay.count() == 0
                     ? "200 !jitsi at once, service never answers"
                     : "200 !jitsi at once, service answers after " +
                           std::to_string(delay.count()) + " ms");
  const SoakLines samples;
  if (!samples.missing().empty()) {
    state.SkipWithError(samples.missing().c_str());
    return;
  }
  for (auto _ : state) {
    // A delay of 0 stands for a service that never answers (an hour).
    const std::chrono::milliseconds wait =
        delay.count() > 0 ? delay : std::chrono::hours(1);
    auto meet = delayedMeetings(wait, wait);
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
    std::string burst;
    for (std::uint64_t n = 1; n <= kMeetings; ++n) {
      burst += samples.line(Event::meeting, n);
    }
    LineWatch requests(s.fake(), s.file("requests.log"));
    // Replies into each of the burst's conversations, by line number.
    std::vector<int> replies(kMeetings + 1);
    std::size_t got = 0;
    std::size_t stray = 0;
    std::vector<double> meetings;
    std::vector<double> apologies;
    std::size_t others = 0;
    const auto t0 = Clock::now();
    (void)storeFile(s.file("listen.1.out"), burst, true);
    auto last = t0;
    (void)requests.waitUntil(
        [&] {
          for (const std::string& json : requests.newLines()) {
            const std::optional<Request> r = parseRequest(json);
            if (!r || r->method == "advertisecommands") {
              continue;
            }
            last = Clock::now();
            const double at = std::chrono::duration<double>(last - t0).count();
            ++got;
            Event kind{};
            std::uint64_t n = 0;
            if (parseSoakConversation(r->conv, kind, n) &&
                kind == Event::meeting && n >= 1 && n <= kMeetings) {
              ++replies[n];
            } else {
              ++stray;
            }
            if (r->body.starts_with(kMeeting)) {
              meetings.push_back(at);
            } else if (r->body.starts_with(kApology)) {
              apologies.push_back(at);
            } else {
              ++others;
            }
          }
          return got >= kMeetings ||
                 Clock::now() - last >= std::chrono::seconds(60);
        },
        std::chrono::minutes(10));
    std::vector<double> all = meetings;
    all.insert(all.end(), apologies.begin(), apologies.end());
    std::sort(all.begin(), all.end());
    const auto rooms = [&](auto pred) {
      return static_cast<double>(
          std::count_if(replies.begin() + 1, replies.end(), pred));
    };
    state.counters["requests"] = static_cast<double>(kMeetings);
    state.counters["meetings"] = static_cast<double>(meetings.size());
    state.counters["apologies"] = static_cast<double>(apologies.size());
    state.counters["others"] = static_cast<double>(others);
    state.counters["missing"] = rooms([](int n) { return n == 0; });
    state.counters["doubled"] = rooms([](int n) { return n > 1; });
    state.counters["stray"] = static_cast<double>(stray);
    if (!all.empty()) {
      state.counters["first_s"] = all.front();
      state.counters["median_s"] = all[all.size() / 2];
      state.counters["last_s"] = all.back();
    }
    state.SetIterationTime(all.empty() ? 0 : all.back());
  }
}
BENCHMARK(BM_MeetingLatency)
    ->ArgName("delay_ms")
    ->Arg(0)
    ->Arg(5000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace botbench
