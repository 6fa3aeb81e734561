// The Keybase client test double must be right for every end-to-end test
// to mean anything: these check its scripting and its records.

#include "tests/support/fake_keybase.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/loop.h"
#include "lib/process.h"
#include "tests/support/datagram_socket.h"
#include "tests/support/env_guard.h"
#include "tests/support/files.h"
#include "tests/support/machine_limits.h"
#include "tests/support/process_watch.h"
#include "tests/support/spawn.h"

#include <stdlib.h>

namespace {

using Argv = std::vector<std::string>;

class FakeKeybaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): before any thread starts
    ::setenv("FAKE_KEYBASE_DIR", fake_.scriptDir().c_str(), 1);
  }
  // Runs before fake_ is destroyed, so the variable never names a directory that is already gone.
  void TearDown() override {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): after every thread ended
    ::unsetenv("FAKE_KEYBASE_DIR");
  }

  lib::Result<std::string> run(const Argv& args) const {
    Argv argv = {fake_.program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return lib::runSync(lib::runCapture(argv));
  }
  lib::Result<std::string> api(const std::string& json) const {
    return run({"chat", "api", "-m", json});
  }

  // Everything a started api-listen writes until it closes its output.
  static std::string readAll(lib::Child& child) {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(child.output().get(), buf, sizeof buf);
      // A read error ends the text just as end of file does; the caller then sees too little and
      // its comparison fails.
      if (n <= 0) {
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until at least n bytes have arrived.
  static std::string readAtLeast(lib::Child& child, std::size_t n) {
    std::string out;
    char buf[65536];
    // A single read may bring more than n bytes, and all of them are returned, so a caller that
    // compares the whole text also notices surplus output. The result is shorter than n only when
    // the output ends or fails first.
    while (out.size() < n) {
      const ssize_t got = ::read(child.output().get(), buf, sizeof buf);
      if (got <= 0) {
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  lib::Result<lib::Child> listen() const {
    return lib::spawnReader(
        {fake_.program(), "chat", "api-listen", "--wallet", "--convs"});
  }

  testsupport::FakeKeybase fake_;
};

// An answer is looked up under "api.METHOD" first and then under "api". "list" has no script of
// its own and so gets "general". The method is found whatever the case of its name or its key, but
// the word "method" as a mere value, as in the Body case, does not count as one.
TEST_F(FakeKeybaseTest, AnswersChatApiByMethod) {
  fake_.answer("api.reaction", "{\"error\":{\"code\":0,\"message\":\"no\"}}\n");
  fake_.answer("api", "general\n", "exit 0");
  fake_.answer("api.advertisecommands", "", "exit 2");
  fake_.answer("api.send", "x", "signal 9");
  // error is compared only in the cases where out is nullopt, that is, where the run has to fail.
  const struct {
    const char* json;
    std::optional<std::string> out;
    const char* error;
  } cases[] = {
      {R"({"Method":"reaction","Params":{}})",
       "{\"error\":{\"code\":0,\"message\":\"no\"}}\n", ""},
      {R"({"method": "REACTION"})",
       "{\"error\":{\"code\":0,\"message\":\"no\"}}\n", ""},
      {R"({"Method":"list"})", "general\n", ""},
      {R"({"Params":{"Body":"method"}})", "general\n", ""},
      {R"({"Method":"advertisecommands"})", std::nullopt, "exit status 2"},
      {R"({"Method":"send"})", std::nullopt, "killed by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    lib::Result<std::string> got = api(c.json);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
    }
  }
  std::vector<std::string> want;
  for (const auto& c : cases) {
    want.emplace_back(c.json);
  }
  // The runs follow one another, so the order is fixed. Requests whose run exited with 2 or was
  // killed must be in the record as well.
  EXPECT_EQ(fake_.requests(), want);
}

// Nothing is scripted here, so every answer is the double's built-in one.
TEST_F(FakeKeybaseTest, DefaultsLookLikeALoggedInClient) {
  const struct {
    Argv args;
    std::string out;
  } cases[] = {
      {{"version", "-S", "-f", "s"}, "6.2.3\n"},
      {{"chat", "api", "-m", R"({"Method":"send"})"},
       "{\"result\":{\"message\":\"message sent\",\"id\":1}}\n"},
      {{"chat", "api", "-m", R"({"Method":"reaction"})"},
       "{\"result\":{\"message\":\"message reacted to\",\"id\":1}}\n"},
      {{"chat", "api", "-m", R"({"Method":"other"})"}, "{\"result\":{}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    lib::Result<std::string> got = run(c.args);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.out);
  }
  lib::Result<std::string> status = run({"status", "-j"});
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("\"LoggedIn\": true"), std::string::npos);
  EXPECT_NE(status->find("\"Username\": \"quorvelbot\""), std::string::npos);

  // Without "-j" the double refuses "status"; a call it does not know must fail and not pass for a
  // success.
  lib::Result<std::string> unknown = run({"status"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, "exit status 2");
}

TEST_F(FakeKeybaseTest, RecordsEveryArgumentListExactly) {
  // Tab, line feed, backslash and carriage return are the characters that could split or garble a
  // record kept as lines of tab-separated fields; they must come back unchanged.
  const Argv odd = {"chat", "api", "-m", "tab\there\nline\\back\rcr"};
  ASSERT_TRUE(run({"version", "-S", "-f", "s"}).has_value());
  ASSERT_TRUE(run(odd).has_value());
  // Fails, yet has to be recorded, with its empty last argument kept as an argument of its own.
  ASSERT_FALSE(run({"bogus", ""}).has_value());
  Argv full = {fake_.program()};
  full.insert(full.end(), odd.begin(), odd.end());
  const std::vector<Argv> want = {{fake_.program(), "version", "-S", "-f", "s"},
                                  full,
                                  {fake_.program(), "bogus", ""}};
  EXPECT_EQ(fake_.invocations(), want);
}

TEST_F(FakeKeybaseTest, ConcurrentRequestsAreEachRecordedWhole) {
  constexpr int kThreads = 16;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  // Each text is unique by its letter ('a' to 'p') and its number, so the set ends up with 16 * 25
  // = 400 entries. The threads below build the same texts again; the two expressions must stay
  // alike.
  std::set<std::string> sent;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      // Long enough that a torn write would show.
      sent.insert(R"({"Method":"send","Body":")" +
                  std::string(3000, static_cast<char>('a' + t)) +
                  std::to_string(i) + "\"}");
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        (void)api(R"({"Method":"send","Body":")" +
                  std::string(3000, static_cast<char>('a' + t)) +
                  std::to_string(i) + "\"}");
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  const std::vector<std::string> got = fake_.requests();
  // The set comparison alone would hide a request recorded twice; the count catches that, while a
  // lost or torn one shows in the set.
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), sent);
  EXPECT_EQ(fake_.invocations().size(), sent.size());
}

TEST_F(FakeKeybaseTest, EachListenStartFollowsItsOwnScript) {
  // A carriage return, a control byte and a byte that is not valid UTF-8 show that the script is
  // passed on unaltered; the general script lacks a final line feed for the same reason.
  const std::string first = "{\"type\":\"chat\"}\r\nbytes \x01\xff\n";
  const std::string general = "{\"type\":\"chat_conv\"}\nno final line feed";
  fake_.listen(1, first, "exit 3");
  // Number 0 is the script for starts that have none of their own, so start 2 follows it.
  fake_.listen(0, general, "exit 0");
  // Start 3 gets only its own ending; its text still comes from the general script, because each
  // part of a script is looked up separately.
  fake_.set("listen.3", "end", "stay");

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    lib::Result<lib::Child> child = listen();
    ASSERT_TRUE(child.has_value()) << child.error().text;
    EXPECT_EQ(readAll(*child), start == 1 ? first : general);  // byte for byte
    lib::Status st = child->wait();
    if (start == 1) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text, "exit status 3");
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().text;
    }
  }

  // The third start stays open until its reader goes away.
  lib::Result<lib::Child> third = listen();
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(fake_.waitForListenStart(3));
  EXPECT_EQ(readAtLeast(*third, general.size()), general);
  // Closing the read end is what ends a "stay" run, and it then exits with status 0. Without this
  // the wait below would not return.
  third->output().reset();
  lib::Status st = third->wait();
  EXPECT_TRUE(st.has_value()) << st.error().text;

  const auto log = fake_.listenLog();
  // Starts 1 and 2 log a start and an end each. Start 3 ended because its reader went away, and
  // that leaves only its start: 2 + 2 + 1 = 5.
  ASSERT_EQ(log.size(), 5u);
  const bool starts[] = {true, false, true, false, true};
  const int numbers[] = {1, 1, 2, 2, 3};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].start, starts[i]) << i;
    EXPECT_EQ(log[i].n, numbers[i]) << i;
    if (i > 0) {
      // Equal times are allowed, since two entries may fall on the same clock reading.
      EXPECT_GE(log[i].monotonicNanos, log[i - 1].monotonicNanos) << i;
    }
  }
  const std::vector<Argv> call = {
      {fake_.program(), "chat", "api-listen", "--wallet", "--convs"}};
  EXPECT_EQ(fake_.invocations().size(), 3u);
  EXPECT_EQ(fake_.invocations()[0], call[0]);
}

TEST_F(FakeKeybaseTest, FollowPassesOnAppendedLines) {
  fake_.listen(1, "one\n", "follow");
  lib::Result<lib::Child> child = listen();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(readAtLeast(*child, 4), "one\n");
  // Appended only after the first line was read, so "two" can arrive only if the running process
  // keeps watching its script.
  fake_.appendEvents(1, "two\n");
  EXPECT_EQ(readAtLeast(*child, 4), "two\n");
  fake_.appendEvents(1, "three\nfour\n");
  // "three\n" is 6 bytes and "four\n" is 5, so 11 covers both lines even when they arrive in
  // separate reads.
  EXPECT_EQ(readAtLeast(*child, 11), "three\nfour\n");
  child->output().reset();
  EXPECT_TRUE(child->wait().has_value());
}

TEST_F(FakeKeybaseTest, IntervalPacesTheLines) {
  fake_.listen(1, "a\nb\nc\nd\n", "exit 0");
  // The interval is in microseconds: 5000 is 5 ms, and a pause for each of the four lines makes
  // the 20 ms checked below.
  fake_.set("listen.1", "interval", "5000");
  // Taken before the spawn, so a slow start only lengthens the measured time. Only a lower bound
  // is checked, which a loaded machine cannot break.
  const auto start = std::chrono::steady_clock::now();
  lib::Result<lib::Child> child = listen();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(readAll(*child), "a\nb\nc\nd\n");
  EXPECT_TRUE(child->wait().has_value());
  // Four pauses of 5 ms at the least.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(20));
}

// "pipe" sizes the output's pipe before the events go out: all of them then
// sit in it at once, unread, far more than a pipe holds by default.
TEST_F(FakeKeybaseTest, PipeMakesTheOutputPipeHoldEveryEventAtOnce) {
  std::string events;
  while (events.size() < std::size_t{600} * 1024) {
    events += R"({"type":"chat","msg":{"id":1}})"
              "\n";
  }
  fake_.listen(1, events, "stay");
  fake_.set("listen.1", "pipe", std::to_string(1 << 20));
  lib::Result<lib::Child> child = listen();
  ASSERT_TRUE(child.has_value());
  const int fd = child->output().get();
  EXPECT_TRUE(testsupport::pollUntil(
      [&] {
        int unread = 0;
        return ::ioctl(fd, FIONREAD, &unread) == 0 &&
               static_cast<std::size_t>(unread) == events.size();
      },
      testsupport::kDeadline));
  EXPECT_GE(::fcntl(fd, F_GETPIPE_SZ), 1 << 20);
  EXPECT_EQ(readAtLeast(*child, events.size()), events);
}

TEST_F(FakeKeybaseTest, DelayHoldsTheAnswerBack) {
  fake_.delay("version", std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  lib::Result<std::string> got = run({"version", "-S", "-f", "s"});
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(50));
  // Recorded before the pause, so a test can see the request in flight.
  EXPECT_EQ(fake_.invocations().size(), 1u);
}

// "until NAME" holds every run, after its answer, until the test creates
// NAME; then they all end with status 0, and a later run does not wait.
TEST_F(FakeKeybaseTest, UntilHoldsRunsUntilReleased) {
  fake_.answer("api.send", "sent\n", "until go");
  const Argv argv = {fake_.program(), "chat", "api", "-m",
                     R"({"method":"send"})"};
  // Three runs are held at once to show that one release frees all of them, not just the first.
  std::vector<lib::Child> held;
  for (int i = 0; i < 3; ++i) {
    lib::Result<lib::Child> child = lib::spawnReader(argv);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(readAtLeast(*child, 5), "sent\n");
    held.push_back(std::move(*child));
  }
  // Still there after their answers: the end of their output has not come.
  pollfd p{held.back().output().get(), POLLIN, 0};
  // 0 means that 200 ms passed with neither data nor a hang-up. poll reports a hang-up even when
  // it is not asked for, so a run that had ended would make this 1.
  EXPECT_EQ(::poll(&p, 1, 200), 0);
  fake_.release("go");
  for (lib::Child& child : held) {
    EXPECT_EQ(readAll(child), "");
    EXPECT_TRUE(child.wait().has_value());  // exit status 0
  }
  const lib::Result<std::string> later = api(R"({"method":"send"})");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, "sent\n");
}

// Select lines pick a script key by what the request holds: the first line
// whose text occurs in the JSON wins, its key's files come first, and what
// that key lacks comes from "api.METHOD" and "api" as usual.
TEST_F(FakeKeybaseTest, SelectSteersTheRequestsThatHoldItsText) {
  // Each line is a text, a tab and a key; a line without a tab is passed over. In the first case
  // "slow1" with the body "boom" matches all three remaining lines, and the first of them decides,
  // giving "slow". "fast1" with "boom" matches only the last and fails with status 7.
  fake_.set("api.send", "select",
            "no tab on this line\n"
            "\"conversation_id\":\"slow\tslow\n"
            "\"conversation_id\":\"s\tother\n"
            "\"Body\":\"boom\tbroken\n");
  fake_.answer("api.send", "plain\n");
  fake_.answer("slow", "slow\n");
  fake_.fail("broken", 7);
  fake_.answer("api", "general\n");
  // "other" has no output of its own, so the "sx" request it is chosen for still prints "plain"
  // from "api.send".
  fake_.set("other", "err", "nothing but stderr");
  const struct {
    const char* json;
    std::optional<std::string> out;
  } cases[] = {
      {R"({"method":"send","conversation_id":"slow1","Body":"boom"})",
       "slow\n"},
      {R"({"method":"send","conversation_id":"fast1","Body":"boom"})",
       std::nullopt},
      {R"({"method":"send","conversation_id":"sx","Body":"hi"})", "plain\n"},
      {R"({"method":"send","conversation_id":"fast2","Body":"hi"})", "plain\n"},
      // Only "api.send" has select lines.
      {R"({"method":"reaction","conversation_id":"slow1"})", "general\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const lib::Result<std::string> got = api(c.json);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, "exit status 7");
    }
  }
  // A request is recorded whichever key answered it, and also when its run failed.
  EXPECT_EQ(fake_.requests().size(), std::size(cases));
}

// Whether pid has ended (and been reaped by us) within timeout; its wait
// status goes to status.
bool endsWithin(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  // waitpid gives 0 while the process runs and -1 on an error, and neither equals pid, so both
  // count as not ended. Once this returns true the process has been reaped, and its pid must not
  // be waited for again.
  return testsupport::pollUntil(
      [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
}

// "hang" answers and then runs on: neither its reader going away nor time
// ends it, only a kill; "linger" closes its output first. Both end by
// themselves once their script directory is gone, so a test that leaves
// them behind does not leave them for good.
TEST_F(FakeKeybaseTest, HangAndLingerRunOnUntilKilled) {
  for (const char* end : {"hang", "linger"}) {
    SCOPED_TRACE(end);
    fake_.answer("api.send", "sent\n", end);
    lib::Result<lib::Child> child = lib::spawnReader(
        {fake_.program(), "chat", "api", "-m", R"({"method":"send"})"});
    ASSERT_TRUE(child.has_value()) << child.error().text;
    EXPECT_EQ(readAtLeast(*child, 5), "sent\n");
    // The two endings differ just here: "hang" keeps its output open, so poll times out, while
    // "linger" closes it, so readAll returns at once although the process is still alive.
    if (std::string_view(end) == "hang") {
      // The output stays open after the answer.
      pollfd p{child->output().get(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 200), 0);
    } else {
      EXPECT_EQ(readAll(*child), "");
    }
    // With its reader gone a "stay" run would end; these two must survive it for the 300 ms that
    // follow.
    child->output().reset();
    int status = 0;
    EXPECT_FALSE(
        endsWithin(child->pid(), std::chrono::milliseconds(300), status))
        << "ended without being killed";
    child->signal(SIGKILL);
    const lib::Status st = child->wait();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, "killed by signal 9");
  }

  // A run whose script directory goes away.
  for (const char* end : {"hang", "linger"}) {
    SCOPED_TRACE(std::string(end) + ", directory removed");
    // Held in an optional so that reset() can remove the script directory while the run is still
    // alive. The fixture's own fake_ cannot be used, as it lasts until the test is over.
    std::optional<testsupport::FakeKeybase> gone(std::in_place);
    gone->answer("api.send", "", end);
    testsupport::SpawnOptions options;
    // Points the run at the directory that will vanish instead of the one SetUp put in the
    // environment.
    options.env =
        std::vector<std::string>{"FAKE_KEYBASE_DIR=" + gone->scriptDir()};
    const lib::Result<pid_t> pid = testsupport::spawnProcess(
        {gone->program(), "chat", "api", "-m", R"({"method":"send"})"},
        options);
    ASSERT_TRUE(pid.has_value()) << pid.error().text;
    // The directory may go only after the run has read its script and recorded its request;
    // removed sooner, it would test a failed start instead.
    ASSERT_TRUE(gone->waitForRequests(1));
    gone.reset();
    int status = 0;
    EXPECT_TRUE(endsWithin(*pid, testsupport::kDeadline, status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "wait status " << status;
      (void)::kill(*pid, SIGKILL);
      (void)::waitpid(*pid, &status, 0);
    }
  }
}

// KEY.tasks holds that many tasks for the whole run. A run that cannot
// start them fails before its request is recorded.
TEST_F(FakeKeybaseTest, TasksAreHeldForTheWholeRun) {
  // Set under "api" while the answer stands under "api.send": the two are combined, because a part
  // missing from the specific key is taken from the general one.
  fake_.set("api", "tasks", "6");
  fake_.answer("api.send", "sent\n", "stay");
  {
    lib::Result<lib::Child> child = lib::spawnReader(
        {fake_.program(), "chat", "api", "-m", R"({"method":"send"})"});
    ASSERT_TRUE(child.has_value()) << child.error().text;
    EXPECT_EQ(readAtLeast(*child, 5), "sent\n");
    // The main thread counts as one of the six, so the run starts five more.
    EXPECT_EQ(testsupport::procStatus(child->pid(), "Threads"), 6);
    child->output().reset();
    EXPECT_TRUE(child->wait().has_value());
  }
  ASSERT_EQ(fake_.requests().size(), 1u);

  // The first half needs no special rights, but a limit on tasks needs a control group the test
  // may create. Where that is not possible, the rest is skipped and not failed.
  auto cgroup = testsupport::Cgroup::create("pids");
  if (!cgroup) {
    GTEST_SKIP() << cgroup.error().text;
  }
  // With room for 3 tasks, the main thread and two more fit and the fourth is refused, which is
  // the number the message below must name.
  ASSERT_TRUE((*cgroup)->limitTasks(3).has_value());
  Argv argv = (*cgroup)->wrapper();
  const Argv send = {fake_.program(), "chat", "api", "-m",
                     R"({"method":"send"})"};
  argv.insert(argv.end(), send.begin(), send.end());
  testsupport::TempDir err;
  testsupport::SpawnOptions options;
  options.err = testsupport::Redirect::truncate(err.file("stderr"));
  const lib::Result<pid_t> pid = testsupport::spawnProcess(argv, options);
  ASSERT_TRUE(pid.has_value()) << pid.error().text;
  int status = 0;
  ASSERT_TRUE(endsWithin(*pid, testsupport::kDeadline, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
  EXPECT_EQ(err.read("stderr"),
            "fake-keybase: cannot start task 4 of 6: Resource temporarily "
            "unavailable\n");
  EXPECT_EQ(fake_.requests().size(), 1u) << "the failed run was recorded";
  // Both runs are in the record of invocations but only the first in that of requests: the
  // argument list is written before the tasks are started, the request after.
  EXPECT_EQ(fake_.invocations().size(), 2u);
}

// answered.log, once switched on, tells which runs have written their whole
// answer.
TEST_F(FakeKeybaseTest, AnsweredRecordsRunsWhoseOutputIsWrittenWhole) {
  // The file's existence is the switch; it starts out empty, so every line in it comes from a run.
  fake_.set("answered", "log", "");  // switches the record on
  // 1 MiB is far more than a pipe holds by default (64 KiB on Linux), so the run blocks in its
  // write until the test has read most of the answer.
  const std::string big(std::size_t{1} << 20, 'x');
  fake_.answer("api.send", big, "stay");
  lib::Result<lib::Child> child = lib::spawnReader(
      {fake_.program(), "chat", "api", "-m", R"({"method":"send"})"});
  ASSERT_TRUE(child.has_value()) << child.error().text;
  // Not while most of the answer is still to be read.
  const std::size_t first = readAtLeast(*child, 1).size();
  const std::string log = fake_.scriptDir() + "/answered.log";
  // One read takes at most 65536 bytes, so nearly all of the answer is still unwritten and no
  // entry may exist yet.
  EXPECT_EQ(testsupport::countLines(log), 0u);
  EXPECT_EQ(first + readAtLeast(*child, big.size() - first).size(), big.size());
  // The entry is written after the last byte of the answer, so the test may have read everything
  // before it appears and has to wait for it.
  ASSERT_TRUE(
      fake_.waitUntil([&] { return testsupport::countLines(log) == 1; }));
  // An entry is the process ID followed by the argument list, program first, all separated by
  // tabs.
  EXPECT_EQ(testsupport::readLines(log)[0],
            std::to_string(child->pid()) + "\t" + fake_.program() +
                "\tchat\tapi\t-m\t{\"method\":\"send\"}");
  child->output().reset();
  EXPECT_TRUE(child->wait().has_value());
}

// The account's service, as the real client has it: "service" binds its
// socket and tells systemd it is ready; with needs-service, commands fail
// while no service runs; a one-shot login lasts until the service restarts,
// a device's login outlives it; "ctl stop" ends the service with status 0.
TEST_F(FakeKeybaseTest, ServiceHoldsTheLoginAndCommandsNeedIt) {
  testsupport::TempDir account;
  ASSERT_EQ(::mkdir(account.file("run").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(account.file("home").c_str(), 0700), 0);
  testsupport::EnvGuard env;
  env.set("XDG_RUNTIME_DIR", account.file("run"));
  env.set("HOME", account.file("home"));
  env.set("KEYBASE_NO_AUTO_FORK", "1");
  env.set("KEYBASE_USERNAME", std::nullopt);
  env.set("KEYBASE_PAPERKEY", std::nullopt);
  ASSERT_TRUE(testsupport::storeFile(fake_.scriptDir() + "/needs-service", ""));
  const testsupport::DatagramSocket notify;

  auto username = [&]() -> std::string {
    lib::Result<std::string> status = run({"status", "-j"});
    if (!status) {
      return "(" + status.error().text + ")";
    }
    const std::string key = "\"Username\": \"";
    const std::size_t at = status->find(key);
    if (at == std::string::npos) {
      return "(no username)";
    }
    const std::size_t from = at + key.size();
    return status->substr(from, status->find('"', from) - from);
  };
  auto startService = [&]() -> pid_t {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      environment.emplace_back(*e);
    }
    environment.push_back("NOTIFY_SOCKET=" + notify.address());
    const lib::Result<pid_t> pid = testsupport::spawnProcess(
        {fake_.program(), "service"}, {.env = environment});
    EXPECT_TRUE(pid.has_value()) << pid.error().text;
    EXPECT_EQ(notify.receive(), "READY=1\n");
    return pid.value_or(-1);
  };
  auto stopService = [&](pid_t pid) {
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(endsWithin(pid, testsupport::kDeadline, status));
  };

  // No service: every command fails, and says why.
  for (const Argv& args :
       {Argv{"status", "-j"}, Argv{"version", "-S", "-f", "s"},
        Argv{"chat", "api", "-m", R"({"method":"send"})"},
        Argv{"login", "alice"}, Argv{"ctl", "stop"}}) {
    SCOPED_TRACE(args[0]);
    lib::Result<std::string> got = run(args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "exit status 1");
  }
  EXPECT_TRUE(fake_.requests().empty());

  pid_t service = startService();
  EXPECT_EQ(username(), "");
  EXPECT_TRUE(run({"version", "-S", "-f", "s"}).has_value());
  // A one-shot login needs its two variables, and a scripted failure
  // logs nobody in.
  EXPECT_FALSE(run({"oneshot"}).has_value());
  env.set("KEYBASE_USERNAME", "alice");
  env.set("KEYBASE_PAPERKEY", "paper key words");
  fake_.answer("oneshot", "", "exit 1");
  EXPECT_FALSE(run({"oneshot"}).has_value());
  EXPECT_EQ(username(), "");
  fake_.answer("oneshot", "", "exit 0");
  ASSERT_TRUE(run({"oneshot"}).has_value());
  EXPECT_EQ(username(), "alice");

  // A restart forgets the one-shot login.
  stopService(service);
  EXPECT_EQ(username(), "(exit status 1)");
  service = startService();
  EXPECT_EQ(username(), "");

  // A device's login is kept across restarts; "ctl stop" ends the service
  // as an upgrade does, with status 0.
  ASSERT_TRUE(run({"login", "bob"}).has_value());
  EXPECT_EQ(username(), "bob");
  ASSERT_TRUE(run({"ctl", "stop"}).has_value());
  int status = 0;
  ASSERT_TRUE(endsWithin(service, testsupport::kDeadline, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  service = startService();
  EXPECT_EQ(username(), "bob");
  stopService(service);
}

}  // namespace
