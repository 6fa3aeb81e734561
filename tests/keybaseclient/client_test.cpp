/*
 * Checks how a client handle is opened and how it runs commands. Opening asks for the identity and
 * then for the version, and a query that fails leaves its own fields empty while the handle is
 * still returned. The decoding table is answered within this process; the other tests start the
 * scripted double, or a program that does not exist. Limits on time and on output size are tried
 * with real children, and none of them may be left behind. The double needs FAKE_KEYBASE_DIR in
 * the environment before the first query starts.
 */
#include "keybaseclient/client.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/loop.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_keybase.h"
#include "tests/support/process_watch.h"
#include "tests/support/recording_client.h"

#include <stdlib.h>

namespace {

using Argv = std::vector<std::string>;

// The client test double reads its script directory from the environment,
// which the children of this test process inherit.
class KeybaseClientTest : public ::testing::Test {
 protected:
  // The fixture's members are already built at this point, so the script directory is known, and
  // the variable is set before the test's body can start a child.
  void SetUp() override {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
    ::setenv("FAKE_KEYBASE_DIR", fake_.scriptDir().c_str(), 1);
  }
  // Runs while fake_ still exists, so the variable never names the directory of an object that has
  // been destroyed.
  void TearDown() override {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
    ::unsetenv("FAKE_KEYBASE_DIR");
  }

  testsupport::FakeKeybase fake_;
};

// The identity query's output, answered in this process.
TEST(KeybaseClient, DecodesTheIdentityQuery) {
  // Username and device count only together with a LoggedIn that is true and a run that ended with
  // exit 0. A value of the wrong kind is passed over and does not erase an earlier good one:
  // "Username":"alpha" followed by "USERNAME":42 still gives "alpha".
  const struct {
    const char* name;
    std::string status;     // what "status -j" prints
    std::string statusEnd;  // how it ends
    bool loggedIn;
    const char* username;
    const char* device;
  } cases[] = {
      {"logged in", testsupport::fixture("status.json"), "exit 0", true,
       "quorvelbot", "quorvel-vps"},
      // The configured user is named even while logged out; it must not be
      // taken.
      {"logged out", testsupport::fixture("status-logged-out.json"), "exit 0",
       false, "", ""},
      {"device null", R"({"LoggedIn":true,"Username":"bot","Device":null})",
       "exit 0", true, "bot", ""},
      {"no device", R"({"LoggedIn":true,"Username":"bot"})", "exit 0", true,
       "bot", ""},
      {"LoggedIn absent", R"({"Username":"bot","Device":{"name":"d"}})",
       "exit 0", false, "", ""},
      {"LoggedIn null", R"({"LoggedIn":null,"Username":"bot"})", "exit 0",
       false, "", ""},
      {"LoggedIn as text is absent", R"({"LoggedIn":"true","Username":"bot"})",
       "exit 0", false, "", ""},
      {"LoggedIn as number is absent", R"({"LoggedIn":1,"Username":"bot"})",
       "exit 0", false, "", ""},
      {"Username of the wrong kind is absent",
       R"({"LoggedIn":true,"Username":42,"Device":{"name":"d"}})", "exit 0",
       true, "", "d"},
      {"Device of the wrong kind is absent",
       R"({"LoggedIn":true,"Username":"bot","Device":"d"})", "exit 0", true,
       "bot", ""},
      {"Device name of the wrong kind is absent",
       R"({"LoggedIn":true,"Username":"bot","Device":{"name":["d"]}})",
       "exit 0", true, "bot", ""},
      {"keys in another letter case",
       R"({"loggedin":true,"USERNAME":"bot","device":{"NAME":"d"}})", "exit 0",
       true, "bot", "d"},
      // A key given twice, in any letter case: the later one counts, as
      // in every record the bot reads; one of the wrong kind counts as
      // absent.
      {"later Username in another letter case wins",
       R"({"LoggedIn":true,"Username":"alpha","username":"beta"})", "exit 0",
       true, "beta", ""},
      {"later exact Username wins",
       R"({"LoggedIn":true,"username":"beta","Username":"alpha"})", "exit 0",
       true, "alpha", ""},
      {"later Username of the wrong kind is absent",
       R"({"LoggedIn":true,"Username":"alpha","USERNAME":42})", "exit 0", true,
       "alpha", ""},
      {"exact Username of the wrong kind, then another spelling",
       R"({"LoggedIn":true,"Username":42,"USERNAME":"beta"})", "exit 0", true,
       "beta", ""},
      {"later LoggedIn false wins",
       R"({"LoggedIn":true,"loggedIn":false,"Username":"bot"})", "exit 0",
       false, "", ""},
      {"later LoggedIn true wins",
       R"({"LoggedIn":"yes","LOGGEDIN":true,"Username":"bot"})", "exit 0", true,
       "bot", ""},
      {"later device name wins",
       R"({"LoggedIn":true,"Device":{"name":"a","NAME":"b"}})", "exit 0", true,
       "", "b"},
      {"later Device object fills the same record",
       R"({"LoggedIn":true,"Device":{"name":"a"},"device":{"name":"b"}})",
       "exit 0", true, "", "b"},
      {"later Device of the wrong kind is absent",
       R"({"LoggedIn":true,"Device":{"name":"a"},"device":"b"})", "exit 0",
       true, "", "a"},
      {"escapes decoded",
       R"({"LoggedIn":true,"Username":"b\u00f6t","Device":{"name":"a\"b"}})",
       "exit 0", true, "b\xc3\xb6t", "a\"b"},
      {"invalid UTF-8 replaced", "{\"LoggedIn\":true,\"Username\":\"b\xffot\"}",
       "exit 0", true, "b\xef\xbf\xbdot", ""},
      {"JSON null", "null", "exit 0", false, "", ""},
      {"not JSON", "ERROR: cannot reach the service\n", "exit 0", false, "",
       ""},
      {"truncated JSON", R"({"LoggedIn":true,"Username":"bot")", "exit 0",
       false, "", ""},
      {"trailing text after the object",
       R"({"LoggedIn":true,"Username":"bot"} x)", "exit 0", false, "", ""},
      {"an array, not an object", R"([{"LoggedIn":true,"Username":"bot"}])",
       "exit 0", false, "", ""},
      {"empty output", "", "exit 0", false, "", ""},
      {"good output but a failing exit", testsupport::fixture("status.json"),
       "exit 1", false, "", ""},
      {"good output but killed", testsupport::fixture("status.json"),
       "signal 9", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RecordingClient rec;
    // Only the identity query is scripted. The version query gets the recorder's default answer,
    // which is the text expected at the end of the loop.
    rec.answer("status", c.status, c.statusEnd);
    keybaseclient::KeybaseClient k =
        lib::runSync(keybaseclient::openKeybaseClient(
            "/opt/keybase", keybaseclient::kStartCallLimit, rec.runner()));
    EXPECT_EQ(k.path, "/opt/keybase");
    // The full list fixes the order and every argument, and shows that the version is asked for
    // even when the identity query has failed.
    EXPECT_EQ(
        rec.invocations(),
        (std::vector<Argv>{{"/opt/keybase", "status", "-j"},
                           {"/opt/keybase", "version", "-S", "-f", "s"}}));
    EXPECT_EQ(k.loggedIn, c.loggedIn);
    EXPECT_EQ(k.username, c.username);
    EXPECT_EQ(k.device, c.device);
    // The same in every case, as a bad identity does not touch the version. The line feed is kept,
    // so whoever uses the text has to expect it.
    EXPECT_EQ(k.version, "6.2.3\n");
  }
}

// Makes the two queries through real child processes, with the version text taken from a recorded
// output and the arguments read back from the double.
TEST_F(KeybaseClientTest, AsksForIdentityThenVersion) {
  fake_.answer("version", testsupport::fixture("version.txt"));
  keybaseclient::KeybaseClient k =
      lib::runSync(keybaseclient::openKeybaseClient(fake_.program()));
  EXPECT_EQ(k.version, testsupport::fixture(
                           "version.txt"));  // unchanged, line end included
  const std::vector<Argv> want = {
      {fake_.program(), "status", "-j"},
      {fake_.program(), "version", "-S", "-f", "s"},
  };
  EXPECT_EQ(fake_.invocations(), want);
}

// The version text is printed in full both times, so an empty version shows that the way the run
// ended is what counts. The identity has its own run and is kept.
TEST_F(KeybaseClientTest, FailedVersionQueryLeavesVersionEmpty) {
  const struct {
    const char* name;
    const char* end;
  } cases[] = {{"exit status", "exit 3"}, {"signal", "signal 15"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.answer("version", "6.2.3\n", c.end);
    keybaseclient::KeybaseClient k =
        lib::runSync(keybaseclient::openKeybaseClient(fake_.program()));
    EXPECT_EQ(k.version, "");
    EXPECT_TRUE(k.loggedIn);
    EXPECT_EQ(k.username, "quorvelbot");
  }
}

// A call at start whose client does not end within the limit is killed
// and reaped, and counts as failed; start-up goes on with what it has.
TEST(KeybaseClientStart, ACallThatHangsFailsAtTheLimit) {
  using namespace std::chrono_literals;
  // Short enough to keep the test quick, and handed to openKeybaseClient in place of its default
  // limit.
  constexpr auto kLimit = 300ms;
  const struct {
    const char* name;
    std::function<void(const testsupport::FakeKeybase&)> script;
    // False where the identity query is the one that hangs, even when it has printed a complete
    // answer. The version is then still fetched, and the reverse holds when the version query
    // hangs.
    bool loggedIn;
    const char* version;
  } cases[] = {
      {"identity query never ends",
       [](const testsupport::FakeKeybase& f) { f.delay("status", 1h); }, false,
       "6.2.3\n"},
      {"identity query answers, then keeps its output open",
       [](const testsupport::FakeKeybase& f) {
         f.answer("status", testsupport::fixture("status.json"), "stay");
       },
       false, "6.2.3\n"},
      {"identity query closes its output, then runs on",
       [](const testsupport::FakeKeybase& f) {
         f.answer("status", testsupport::fixture("status.json"), "linger");
       },
       false, "6.2.3\n"},
      {"version query never ends",
       [](const testsupport::FakeKeybase& f) { f.delay("version", 1h); }, true,
       ""},
      {"version query closes its output, then runs on",
       [](const testsupport::FakeKeybase& f) {
         f.answer("version", "6.2.3\n", "linger");
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new double for each case, so that a delay or an ending scripted for one does not slow down
    // or fail the next.
    testsupport::FakeKeybase fake;
    c.script(fake);
    testsupport::EnvGuard env;
    env.set("FAKE_KEYBASE_DIR", fake.scriptDir());
    const auto start = std::chrono::steady_clock::now();
    const keybaseclient::KeybaseClient k =
        lib::runSync(keybaseclient::openKeybaseClient(fake.program(), kLimit));
    const auto took = std::chrono::steady_clock::now() - start;
    // One query hangs in each case, so the limit is waited for once. The upper bound is far below
    // the scripted hour but leaves room for a slow machine.
    EXPECT_GE(took, kLimit);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(k.loggedIn, c.loggedIn);
    // The name comes from the double's own identity answer, which is used where a case does not
    // script that query.
    EXPECT_EQ(k.username, c.loggedIn ? "quorvelbot" : "");
    EXPECT_EQ(k.version, c.version);
    // The handle keeps the limit it was opened with, so that later calls can apply it.
    EXPECT_EQ(k.startCallLimit, kLimit);
    // Both queries were made, and the hung one was ended and reaped.
    EXPECT_EQ(fake.invocations().size(), 2u);
    EXPECT_EQ(testsupport::childrenOf(::getpid()).size(), 0u);
  }
}

// An answer beyond 256 KiB fails the run at once, however it goes on; one of
// 256 KiB exactly is read whole.
TEST_F(KeybaseClientTest, AnAnswerBeyondTheLimitFailsTheRun) {
  // That is 262144 bytes, the number that appears in the failure text below. The limit itself is
  // still allowed; the first byte beyond it is not.
  constexpr std::size_t kLimit = std::size_t{256} * 1024;
  keybaseclient::KeybaseClient k;
  k.path = fake_.program();
  const struct {
    const char* name;
    std::size_t size;
    const char* end;
    bool fails;
  } cases[] = {
      {"256 KiB", kLimit, "exit 0", false},
      {"256 KiB and a byte", kLimit + 1, "exit 0", true},
      {"16 MiB", std::size_t{16} << 20, "exit 0", true},
      {"256 KiB and a byte, then the output stays open", kLimit + 1, "stay",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blanks are enough, because runCommand hands back the raw output without reading it as JSON.
    fake_.answer("api.send", std::string(c.size, ' '), c.end);
    lib::Result<std::string> got = lib::runSync(
        k.runCommand({"chat", "api", "-m", R"({"method":"send"})"}));
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text,
                fake_.program() + " wrote more than 262144 bytes");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(got->size(), c.size);
    }
    // Checked after every case. With "stay" the child does not end by itself, so the failed run
    // has to end it and wait for it.
    EXPECT_EQ(testsupport::childrenOf(::getpid()).size(), 0u);
  }
  // The identity query too: such an answer leaves the identity empty.
  fake_.answer("status", std::string(kLimit + 1, ' '), "stay");
  // The double would otherwise report a logged-in user, so a false value here shows that the
  // oversized output was discarded.
  EXPECT_FALSE(
      lib::runSync(keybaseclient::openKeybaseClient(fake_.program())).loggedIn);
}

// Neither query can be started, yet opening gives a usable handle with the path it was asked for.
// Callers learn of the trouble from the empty fields alone.
TEST_F(KeybaseClientTest, MissingClientLeavesEverythingEmpty) {
  keybaseclient::KeybaseClient k =
      lib::runSync(keybaseclient::openKeybaseClient("/nonexistent/keybase"));
  EXPECT_EQ(k.path, "/nonexistent/keybase");
  EXPECT_FALSE(k.loggedIn);
  EXPECT_EQ(k.username, "");
  EXPECT_EQ(k.device, "");
  EXPECT_EQ(k.version, "");
}

TEST_F(KeybaseClientTest, DefaultProgramIsKeybaseOnThePath) {
  const char* oldPath =
      ::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): one thread
  // Copied before setenv, which may invalidate the pointer that getenv gave. An unset PATH is
  // remembered as empty.
  const std::string saved = oldPath != nullptr ? oldPath : "";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
  ::setenv("PATH", fake_.binDir().c_str(), 1);
  // PATH now names nothing but the double's directory, so the name "keybase" can be found there
  // only. It is restored before the checks, which do not depend on it.
  keybaseclient::KeybaseClient k =
      lib::runSync(keybaseclient::openKeybaseClient());
  // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
  ::setenv("PATH", saved.c_str(), 1);

  // The name stays as it was given and is not replaced by the file found, so each run searches
  // PATH anew.
  EXPECT_EQ(k.path, "keybase");
  EXPECT_EQ(k.username, "quorvelbot");
  const std::vector<Argv> want = {{"keybase", "status", "-j"},
                                  {"keybase", "version", "-S", "-f", "s"}};
  EXPECT_EQ(fake_.invocations(), want);
}

TEST_F(KeybaseClientTest, RunCommandPassesEachArgumentWholeAndReportsFailures) {
  keybaseclient::KeybaseClient k;
  k.path = fake_.program();
  // Shell syntax, quotes and line feeds reach the client as one argument.
  const std::string request =
      R"({"Method":"send","Body":"$(rm -rf ~) `id`; a|b && c > d 'q' \"x\"\n"})";
  lib::Result<std::string> sent =
      lib::runSync(k.runCommand({"chat", "api", "-m", request}));
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  // The double's default answer comes back byte for byte, with its final line feed.
  EXPECT_EQ(*sent, "{\"result\":{\"message\":\"message sent\",\"id\":1}}\n");
  // Guards the index below, and also shows that one command makes exactly one run.
  ASSERT_EQ(fake_.invocations().size(), 1u);
  EXPECT_EQ(fake_.invocations()[0],
            (Argv{fake_.program(), "chat", "api", "-m", request}));

  // The output holds a well-formed error object, but runCommand does not look into it: the failure
  // text is the exit status.
  fake_.answer("api.send", "{\"error\":{\"code\":0,\"message\":\"x\"}}\n",
               "exit 2");
  lib::Result<std::string> failed =
      lib::runSync(k.runCommand({"chat", "api", "-m", request}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "exit status 2");

  // The path is read at each run, so changing it on an existing handle takes effect with the next
  // command.
  k.path = fake_.binDir() + "/missing";
  lib::Result<std::string> missing =
      lib::runSync(k.runCommand({"status", "-j"}));
  ASSERT_FALSE(missing.has_value());
  // A program that cannot be started gives a text of its own, with the path and the system's
  // reason, so it can be told from one that ran and failed.
  EXPECT_EQ(missing.error().text,
            "cannot start " + k.path + ": No such file or directory");
}

}  // namespace
