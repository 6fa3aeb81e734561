#pragma once

// The running bot as bot_bench measures it (bench/bot_bench.cpp): the real
// meetingbot executable started with the Keybase client test double as
// "keybase" on its PATH, in a scratch directory of its own, and what the
// benchmarks of every family share to start it, feed it and count its
// requests.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/fd.h"
#include "lib/result.h"
#include "tests/support/dir_watch.h"
#include "tests/support/listen_log.h"
#include "tests/support/meet_service.h"
#include "tests/support/process_watch.h"

namespace botbench {

using Clock = std::chrono::steady_clock;

inline constexpr auto kDeadline = std::chrono::seconds(120);

// The bot under measurement: the program named by $MEETINGBOT when that is
// set, so that two builds can be measured in turns (scripts/bench_pair.sh),
// and otherwise this build's. Set once, in main().
extern std::string botProgram;

// The first chat_conv line of the realistic samples, with its line feed.
std::string convLine();

// A scratch directory with bin/keybase (the double) and the double's script
// directory, removed at the end.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool ok() const { return ok_; }
  std::string bin() const { return path_ + "/bin"; }
  std::string fake() const { return path_ + "/fake"; }
  std::string file(std::string_view name) const {
    return fake() + "/" + std::string(name);
  }
  // The double's event stream starts empty and, once what is appended to
  // it has been written, does as end says: "follow" (waits for more) or
  // "stay" (writes nothing more and never ends).
  void emptyStream(std::string_view end) const;
  // CLOCK_MONOTONIC of the first start of the event stream, in ns; 0 before.
  std::int64_t listenStart() const {
    return testsupport::firstListenStart(fake());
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
      : path_(std::move(path)), dir_(dir) {}

  // Lines that contain needle, counted so far.
  std::size_t count(std::string_view needle) {
    eachNewLine([&](std::string_view line) {
      if (line.find(needle) != std::string_view::npos) {
        ++lines_;
      }
    });
    return lines_;
  }

  // The lines appended since the last look, without their line feeds. Use
  // either this or count() on one watch, not both.
  std::vector<std::string> newLines() {
    std::vector<std::string> out;
    eachNewLine([&](std::string_view line) { out.emplace_back(line); });
    return out;
  }

  // Waits until done() holds, looking again whenever the directory changes
  // and every 50 ms; false after the deadline.
  bool waitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = kDeadline) {
    return dir_.waitUntil(done, limit, std::chrono::milliseconds(50));
  }

 private:
  // Calls f with each whole line appended since the last look.
  template <class F>
  void eachNewLine(F f) {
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
        f(std::string_view{partial_}.substr(start, lf - start));
        start = lf + 1;
      }
      partial_.erase(0, start);
    }
  }

  std::string path_;
  testsupport::DirWatch dir_;
  lib::Fd fd_;
  std::string partial_;
  std::size_t lines_ = 0;
};

// Reaps every child that has ended, and waits up to the deadline for the
// double's processes, which come to this process when the bot ends. Other
// children of ours (such as a meeting service still running) are not
// waited for.
void reapAll(std::chrono::milliseconds limit);

// How the bot is started beyond the defaults.
struct BotOptions {
  // Programs it runs through first (such as prlimit), arguments included.
  std::vector<std::string> wrapper{};
  // "NAME=VALUE" entries added to its environment (such as the meeting
  // service's).
  std::vector<std::string> env{};
  // The one processor that the bot and every process it starts may run on;
  // -1 for all of this process's.
  int cpu = -1;
};

// The real bot with the double on its PATH. Its log goes to a file in the
// scratch directory. Proxy and certificate settings of ours are not passed
// on: without a meeting service's, HTTPS goes nowhere.
class Bot {
 public:
  explicit Bot(const Scratch& s, const BotOptions& options = {});
  ~Bot();
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  pid_t pid() const { return pid_; }
  long status(std::string_view key) const {
    return testsupport::procStatus(pid_, key);
  }
  // Ends the bot now, and returns how: its wait status, or -1.
  int stop();
  // The wait status of a bot that has ended by itself; nullopt while it
  // runs.
  std::optional<int> ended();

 private:
  pid_t pid_ = -1;
  std::optional<int> ended_;
};

using Sampler = testsupport::PeakSampler;

inline constexpr std::string_view kSend = R"("Method":"send")";
inline constexpr std::string_view kApology =
    "I'm sorry, i'm not sure what happened";

// Starts the bot with an event stream that stays open and passes on what is
// appended to it, and waits until it listens and its start-up has settled.
bool startQuiet(benchmark::State& state, const Scratch& s, Bot& bot);

// Chat lines of the realistic samples that the bot reads and does not act
// on: text messages with no payment and nothing that could be a command.
std::vector<std::string> plainChatLines();

// A text message in a private conversation, cut down to what the bot reads,
// with an optional payments list (JSON).
std::string chatLine(std::string_view body, std::string_view payments = "null");

// The local meeting service, answering as the real one does: the
// conference ID after idDelay, the dial-in numbers after numbersDelay.
lib::Result<std::unique_ptr<testsupport::MeetService>> delayedMeetings(
    std::chrono::milliseconds idDelay, std::chrono::milliseconds numbersDelay);

}  // namespace botbench
