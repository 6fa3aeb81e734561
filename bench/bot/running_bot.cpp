/*
 * Runs the bot as a child process in a temporary directory, supplies sample and built chat lines
 * for it, and cleans up the processes it leaves. A Scratch has to exist before its Bot and outlive
 * it, since the Bot's PATH, its log and the double's files lie in there. The event stream's files
 * are set up first, then the Bot is created, then startQuiet waits until its memory use is steady.
 * Destroying a Bot ends the process and then calls reapAll for the double's processes.
 */
#include "bench/bot/running_bot.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "lib/result.h"
#include "tests/support/files.h"
#include "tests/support/spawn.h"

extern "C" char** environ;

namespace botbench {

std::string botProgram = MEETINGBOT_PATH;

std::string convLine() {
  const std::vector<std::string> lines = testsupport::linesStartingWith(
      TEST_FIXTURES_DIR "/events-real.jsonl", R"({"type":"chat_conv","conv":)");
  // Without a match the result is empty, with no line feed either, so a caller can test it with
  // empty().
  return lines.empty() ? "" : lines.front() + "\n";
}

void Scratch::emptyStream(std::string_view end) const {
  (void)testsupport::storeFile(file("listen.1.out"), "");
  (void)testsupport::storeFile(file("listen.1.end"), std::string(end));
}

Scratch::Scratch() {
  // mkdtemp overwrites the X's in place, so it needs a writable string. When it fails, path_ stays
  // empty and ok_ false, and the destructor removes nothing.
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

Scratch::~Scratch() {
  std::error_code ec;
  if (!path_.empty()) {
    std::filesystem::remove_all(path_, ec);
  }
}

void reapAll(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (int look = 0;; ++look) {
    int st = 0;
    const pid_t pid = ::waitpid(-1, &st, WNOHANG);
    // After reaping a child or being interrupted, look again at once: the sleep and the deadline
    // apply only when no child was ready.
    if (pid > 0 || (pid < 0 && errno == EINTR)) {
      continue;
    }
    // Apart from EINTR, a negative result means that no children are left to wait for.
    if (pid < 0 || Clock::now() >= deadline) {
      return;
    }
    // Looking through /proc costs more than a waitpid: now and then.
    if (look % 10 == 0) {
      const std::vector<testsupport::ChildProcess> left =
          testsupport::childrenOf(::getpid());
      // Zombies count as well, since a child may have ended after the waitpid above. Running
      // children that are not the double's do not keep the loop going.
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

namespace {

// Starts argv as spawnProcess does; with cpu >= 0, the child and all it
// starts run on that processor only. The child takes the affinity of the
// thread that starts it, so that thread holds it for the spawn alone.
lib::Result<pid_t> spawnOn(int cpu, const std::vector<std::string>& argv,
                           const testsupport::SpawnOptions& options) {
  if (cpu < 0) {
    return testsupport::spawnProcess(argv, options);
  }
  // Both affinity calls use 0, the calling thread. The old mask is saved first so that it can be
  // put back after the spawn.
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
  // The result is kept rather than returned at once, so that the old mask comes back whether or
  // not the spawn worked.
  lib::Result<pid_t> pid = testsupport::spawnProcess(argv, options);
  (void)::sched_setaffinity(0, sizeof before, &before);
  return pid;
}

}  // namespace

Bot::Bot(const Scratch& s, const BotOptions& options) {
  std::vector<std::string> env = {"PATH=" + s.bin(),
                                  "FAKE_KEYBASE_DIR=" + s.fake()};
  // The first two are set above, and a second entry of the same name would leave it open which one
  // counts.
  constexpr std::string_view kDropped[] = {
      "PATH",        "FAKE_KEYBASE_DIR", "BOT_DEBUG",    "http_proxy",
      "https_proxy", "HTTPS_PROXY",      "all_proxy",    "ALL_PROXY",
      "no_proxy",    "NO_PROXY",         "SSL_CERT_DIR", "SSL_CERT_FILE"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    // "PATH=/usr/bin" gives the name "PATH" and is dropped. An entry without '=' is compared
    // whole, as find then returns npos.
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(std::begin(kDropped), std::end(kDropped), name) ==
        std::end(kDropped)) {
      env.emplace_back(entry);
    }
  }
  // Port 1 on the loopback address stands in as a proxy that leads nowhere. It is set only when
  // the caller gives no entries of its own.
  if (options.env.empty()) {
    env.emplace_back("https_proxy=http://127.0.0.1:1");
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  // With a wrapper, argv.front() is the wrapper and pid_ is its process. One that execs the bot,
  // as prlimit does, keeps that process ID, so status() and the signals reach the bot itself.
  std::vector<std::string> argv = options.wrapper;
  argv.emplace_back(botProgram);
  // The double's directory lies directly below the scratch root, so ".." puts the log beside it.
  const std::string log = s.fake() + "/../bot.log";
  const lib::Result<pid_t> pid =
      spawnOn(options.cpu, argv,
              {.program = argv.front(),
               .env = std::move(env),
               .err = testsupport::Redirect::append(log)});
  pid_ = pid ? *pid : -1;
}

Bot::~Bot() {
  // The test matters: kill with -1 would signal every process that this one may signal.
  if (pid_ > 0) {
    (void)::kill(pid_, SIGTERM);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  reapAll(std::chrono::seconds(30));
}

int Bot::stop() {
  int st = -1;
  if (pid_ > 0) {
    (void)::kill(pid_, SIGTERM);
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // Forgetting the process ID keeps the destructor or a second stop() from signalling an ID that
    // the system may have given out again. ended_ is left alone, so ended() does not report a bot
    // that was stopped on purpose.
    pid_ = -1;
  }
  return st;
}

std::optional<int> Bot::ended() {
  int st = 0;
  // WNOHANG gives 0 while the bot runs. A status can be collected only once, so it is kept in
  // ended_ for later calls.
  if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = -1;
    ended_ = st;
  }
  return ended_;
}

// On false the benchmark is already marked as skipped, and the caller only has to leave its loop.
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
  // Any change sets the count back to 0. Readings of 9000, 9100, 9100, 9100, 9100, 9100 end the
  // loop at the sixth, the fourth in a row equal to the one before it.
  for (int same = 0; same < 4;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long now = bot.status("VmRSS");
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return true;
}

std::vector<std::string> plainChatLines() {
  std::vector<std::string> out;
  std::ifstream in(std::string(TEST_FIXTURES_DIR) + "/events-real.jsonl");
  constexpr std::string_view kBody =
      R"("content":{"type":"text","text":{"body":")";
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(kBody);
    // rfind with position 0 tests only the start of the line, so it works as a prefix test.
    if (line.rfind(R"({"type":"chat","source")", 0) != 0 ||
        at == std::string::npos ||
        line.find(R"("payments":null)") == std::string::npos) {
      continue;
    }
    const std::size_t from = at + kBody.size();
    const std::string body = line.substr(from, line.find('"', from) - from);
    // One of these characters anywhere in the body rules the line out, not just at its start.
    if (body.find_first_of("!@+") == std::string::npos) {
      out.push_back(line + "\n");
    }
  }
  return out;
}

// Both arguments go in as they are: body must already be escaped for JSON, and payments must be a
// complete JSON value. The message ID and the conversation are the same in each line.
std::string chatLine(std::string_view body, std::string_view payments) {
  return R"({"type":"chat","source":"remote","msg":{"id":7,)"
         R"("conversation_id":"0000c1f1d6ac5eeb008888484bc0cf503bd3b8de1992e3ec0f863e1e4c9e08aa",)"
         R"("channel":{"name":"alice,quorvelbot","members_type":"impteamnative","topic_type":"chat"},)"
         R"("sender":{"uid":"aab7c9fed82fd59a99936002126a8619","username":"alice"},)"
         R"("content":{"type":"text","text":{"body":")" +
         std::string(body) + R"(","payments":)" + std::string(payments) +
         "}}}}\n";
}

lib::Result<std::unique_ptr<testsupport::MeetService>> delayedMeetings(
    std::chrono::milliseconds idDelay, std::chrono::milliseconds numbersDelay) {
  // One script line for the service: 5000 ms becomes "delay-ms 5000". It stands between a path and
  // its body, so each path has its own delay.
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

}  // namespace botbench
