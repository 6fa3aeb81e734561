// The demo command end to end: tools/demo plays its chat session against the
// real meetingbot, the Keybase client test double and the local meeting
// service. Checked is what the person who runs it sees: the transcript on
// standard output, the exit status, and that no process is left behind.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/lines.h"
#include "lib/process.h"
#include "tests/support/fake_keybase.h"

namespace {

// The demo waits up to 15 s for each of its steps; a healthy run takes well
// under a second.
constexpr auto kDemoDeadline = std::chrono::seconds(60);

struct DemoRun {
  std::string out;
  std::optional<lib::Status> status;  // nullopt if it had to be killed
  bool leftProcesses = false;
};

// The processes whose parent is this one.
std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;) {
      pids.push_back(pid);
    }
  }
  return pids;
}

// Runs the demo with the programs of this build, the given options after
// them, and reads its output to the end.
DemoRun runDemo(const std::vector<std::string>& options = {}) {
  // Whatever the demo leaves running comes to this process when the demo
  // ends, where it shows up below.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  std::vector<std::string> argv = {
      DEMO_PATH,         "--bot",  MEETINGBOT_PATH, "--keybase",
      FAKE_KEYBASE_PATH, "--meet", FAKE_MEET_PATH};
  argv.insert(argv.end(), options.begin(), options.end());
  DemoRun run;
  lib::Result<lib::Child> child = lib::spawnReader(argv);
  if (!child) {
    ADD_FAILURE() << child.error().text;
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + kDemoDeadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the demo did not end within " << kDemoDeadline.count()
                    << " s; output so far:\n"
                    << run.out;
      child->signal(SIGKILL);
      (void)child->wait();
      return run;
    }
    pollfd p{child->output().get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) {
      continue;
    }
    char buf[65536];
    const ssize_t n = ::read(child->output().get(), buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) {
      break;
    }
    if (n > 0) {
      run.out.append(buf, static_cast<std::size_t>(n));
    }
  }
  run.status = child->wait();
  // With nothing left, waitpid fails with ECHILD.
  for (;;) {
    int st = 0;
    pid_t pid = ::waitpid(-1, &st, WNOHANG);
    if (pid < 0 && errno != EINTR) {
      break;
    }
    run.leftProcesses = true;
    if (pid == 0) {
      // Still running: end them, so they do not outlive the test.
      for (pid_t left : childrenOfThisProcess()) {
        (void)::kill(left, SIGKILL);
      }
      pid = ::waitpid(-1, &st, 0);
    }
  }
  return run;
}

// Each pattern must match a whole line, in this order; other lines may come
// between them.
void expectInOrder(const std::vector<std::string>& lines,
                   const std::vector<std::string>& patterns) {
  std::size_t at = 0;
  for (const std::string& pattern : patterns) {
    const std::regex re(pattern);
    while (at < lines.size() && !std::regex_match(lines[at], re)) {
      ++at;
    }
    if (at == lines.size()) {
      ADD_FAILURE() << "no line matching " << pattern
                    << " in its place in the transcript";
      return;
    }
    ++at;
  }
}

TEST(Demo, PrintsWhatTheChatUsersSeeThenTheLog) {
  const DemoRun run = runDemo();
  ASSERT_TRUE(run.status.has_value());
  EXPECT_TRUE(*run.status) << run.status->error().text << "\n" << run.out;
  const std::vector<std::string> lines =
      testsupport::splitCompleteLines(run.out);
  SCOPED_TRACE(run.out);

  const std::string name = "[2-9A-HJ-NP-Za-km-z]{14,22}";
  const std::string donation =
      R"(\+5XLM@quorvelbot \+2500XLM@quorvelbot thanks for hosting!)";
  expectInOrder(
      lines,
      {
          R"(\* quorvelbot offers its commands in the chat's command menu: !jitsi, !meeting \("Starts a meet\.jit\.si meeting"\))",
          // The new conversation is greeted.
          R"(\[jitsi-lovers#general\] quorvelbot:)",
          R"(    Hello there!! I'm the Jitsi meeting bot, made by @velkorin)",
          R"(    just send some XLM to my wallet if you feel like it by typing `\+5XLM@quorvel`)",
          // "!jitsi" gets a meeting from the local service.
          R"(\[jitsi-lovers#general\] carol: !jitsi)",
          R"(\[jitsi-lovers#general\] quorvelbot:)",
          R"(    Here's your meeting:)",
          "    URL:       https://meet\\.jit\\.si/" + name,
          R"(    PIN:       1234 5678 90#)",
          R"(        DE   \+49\.89\.380\.38719   )",
          // So does a mention, in its own conversation.
          R"(\[alice,quorvelbot\] alice: @quorvelbot can we get a call going\?)",
          R"(\[alice,quorvelbot\] quorvelbot:)",
          R"(    Here's your meeting:)",
          "    URL:       https://meet\\.jit\\.si/" + name,
          // Chatter, then a line the bot cannot read.
          R"(\[jitsi-lovers#general\] bob: morning all, standup moved to 10:30)",
          R"(\[alice,quorvelbot\] alice: see you then)",
          R"(    \(the bot does not answer; it writes the failure to its log\))",
          // The failed payment earns a reaction, the completed one thanks.
          R"(\[alice,quorvelbot\] alice: )" + donation,
          R"(    \(payment \+2500XLM@quorvelbot: failed, .*\))",
          R"(\[alice,quorvelbot\] quorvelbot reacts :cry: to alice's ")" +
              donation + "\"",
          R"(\* The wallet reports alice's 5 XLM to quorvelbot as completed\.)",
          R"(\[alice,quorvelbot\] quorvelbot, replying to alice's ")" +
              donation + "\":",
          R"(    Thank you so much!  I'll use this to offset my hosting costs!)",
          // Then the log, debug entries included.
          R"(The bot's log)",
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Starting\.\.\.)",
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Added to new team: @jitsi-lovers .*)",
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ---\[ error \]---)",
          R"(  "Field": "msg\.id")",
      });

  // The bot says nothing to bob's chatter: the next event follows at once.
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    if (lines[i].starts_with("[jitsi-lovers#general] bob: ")) {
      EXPECT_EQ(lines[i + 1], "");
      EXPECT_TRUE(lines[i + 2].starts_with("* ")) << lines[i + 2];
    }
  }
  for (const std::string& l : lines) {
    EXPECT_FALSE(l.starts_with("!! ")) << l;
  }
  // The start's advertisement and the seven events of the session.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "demo: 8 answers checked, all as expected");
  EXPECT_FALSE(run.leftProcesses);
}

TEST(Demo, FailsAndSaysWhyWhenAProgramDoesNotRun) {
  // fake-keybase stands in for a broken program: run as the bot or as the
  // meeting service, it only says "unknown command" and exits with status 2.
  const struct {
    const char* option;
    const char* reason;
  } cases[] = {
      {"--bot",
       "!! the bot ended (exit status 2) before it could start "
       "listening"},
      {"--meet", "!! the meeting service ended at its start: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const DemoRun run = runDemo({c.option, FAKE_KEYBASE_PATH});
    ASSERT_TRUE(run.status.has_value());
    ASSERT_FALSE(*run.status) << run.out;
    EXPECT_EQ(run.status->error().text, "exit status 1");
    bool found = false;
    for (const std::string& l : testsupport::splitCompleteLines(run.out)) {
      found = found || l.starts_with(c.reason);
    }
    EXPECT_TRUE(found) << run.out;
    const std::vector<std::string> lines =
        testsupport::splitCompleteLines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("demo: stopped after 0 of 8 answers"))
        << lines.back();
    EXPECT_FALSE(run.leftProcesses);
  }
}

}  // namespace
