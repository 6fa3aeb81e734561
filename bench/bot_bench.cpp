// The running bot, measured from outside: the real meetingbot executable
// started with the Keybase client test double as "keybase" on its PATH, as an
// operator would run it, its memory read from /proc.
//
//   BM_IdleMemory        resident memory (VmRSS) once start-up has settled,
//                        the event stream open and quiet; with its anonymous
//                        and file-backed parts, and what the bot costs of its
//                        own (smaps_rollup: Pss, Private_Dirty, ...)
//   BM_InFlightHandlers  1,000 chat_conv lines at once whose welcome replies
//                        all wait in a slow chat request (the double answers
//                        after a delay): resident memory per waiting handler,
//                        against the resident memory before the burst
//   BM_WelcomeBurst/N    N chat_conv lines at once, each a conversation of
//                        its own, through the fast double: welcome replies
//                        per second, from the start of the event stream to
//                        the last reply, how many were made, and how many
//                        conversations got none or more than one; beside
//                        it, measured just before, the rate of
//                        16 threads starting and reaping the same double with
//                        the same welcome request, 2,000 times in all
//   BM_ChatLineCpu/pinned:1, /pinned:0
//                        200,000 plain chat messages that the bot does not
//                        act on, through its real handlers with the fast
//                        double, the bot (and all it starts) on one CPU
//                        ($BENCH_PIN_CPU, default 0) or on all: the whole
//                        process's CPU time (utime and stime of
//                        /proc/PID/stat, all its threads) per line, lines
//                        per second, and context switches and migrations per
//                        line (the kernel's software counters on every
//                        thread, inherited by the threads started later),
//                        and instructions and cycles per line where the
//                        machine counts them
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
//
// Figures are counters; nothing is checked.
//
//   build-bench/bench/bot_bench [--benchmark_filter=...]
//
// MEETINGBOT=/path/to/meetingbot measures that executable instead of this
// build's (scripts/bench_pair.sh compares two in turns). With
// BENCH_PERF_RECORD=DIR, BM_ChatLineCpu also records a call-graph profile of
// the bot into DIR (perf record -g), which slows it down.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/fd.h"
#include "lib/json_value.h"
#include "lib/process.h"
#include "tests/support/dir_watch.h"
#include "tests/support/files.h"
#include "tests/support/listen_log.h"
#include "tests/support/meet_service.h"
#include "tests/support/process_watch.h"
#include "tests/support/requests.h"
#include "tests/support/spawn.h"

#include <linux/perf_event.h>
#include <sched.h>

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
void reapAll(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (int look = 0;; ++look) {
    int st = 0;
    const pid_t pid = ::waitpid(-1, &st, WNOHANG);
    if (pid > 0 || (pid < 0 && errno == EINTR)) {
      continue;
    }
    if (pid < 0 || Clock::now() >= deadline) {
      return;
    }
    // Looking through /proc costs more than a waitpid: now and then.
    if (look % 10 == 0) {
      const std::vector<testsupport::ChildProcess> left =
          testsupport::childrenOf(::getpid());
      if (std::none_of(left.begin(), left.end(), [](const auto& c) {
            return c.state == 'Z' || c.command.starts_with("keybase") ||
                   c.command.find("fake-keybase") != std::string::npos;
          })) {
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The bot under measurement: the program named by $MEETINGBOT when that is
// set, so that two builds can be measured in turns (scripts/bench_pair.sh),
// and otherwise this build's. Set once, in main().
std::string botProgram = MEETINGBOT_PATH;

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

// Starts argv as spawnProcess does; with cpu >= 0, the child and all it
// starts run on that processor only. The child takes the affinity of the
// thread that starts it, so that thread holds it for the spawn alone.
lib::Result<pid_t> spawnOn(int cpu, const std::vector<std::string>& argv,
                           const testsupport::SpawnOptions& options) {
  if (cpu < 0) {
    return testsupport::spawnProcess(argv, options);
  }
  cpu_set_t before;
  CPU_ZERO(&before);
  if (::sched_getaffinity(0, sizeof before, &before) != 0) {
    return lib::Error{"sched_getaffinity: " + lib::errnoText(errno)};
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) {
    return lib::Error{"sched_setaffinity to CPU " + std::to_string(cpu) + ": " +
                      lib::errnoText(errno)};
  }
  lib::Result<pid_t> pid = testsupport::spawnProcess(argv, options);
  (void)::sched_setaffinity(0, sizeof before, &before);
  return pid;
}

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
    argv.emplace_back(botProgram);
    const std::string log = s.fake() + "/../bot.log";
    const lib::Result<pid_t> pid =
        spawnOn(options.cpu, argv,
                {.program = argv.front(),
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
  // Ends the bot now, and returns how: its wait status, or -1.
  int stop() {
    int st = -1;
    if (pid_ > 0) {
      (void)::kill(pid_, SIGTERM);
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return st;
  }
  // The wait status of a bot that has ended by itself; nullopt while it
  // runs.
  std::optional<int> ended() {
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      ended_ = st;
    }
    return ended_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> ended_;
};

using Sampler = testsupport::PeakSampler;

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

constexpr std::string_view kApology = "I'm sorry, i'm not sure what happened";

// ---------------------------------------------------------------------------
// Realistic lines of every kind, numbered, and what each should get back.

// Replaces the text value that follows key (such as
// "\"conversation_id\":\"") in line with value; false when line has no key.
bool setText(std::string& line, std::string_view key, std::string_view value) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) {
    return false;
  }
  const std::size_t from = at + key.size();
  const std::size_t end = line.find('"', from);
  if (end == std::string::npos) {
    return false;
  }
  line.replace(from, end - from, value);
  return true;
}

// Replaces every copy of from in text with to; false when there is none.
bool replaceAll(std::string& text, std::string_view from, std::string_view to) {
  bool any = false;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    any = true;
  }
  return any;
}

constexpr std::string_view kMsgId = R"("msg":{"id":)";

// The line with its message ID set to id.
std::string withMessageId(std::string line, std::uint64_t id) {
  const std::size_t at = line.find(kMsgId);
  if (at != std::string::npos) {
    const std::size_t from = at + kMsgId.size();
    line.replace(from, line.find(',', from) - from, std::to_string(id));
  }
  return line;
}

// What a line of the soak's stream is, and so what it should get back.
enum class Event : std::uint8_t {
  plain,          // a chat message the bot does not act on: nothing
  greeting,       // a new conversation: the welcome text
  meeting,        // "!jitsi": a meeting
  failedPayment,  // a failed payment to the bot: a ":cry:" reaction
  // A message with a sent and a failed payment to the bot: a ":cry:"
  // reaction at once and, once the wallet reports the sent one completed
  // (a line of its own, which follows the reaction), the thanks reply.
  donation,
  pending,      // the wallet's "pending" for the last donation: nothing
  undecodable,  // a chat line whose message ID is a text: logged only
};

// Conversation IDs of the soak: 64 hexadecimal digits as the client's are,
// which tell the line's kind and number.
std::string soakConversation(Event kind, std::uint64_t n) {
  char buf[72];
  (void)std::snprintf(buf, sizeof buf, "%04x%060llu",
                      static_cast<unsigned>(kind),
                      static_cast<unsigned long long>(n));
  return buf;
}
bool parseSoakConversation(std::string_view id, Event& kind, std::uint64_t& n) {
  unsigned k = 0;
  if (id.size() != 64 ||
      std::from_chars(id.data(), id.data() + 4, k, 16).ptr != id.data() + 4 ||
      std::from_chars(id.data() + 4, id.data() + 64, n).ptr != id.data() + 64 ||
      k > static_cast<unsigned>(Event::undecodable)) {
    return false;
  }
  kind = static_cast<Event>(k);
  return true;
}
std::string soakPayment(std::uint64_t n) {
  char buf[72];
  (void)std::snprintf(buf, sizeof buf, "feed%060llx",
                      static_cast<unsigned long long>(n));
  return buf;
}

// The realistic sample lines that the soak's lines are made from, with the
// IDs of each line of the stream put in.
class SoakLines {
 public:
  SoakLines() {
    const std::vector<std::string> all =
        testsupport::readLines(TEST_FIXTURES_DIR "/events-real.jsonl");
    const auto find = [&](std::initializer_list<std::string_view> parts) {
      for (const std::string& l : all) {
        if (std::all_of(parts.begin(), parts.end(), [&](std::string_view p) {
              return l.find(p) != std::string::npos;
            })) {
          return l;
        }
      }
      return std::string();
    };
    greeting_ = find({R"({"type":"chat_conv","conv":{"id":")"});
    meeting_ =
        find({R"("body":"!jitsi")", R"("members_type":"impteamnative")"});
    donation_ =
        find({R"("paymentText":"+5XLM@quorvelbot")", R"("resultTyp":1)"});
    pending_ = find({R"({"type":"wallet","source":"payment","notification")",
                     R"("statusSimplified":1)"});
    completion_ = find({R"({"type":"wallet","source":"payment_status")",
                        R"("statusSimplified":3)"});
    for (std::string& l : plainChatLines()) {
      l.pop_back();  // its line feed
      plain_.push_back(std::move(l));
    }
    // The sent payment of the donation, which the wallet lines report.
    const std::size_t sent = donation_.find(R"("sent":")");
    if (sent != std::string::npos) {
      payment_ = donation_.substr(sent + 8, 64);
    }
    // A failed payment alone: the donation without its sent payment.
    failed_ = donation_;
    const std::size_t first = failed_.find(
        R"({"username":"quorvelbot","paymentText":"+5XLM@quorvelbot")");
    const std::size_t second =
        failed_.find(R"({"username":"quorvelbot","paymentText":"+2500XLM@)");
    if (first != std::string::npos && second != std::string::npos &&
        first < second) {
      failed_.erase(first, second - first);
      (void)setText(failed_, R"("body":")", "+2500XLM@quorvelbot");
    } else {
      failed_.clear();
    }
    if (!plain_.empty()) {
      undecodable_ = plain_.front();
      const std::size_t at = undecodable_.find(kMsgId);
      if (at != std::string::npos) {
        const std::size_t from = at + kMsgId.size();
        const std::size_t end = undecodable_.find(',', from);
        undecodable_.insert(end, "\"");
        undecodable_.insert(from, "\"");
      } else {
        undecodable_.clear();
      }
    }
  }

  // Why the samples do not give every kind; empty when they do.
  std::string missing() const {
    std::string out;
    for (const auto& [name, line] :
         {std::pair{"greeting", &greeting_}, std::pair{"meeting", &meeting_},
          std::pair{"donation", &donation_}, std::pair{"failed", &failed_},
          std::pair{"pending", &pending_},
          std::pair{"completion", &completion_},
          std::pair{"undecodable", &undecodable_}}) {
      if (line->empty()) {
        out += std::string(out.empty() ? "" : ", ") + name;
      }
    }
    if (plain_.empty() || payment_.size() != 64) {
      out += std::string(out.empty() ? "" : ", ") + "plain";
    }
    return out.empty() ? "" : "no sample line for: " + out;
  }

  // Line n of the stream, of the given kind, with its line feed. A pending
  // line is the wallet's for donation line n.
  std::string line(Event kind, std::uint64_t n) const {
    std::string l;
    const std::string conv = soakConversation(kind, n);
    switch (kind) {
      case Event::plain:
        l = plain_[n % plain_.size()];
        break;
      case Event::greeting:
        l = greeting_;
        (void)setText(l, R"("conv":{"id":")", conv);
        break;
      case Event::meeting:
        l = withMessageId(meeting_, n);
        (void)setText(l, R"("conversation_id":")", conv);
        break;
      case Event::failedPayment:
        l = withMessageId(failed_, n);
        (void)setText(l, R"("conversation_id":")", conv);
        break;
      case Event::donation:
        l = withMessageId(donation_, n);
        (void)setText(l, R"("conversation_id":")", conv);
        (void)replaceAll(l, payment_, soakPayment(n));
        break;
      case Event::pending:
        l = pending_;
        (void)replaceAll(l, payment_, soakPayment(n));
        break;
      case Event::undecodable:
        l = undecodable_;
        break;
    }
    l.push_back('\n');
    return l;
  }
  // The wallet's "completed" for the payment of donation line n.
  std::string completion(std::uint64_t n) const {
    std::string l = completion_;
    (void)replaceAll(l, payment_, soakPayment(n));
    l.push_back('\n');
    return l;
  }

 private:
  std::string greeting_, meeting_, donation_, failed_, pending_, completion_,
      undecodable_, payment_;
  std::vector<std::string> plain_;
};

// The kinds of the stream's lines, in order, numbered from 1, such that
// they and one completion line for each donation make lines in all. Of
// every 20 lines: 6 plain messages, 5 new conversations, 3 meetings, 2
// failed payments, 1 donation, its pending and its completion, and 1 line
// that does not decode: 12 replies.
std::vector<Event> soakKinds(std::size_t lines) {
  using E = Event;
  constexpr E kCycle[] = {
      E::greeting,      E::plain,    E::meeting, E::greeting,    E::plain,
      E::failedPayment, E::greeting, E::plain,   E::donation,    E::pending,
      E::greeting,      E::meeting,  E::plain,   E::undecodable, E::greeting,
      E::failedPayment, E::plain,    E::meeting, E::plain};
  std::vector<Event> kinds(1);  // numbered from 1
  std::size_t donations = 0;
  while (kinds.size() - 1 + donations < lines) {
    E k = kCycle[(kinds.size() - 1) % std::size(kCycle)];
    if (k == E::donation && kinds.size() + donations + 1 > lines) {
      k = E::plain;  // its completion would make one line too many
    }
    donations += k == E::donation ? 1 : 0;
    kinds.push_back(k);
  }
  return kinds;
}

// A chat request as the client received it, its message numbers read.
struct Request {
  std::string method;
  std::string conv;
  std::string body;
  std::uint64_t messageId = 0;  // "message_id" (a reaction's target)
  std::uint64_t replyTo = 0;    // "reply_to"
};

std::optional<Request> parseRequest(std::string_view json) {
  std::optional<testsupport::ChatRequest> got =
      testsupport::parseChatRequest(json);
  if (!got) {
    return std::nullopt;
  }
  const auto number = [](const std::optional<std::string>& text) {
    std::uint64_t n = 0;
    if (text) {
      (void)std::from_chars(text->data(), text->data() + text->size(), n);
    }
    return n;
  };
  return Request{.method = std::move(got->method),
                 .conv = std::move(got->conv),
                 .body = std::move(got->body),
                 .messageId = number(got->messageId),
                 .replyTo = number(got->replyTo)};
}

constexpr std::string_view kWelcome = "Hello there!! I'm the Jitsi";
constexpr std::string_view kMeeting = "Here's your meeting:\nURL:";
constexpr std::string_view kThanks = "Thank you so much!  I'll use this";

// What each line of the soak got back, against what it should.
class SoakTally {
 public:
  explicit SoakTally(std::vector<Event> kinds)
      : kinds_(std::move(kinds)), got_(kinds_.size()) {
    for (const Event k : kinds_) {
      wanted_ += k == Event::greeting || k == Event::meeting ||
                         k == Event::failedPayment
                     ? 1
                 : k == Event::donation ? 2
                                        : 0;
    }
  }

  // Counts one request; returns the number of the donation line whose
  // reaction it is, when it is the first (its completion may follow now),
  // and 0 otherwise.
  std::uint64_t add(const Request& r) {
    if (r.method == "advertisecommands") {
      return 0;
    }
    ++requests_;
    Event kind{};
    std::uint64_t n = 0;
    if (!parseSoakConversation(r.conv, kind, n) || n == 0 ||
        n >= kinds_.size() || kinds_[n] != kind) {
      ++stray_;
      return 0;
    }
    Got& g = got_[n];
    if (r.method == "send" && r.body.starts_with(kWelcome)) {
      ++g.welcome;
    } else if (r.method == "send" && r.body.starts_with(kMeeting)) {
      ++g.meeting;
    } else if (r.method == "send" && r.body.starts_with(kApology)) {
      ++g.apology;
      ++apologies_;
    } else if (r.method == "send" && r.body.starts_with(kThanks) &&
               r.replyTo == n) {
      ++g.thanks;
    } else if (r.method == "reaction" && r.body == ":cry:" &&
               r.messageId == n) {
      if (++g.cry == 1 && kind == Event::donation) {
        return n;
      }
    } else {
      ++g.other;
    }
    return 0;
  }

  std::size_t wanted() const { return wanted_; }
  std::size_t requests() const { return requests_; }
  std::size_t apologies() const { return apologies_; }
  std::size_t stray() const { return stray_; }

  struct Result {
    std::size_t right = 0;    // wanted replies made once
    std::size_t missing = 0;  // wanted replies not made
    std::size_t extra = 0;    // requests beyond those, stray ones included
  };
  Result result() const {
    Result out;
    for (std::size_t n = 1; n < kinds_.size(); ++n) {
      const Event k = kinds_[n];
      const Got& g = got_[n];
      const std::pair<int, int> slots[] = {
          {g.welcome, k == Event::greeting ? 1 : 0},
          {g.meeting, k == Event::meeting ? 1 : 0},
          {g.cry, k == Event::failedPayment || k == Event::donation ? 1 : 0},
          {g.thanks, k == Event::donation ? 1 : 0},
          {g.apology, 0},
          {g.other, 0}};
      for (const auto& [got, want] : slots) {
        const int made = std::min(got, want);
        out.right += static_cast<std::size_t>(made);
        out.missing += static_cast<std::size_t>(want - made);
        out.extra += static_cast<std::size_t>(got - made);
      }
    }
    out.extra += stray_;
    return out;
  }

 private:
  struct Got {
    std::uint8_t welcome = 0, meeting = 0, apology = 0, cry = 0, thanks = 0,
                 other = 0;
  };
  std::vector<Event> kinds_;
  std::vector<Got> got_;
  std::size_t wanted_ = 0;
  std::size_t requests_ = 0;
  std::size_t apologies_ = 0;
  std::size_t stray_ = 0;
};

// ---------------------------------------------------------------------------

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

// Counts the context switches and processor migrations of a process's
// threads from now on, through the kernel's software counters, and, where
// the machine has them, the instructions and cycles they run (hardware
// counters, user and kernel alike): one counter of each for each thread it
// has now, each inherited by the threads (and processes) that thread starts
// later, which add their counts to it when they end. So threads that live
// for microseconds count too, which sampling /proc/PID/task/*/status would
// miss. Open it while the process's threads stay as they are.
class TaskCounters {
 public:
  explicit TaskCounters(pid_t pid) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/task", ec)) {
      const int tid = std::atoi(e.path().filename().c_str());
      struct Kind {
        std::uint32_t type;
        std::uint64_t config;
        std::vector<lib::Fd>* out;
      };
      for (const Kind& k :
           {Kind{PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES,
                 &switches_},
            Kind{PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_MIGRATIONS,
                 &migrations_},
            Kind{PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS,
                 &instructions_},
            Kind{PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, &cycles_}}) {
        const long fd = open(tid, k.type, k.config);
        if (fd >= 0) {
          k.out->emplace_back(static_cast<int>(fd));
        } else if (k.type == PERF_TYPE_SOFTWARE) {
          error_ = "perf_event_open: " + lib::errnoText(errno);
          return;
        } else {
          hardware_ = false;
        }
      }
    }
    if (switches_.empty()) {
      error_ = "no threads in /proc/" + std::to_string(pid) + "/task";
    }
  }
  // Why nothing is counted; empty when it is.
  const std::string& error() const { return error_; }
  // Whether instructions and cycles are counted on every thread.
  bool hardware() const { return hardware_ && error_.empty(); }
  long long switches() const { return sum(switches_); }
  long long migrations() const { return sum(migrations_); }
  long long instructions() const { return sum(instructions_); }
  long long cycles() const { return sum(cycles_); }

 private:
  static long open(int tid, std::uint32_t type, std::uint64_t config) {
    perf_event_attr a{};
    a.type = type;
    a.size = sizeof a;
    a.config = config;
    a.inherit = 1;
    return ::syscall(SYS_perf_event_open, &a, tid, -1, -1,
                     PERF_FLAG_FD_CLOEXEC);
  }
  static long long sum(const std::vector<lib::Fd>& fds) {
    long long n = 0;
    for (const lib::Fd& fd : fds) {
      std::uint64_t v = 0;
      if (::read(fd.get(), &v, sizeof v) == sizeof v) {
        n += static_cast<long long>(v);
      }
    }
    return n;
  }
  std::vector<lib::Fd> switches_;
  std::vector<lib::Fd> migrations_;
  std::vector<lib::Fd> instructions_;
  std::vector<lib::Fd> cycles_;
  bool hardware_ = true;
  std::string error_;
};

// The processor a pinned bot runs on: $BENCH_PIN_CPU, or 0.
int pinnedCpu() {
  const char* v =
      std::getenv("BENCH_PIN_CPU");  // NOLINT(concurrency-mt-unsafe)
  return v != nullptr && *v != '\0' ? std::atoi(v) : 0;
}

// With $BENCH_PERF_RECORD naming a directory, records a call-graph profile
// of pid into DIR/NAME.perf.data (perf record -g) until destroyed; nothing
// otherwise. The profile costs the bot time: figures of such a run are not
// comparable with others.
class Profile {
 public:
  Profile(pid_t pid, const std::string& name) {
    const char* dir = std::getenv("BENCH_PERF_RECORD");  // NOLINT
    const std::optional<std::string> perf = testsupport::systemProgram("perf");
    if (dir == nullptr || *dir == '\0' || !perf) {
      return;
    }
    const std::string out = std::string(dir) + "/" + name + ".perf.data";
    const lib::Result<pid_t> p = testsupport::spawnProcess(
        {*perf, "record", "-g", "-q", "-o", out, "-p", std::to_string(pid)},
        {.program = *perf});
    pid_ = p ? *p : -1;
    // perf attaches in the first moments of its run.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Profile() {
    if (pid_ > 0) {
      (void)::kill(pid_, SIGINT);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

 private:
  pid_t pid_ = -1;
};

void BM_ChatLineCpu(benchmark::State& state) {
  constexpr std::size_t kLines = 200000;
  const bool pinned = state.range(0) == 1;
  const std::vector<std::string> plain = plainChatLines();
  if (plain.empty()) {
    state.SkipWithError("no plain chat line in the samples");
    return;
  }
  state.SetLabel(pinned ? "bot on CPU " + std::to_string(pinnedCpu())
                        : "bot on all CPUs");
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
    Bot bot(s, {.cpu = pinned ? pinnedCpu() : -1});
    if (!startQuiet(state, s, bot)) {
      break;
    }
    LineWatch requests(s.fake(), s.file("requests.log"));
    Sampler sampler(bot.pid());
    const Profile profile(bot.pid(),
                          pinned ? "chatline-pinned" : "chatline-all-cpus");
    const TaskCounters counters(bot.pid());
    const long long switches0 = counters.switches();
    const long long migrations0 = counters.migrations();
    const long long instructions0 = counters.instructions();
    const long long cycles0 = counters.cycles();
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
    const long long switches = counters.switches() - switches0;
    const long long migrations = counters.migrations() - migrations0;
    const long long instructions = counters.instructions() - instructions0;
    const long long cycles = counters.cycles() - cycles0;
    sampler.stop();
    if (!done) {
      state.SkipWithError("the last line's request never came");
      break;
    }
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    state.counters["cpu_us_per_line"] = (cpu1 - cpu0) * 1e6 / kLines;
    state.counters["lines_per_s"] = kLines / secs;
    if (counters.error().empty()) {
      // The one request at the end is a process of its own, counted too:
      // a few switches in all.
      state.counters["cs_per_line"] =
          static_cast<double>(switches) / static_cast<double>(kLines);
      state.counters["migrations_per_line"] =
          static_cast<double>(migrations) / static_cast<double>(kLines);
    } else {
      state.SetLabel("context switches not counted: " + counters.error());
    }
    if (counters.hardware()) {
      // The same work done with more stalls shows as more cycles for the
      // same instructions.
      state.counters["instructions_per_line"] =
          static_cast<double>(instructions) / static_cast<double>(kLines);
      state.counters["cycles_per_line"] =
          static_cast<double>(cycles) / static_cast<double>(kLines);
    }
    state.counters["peak_threads"] = static_cast<double>(sampler.peakThreads());
    state.counters["peak_rss_MiB"] =
        static_cast<double>(sampler.peakRssKb()) / 1024;
  }
}
BENCHMARK(BM_ChatLineCpu)
    ->ArgName("pinned")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The local meeting service, answering as the real one does: the
// conference ID after idDelay, the dial-in numbers after numbersDelay.
lib::Result<std::unique_ptr<testsupport::MeetService>> delayedMeetings(
    std::chrono::milliseconds idDelay, std::chrono::milliseconds numbersDelay) {
  const auto wait = [](std::chrono::milliseconds d) {
    return "delay-ms " + std::to_string(d.count()) + "\n";
  };
  return testsupport::MeetService::start(
      {.fixture = "path /conferenceMapper\n" + wait(idDelay) +
                  "body {\"message\":\"\",\"id\":1234567890,"
                  "\"conference\":\"{conference}\"}\n"
                  "path /phoneNumberList\n" +
                  wait(numbersDelay) +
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

// ---------------------------------------------------------------------------
// Realistic traffic of every kind, and meetings against a slow service.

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
    (void)storeFile(s.file("listen.1.out"), "");
    (void)storeFile(s.file("listen.1.end"), "follow");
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

int main(int argc, char** argv) {
  // The double's processes that the bot leaves when it is stopped come here
  // to be reaped.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // One thread, at start.
  if (const char* bot = std::getenv("MEETINGBOT");  // NOLINT
      bot != nullptr && *bot != '\0') {
    botProgram = bot;
  }
  benchmark::AddCustomContext("meetingbot", botProgram);
  // A bot that ends leaves the FIFO of its event stream without a reader:
  // the write that finds that out fails rather than ending this program.
  (void)::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
