/*
 * Runs the bot under load or faults and measures how well it answered. mixedBurst() builds the
 * events together with the reply each conversation should get, startBot() launches the bot against
 * the fake client, and the wait functions follow the fake's request log. chatRequests() parses
 * that log, and tally() compares the parsed requests with the burst's expectations. ClientRunWatch
 * samples the bot's child processes, so its results are only as fine as the calls to sample().
 * finish() comes last, since it stops the bot and returns its log.
 */
#include "tests/support/fault_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include "lib/fd.h"
#include "lib/json_value.h"
#include "lib/json_writer.h"
#include "tests/support/process_watch.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

std::string quoted(std::string_view s) {
  std::string out;
  lib::json::appendQuoted(out, s);
  return out;
}

// Searched for in the raw JSON to avoid parsing each line, so it must match the spelling in the
// log exactly, including the absence of spaces.
constexpr std::string_view kAdvertisement = R"("Method":"advertisecommands")";

// Counts matches that do not overlap. what must not be empty, because the search would then never
// move forward.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

}  // namespace

std::string convLine(std::string_view conv) {
  // The surrounding quotes of conv come from quoted(), so the literal has none there.
  return R"({"type":"chat_conv","conv":{"id":)" + quoted(conv) +
         R"(,"channel":{"name":"acme","members_type":"team"}}})"
         "\n";
}

std::string chatLine(std::string_view conv, std::uint64_t id,
                     std::string_view body, std::string_view payments) {
  // body is escaped, but payments is inserted as it stands and must already be valid JSON.
  return R"({"type":"chat","source":"remote","msg":{"id":)" +
         std::to_string(id) + R"(,"conversation_id":)" + quoted(conv) +
         R"(,"channel":{"name":"alice,quorvelbot","members_type":"impteamnative","topic_type":"chat"},)"
         R"("sender":{"uid":"aab7c9fed82fd59a99936002126a8619","username":"alice"},)"
         R"("content":{"type":"text","text":{"body":)" +
         quoted(body) + R"(,"payments":)" + std::string(payments) +
         R"(}}}})"
         "\n";
}

std::string failedPayment() {
  return R"({"username":"quorvelbot","paymentText":"+2500XLM@quorvelbot","result":{"resultTyp":1,"error":"Your available to send is *12.4999900 XLM*."}})";
}

Burst mixedBurst(std::size_t greetings, std::size_t meetings) {
  Burst b;
  const std::size_t all = greetings + meetings;
  std::size_t g = 0;
  std::size_t m = 0;
  for (std::size_t i = 0; i < all; ++i) {
    // The meetings come as evenly among the greetings as the numbers allow.
    if (m < meetings && (i + 1) * meetings / all > m) {
      const std::string room = "room" + std::to_string(m);
      b.events += chatLine(room, 1000 + m, "!jitsi");
      b.want[room] = Reply::Meeting;
      ++m;
    } else {
      const std::string conv = "conv" + std::to_string(g);
      b.events += convLine(conv);
      b.want[conv] = Reply::Welcome;
      ++g;
    }
  }
  return b;
}

std::ostream& operator<<(std::ostream& os, const Tally& t) {
  os << t.right << " of " << t.wanted << " conversations got their reply";
  if (!t.allRight()) {
    os << "; " << t.missing << " got none, " << t.doubled << " more than one, "
       << t.apologies << " the apology, " << t.wrong << " another request; "
       << t.stray << " requests went elsewhere. For example:" << t.examples;
  }
  return os;
}

Tally tally(const std::vector<ChatRequest>& got,
            const std::map<std::string, Reply>& want) {
  // Each expected conversation lands in exactly one of missing, doubled, right, apologies or
  // wrong. stray is different: it counts requests, not conversations.
  Tally t;
  t.wanted = want.size();
  // Holds pointers into got, which stays unchanged for the whole call.
  std::map<std::string, std::vector<const ChatRequest*>> per;
  for (const ChatRequest& r : got) {
    per[r.conv].push_back(&r);
  }
  int shown = 0;
  auto example = [&](const std::string& conv, std::string_view what) {
    // Both loops share this limit, so at most five examples are kept however many conversations
    // went wrong.
    if (shown++ < 5) {
      t.examples += "\n  " + conv + ": " + std::string(what);
    }
  };
  for (const auto& [conv, reply] : want) {
    const auto it = per.find(conv);
    if (it == per.end()) {
      ++t.missing;
      example(conv, "no request");
      continue;
    }
    const std::vector<const ChatRequest*>& rs = it->second;
    // More than one request counts as doubled even if one of them is the right reply.
    if (rs.size() > 1) {
      ++t.doubled;
      example(conv, std::to_string(rs.size()) + " requests");
      continue;
    }
    const ChatRequest& r = *rs.front();
    const std::string_view start =
        reply == Reply::Welcome ? kWelcomeStart : kReplyStart;
    if (r.method == "send" && r.body.starts_with(start)) {
      ++t.right;
    } else if (reply == Reply::Meeting && r.body == kApology) {
      // Only a meeting request can end up here. The apology in answer to a greeting counts as
      // wrong.
      ++t.apologies;
      example(conv, "the apology");
    } else {
      ++t.wrong;
      example(conv, r.method + " " + r.body.substr(0, 40));
    }
  }
  for (const auto& [conv, rs] : per) {
    if (!want.contains(conv)) {
      t.stray += rs.size();
      example(conv, "a request into a conversation outside the burst");
    }
  }
  return t;
}

// Whether pid runs, neither gone nor a zombie.
bool alive(int pid) {
  const std::optional<ProcStat> st = procStat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

std::ostream& operator<<(std::ostream& os, const Progress& p) {
  const auto seconds = [](std::chrono::milliseconds d) {
    // Cuts to tenths without rounding: 12345 ms prints as "12.3 s".
    return std::to_string(d.count() / 1000) + "." +
           std::to_string(d.count() % 1000 / 100) + " s";
  };
  os << p.got << " of " << p.wanted << " requests";
  if (p.done()) {
    os << " in " << seconds(p.took);
  } else if (p.ended) {
    os << ", then the bot ended (" << seconds(p.took) << " in all)";
  } else {
    os << ", then none for " << seconds(p.quiet) << " (" << seconds(p.took)
       << " in all)";
  }
  return os;
}

EnvChanges botEnvironment(const FakeKeybase& fake, const MeetService* meet) {
  EnvChanges env = fake.env();
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY", "SSL_CERT_DIR", "SSL_CERT_FILE"}) {
    // nullopt removes the variable, so proxy and certificate settings of the machine running the
    // test do not reach the bot.
    env.emplace_back(name, std::nullopt);
  }
  if (meet != nullptr) {
    for (const std::string& kv : meet->environment()) {
      // Splits at the first "=", so a value may itself contain that character.
      const std::size_t eq = kv.find('=');
      env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
  } else {
    // With no meeting service, HTTPS requests that honour the proxy go to a local port where
    // normally nothing listens, and so fail without leaving the machine.
    env.emplace_back("https_proxy", "http://127.0.0.1:1");
    env.emplace_back("HTTPS_PROXY", "http://127.0.0.1:1");
  }
  return env;
}

void FaultRun::startBot(const Start& how) {
  EnvChanges env = botEnvironment(fake, meet.get());
  env.insert(env.end(), how.env.begin(), how.env.end());
  BotProcess::Options options{.args = how.args, .env = std::move(env)};
  // The wrapper becomes the program and the bot one of its arguments. Wrapper {"w", "-x"} with
  // args {"-debug"} runs w with "-x", the bot's path and "-debug".
  if (!how.wrapper.empty()) {
    options.program = how.wrapper.front();
    options.args.assign(how.wrapper.begin() + 1, how.wrapper.end());
    options.args.emplace_back(MEETINGBOT_PATH);
    options.args.insert(options.args.end(), how.args.begin(), how.args.end());
  }
  bot = std::make_unique<BotProcess>(std::move(options));
  // A failed ASSERT returns only from this function, so a caller that must not go on has to check
  // for the fatal failure itself.
  ASSERT_TRUE(bot->waitForEntry("Starting...")) << bot->stderrText();
}

std::vector<ChatRequest> FaultRun::chatRequests() const {
  std::vector<ChatRequest> out;
  for (const std::string& json : fake.requests()) {
    std::optional<ChatRequest> r = parseChatRequest(json);
    // A bad record fails the test but does not hide the requests after it.
    if (!r) {
      ADD_FAILURE() << "not JSON: " << json;
      continue;
    }
    if (r->method != "advertisecommands") {
      out.push_back(std::move(*r));
    }
  }
  return out;
}

std::map<std::string, int> FaultRun::welcomesPerConv() const {
  std::map<std::string, int> out;
  for (const ChatRequest& r : chatRequests()) {
    if (r.method == "send" && r.body.starts_with(kWelcomeStart)) {
      // A conversation that got no welcome is absent from the map; it does not appear with a count
      // of 0.
      ++out[r.conv];
    } else {
      ADD_FAILURE() << "not a welcome: " << r.method << " into " << r.conv
                    << ": " << r.body;
    }
  }
  return out;
}

bool FaultRun::waitForChatRequests(std::size_t n,
                                   std::chrono::milliseconds timeout) const {
  const std::string log = fake.scriptDir() + "/requests.log";
  // The record can be megabytes long; reading it now and then, rather than
  // on every change, leaves the machine to the bot.
  return pollUntil(
      [&] {
        const std::string text = readFile(log);
        return count(text, "\n") - count(text, kAdvertisement) >= n;
      },
      timeout);
}

Progress FaultRun::waitForProgress(std::size_t n,
                                   const Patience& patience) const {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
  };
  // Reads only what was appended since the last look.
  const std::string log = fake.scriptDir() + "/requests.log";
  lib::Fd fd;
  std::string partial;
  Progress p{.wanted = n};
  const auto start = Clock::now();
  auto last = start;
  for (;;) {
    // The log may not exist yet, so opening is tried again each round. Once open, the descriptor
    // keeps its offset, which is what limits each read to new data.
    if (!fd.valid()) {
      fd.reset(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    }
    const std::size_t before = p.got;
    char buf[1 << 16];
    ssize_t got = 0;
    while (fd.valid() && (got = ::read(fd.get(), buf, sizeof buf)) > 0) {
      // A read can end in the middle of a line. After "a\nb" the line "a" is handled and "b" waits
      // here for the rest of its text.
      partial.append(buf, static_cast<std::size_t>(got));
      std::size_t from = 0;
      for (std::size_t lf = partial.find('\n'); lf != std::string::npos;
           lf = partial.find('\n', from)) {
        const std::string_view line =
            std::string_view{partial}.substr(from, lf - from);
        if (line.find(kAdvertisement) == std::string_view::npos) {
          ++p.got;
          // This is when the line was seen, not when it was written, so requests found in the same
          // look get almost the same time.
          p.arrivals.push_back(ms(Clock::now() - start));
        }
        from = lf + 1;
      }
      partial.erase(0, from);
    }
    const auto now = Clock::now();
    if (p.got != before) {
      last = now;
    }
    // Called every round before the checks that may return, so it runs at least once even if all
    // requests are already there.
    if (patience.sample) {
      patience.sample();
    }
    p.took = ms(now - start);
    // Until the first request arrives, last equals start, so a bot that never answers also runs
    // into the stall limit.
    p.quiet = ms(now - last);
    if (p.done() || p.quiet >= patience.stall || p.took >= patience.limit) {
      return p;
    }
    // Saves waiting out the stall limit for a bot that can send nothing more. Since completion is
    // tested first, ended is not set when all requests were seen.
    if (bot && !alive(bot->pid())) {
      p.ended = true;
      return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

bool isClientRun(const std::string& command) {
  // The space after "api" tells a request from a long-running "chat api-listen", which must not
  // count as one.
  return command.find(" chat api -m ") != std::string::npos;
}

// When pid started, in clock ticks since boot (the 22nd field of its stat
// line); 0 when it is gone.
unsigned long long startTime(int pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command, in parentheses, may hold spaces: count from after it.
  std::size_t at = stat.rfind(')');
  // The closing parenthesis ends field 2. Each step moves to the space before the next field, so
  // after 20 steps at is the space before field 22.
  for (int field = 2; at != std::string::npos && field < 22; ++field) {
    at = stat.find(' ', at + 1);
  }
  return at == std::string::npos
             ? 0
             : std::strtoull(stat.c_str() + at + 1, nullptr, 10);
}

}  // namespace

void ClientRunWatch::sample() {
  const auto now = Clock::now();
  // running_ describes this sample alone, while runs_ keeps every run seen so far, including those
  // that have ended.
  running_ = 0;
  for (const ChildProcess& c : childrenOf(bot_)) {
    if (c.state == 'Z' || c.state == 'X' || !isClientRun(c.command)) {
      continue;
    }
    ++running_;
    // try_emplace leaves a known run's first sighting untouched. The start time is read just for
    // new entries, to recognise the process later in endOrphans().
    const auto [it, fresh] = runs_.try_emplace(c.pid, Seen{now, now});
    if (fresh) {
      it->second.started = startTime(c.pid);
    }
    it->second.last = now;
  }
}

std::chrono::milliseconds ClientRunWatch::longest() const {
  Clock::duration most{};
  for (const auto& [pid, seen] : runs_) {
    // Measures from first to last sighting, so a run seen once counts as 0 and the real duration
    // may be longer than the result.
    most = std::max(most, seen.last - seen.first);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(most);
}

std::size_t ClientRunWatch::endOrphans(std::chrono::milliseconds grace) {
  std::vector<int> left;
  // Collects the recorded client runs that are still alive but no longer children of the bot. The
  // list is rebuilt on each look, so runs that end by themselves within the grace period drop out
  // and are neither killed nor counted.
  const auto find = [&] {
    left.clear();
    for (const auto& [pid, seen] : runs_) {
      const std::optional<ProcStat> st = procStat(pid);
      // Numbers are reused: one that now names a process started later is
      // another's.
      if (!st || st->state == 'Z' || st->ppid == bot_ ||
          startTime(pid) != seen.started) {
        continue;
      }
      std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
      // The kernel separates the arguments with NUL bytes, and isClientRun() looks for spaces.
      for (char& c : cmd) {
        c = c == '\0' ? ' ' : c;
      }
      if (isClientRun(cmd)) {
        left.push_back(pid);
      }
    }
    return left.empty();
  };
  (void)pollUntil(find, grace);
  for (const int pid : left) {
    (void)::kill(pid, SIGKILL);
  }
  return left.size();
}

std::vector<std::string> FaultRun::finish() {
  if (!bot) {
    return {};
  }
  // Must come before the stop: once the bot is gone, its unreaped children pass to another process
  // and can no longer be found under its pid.
  const std::vector<ChildProcess> zombies = zombiesLeft(bot->pid());
  if (!zombies.empty()) {
    std::string pids;
    for (std::size_t i = 0; i < zombies.size() && i < 10; ++i) {
      pids += " " + std::to_string(zombies[i].pid);
    }
    ADD_FAILURE() << "the bot left " << zombies.size()
                  << " ended children unreaped:" << pids;
  }
  // The bot has to die of SIGTERM itself. A normal exit, or a SIGKILL after the grace period,
  // fails the test.
  EXPECT_EQ(bot->stop(), ExitStatus::signaled(SIGTERM)) << bot->stderrText();
  return logEntries(bot->stderrText());
}

}  // namespace testsupport
