#pragma once

// Runs the real meetingbot executable as a user or operator would, and
// watches what they could see: its log on standard error, its standard
// output and its exit status.
//
//   testsupport::FakeKeybase fake;
//   testsupport::BotProcess bot({.args = {"-debug"}, .env = fake.env()});
//   ASSERT_TRUE(bot.waitForEntry("Starting..."));
//   EXPECT_EQ(bot.stop(), testsupport::ExitStatus::signaled(SIGTERM));

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/fake_keybase.h"

namespace testsupport {

// How a process ended.
struct ExitStatus {
  bool bySignal = false;
  int value = 0;  // the exit status, or the signal number
  static ExitStatus exited(int status) { return {false, status}; }
  static ExitStatus signaled(int signo) { return {true, signo}; }
  bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ExitStatus& s);

// The text of a log line: what follows its "YYYY/MM/DD HH:MM:SS " prefix, or
// nullopt for a line without one (such as the flag parser's messages).
std::optional<std::string_view> logText(std::string_view line);

class BotProcess {
 public:
  struct Options {
    // The arguments after the program name.
    std::vector<std::string> args{};
    // Applied to the test's own environment, from which BOT_DEBUG is always
    // removed first.
    EnvChanges env{};
    // The program name the bot is given; its path when not set.
    std::optional<std::string> argv0{};
    // The program to run.
    std::string program = MEETINGBOT_PATH;
  };

  // Starts the bot with standard input from /dev/null and standard output
  // and error captured. Records a test failure when it cannot start.
  explicit BotProcess(Options options);
  // Stops the bot if it still runs, and records a test failure if it wrote
  // anything at all to standard output.
  ~BotProcess();
  BotProcess(const BotProcess&) = delete;
  BotProcess& operator=(const BotProcess&) = delete;

  int pid() const { return pid_; }
  // The program name the bot was given.
  const std::string& argv0() const { return argv0_; }

  // Waits until some complete line of standard error satisfies match; false
  // when the deadline passes or the bot's standard error ends first.
  bool waitForLine(const std::function<bool(std::string_view line)>& match,
                   std::chrono::milliseconds timeout = kDeadline);
  // Waits for a log entry (a timestamped line) whose text is exactly text.
  bool waitForEntry(std::string_view text,
                    std::chrono::milliseconds timeout = kDeadline);

  // Waits for the bot to end by itself and for the end of its output.
  std::optional<ExitStatus> waitForExit(
      std::chrono::milliseconds timeout = kDeadline);
  // Sends SIGTERM, waits, then SIGKILL if needed; returns how it ended.
  ExitStatus stop(std::chrono::milliseconds grace = kDeadline);

  // What was captured so far.
  std::string stderrText() const;
  std::string stdoutText() const;
  // The complete lines of standard error.
  std::vector<std::string> stderrLines() const;
  // The texts of the timestamped lines of standard error, in order.
  std::vector<std::string> logEntries() const;

 private:
  void readInto(int fd, std::string& into, bool& closed);

  std::string argv0_;
  int pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::string out_;
  std::string err_;
  bool outClosed_ = false;
  bool errClosed_ = false;
  std::optional<ExitStatus> status_;
  std::vector<std::thread> threads_;
};

}  // namespace testsupport
