#pragma once

// Drives tools/fake-keybase, the Keybase client test double, from a test.
//
//   testsupport::FakeKeybase fake;
//   fake.answer("api.send", R"({"error":{"code":0,"message":"boom"}})");
//   fake.listen(1, events, "exit 0");   // first api-listen: these lines
//   testsupport::BotProcess bot({.env = fake.env()});
//   ASSERT_TRUE(fake.waitForRequests(1));
//   EXPECT_EQ(fake.requests()[0], R"({"Method":"send",...})");
//
// The fake's script keys are "status", "version", "api" and "api.METHOD",
// "listen" and "listen.N", and for chat api requests whatever key their
// "api.METHOD.select" or "api.select" lines pick by the request's text (see
// the top of tools/fake_keybase.cpp).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/listen_log.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// Generous enough for a loaded machine or a sanitizer build; a test that
// passes never waits this long.
inline constexpr std::chrono::milliseconds kDeadline{15000};

// Changes to the environment of a child process: a value sets the variable,
// nullopt removes it.
using EnvChanges =
    std::vector<std::pair<std::string, std::optional<std::string>>>;

// The content of a file in tests/fixtures.
std::string fixture(std::string_view name);

class FakeKeybase {
 public:
  // A temporary directory with bin/keybase, a symlink to the test double,
  // and the double's script directory.
  FakeKeybase();
  FakeKeybase(const FakeKeybase&) = delete;
  FakeKeybase& operator=(const FakeKeybase&) = delete;

  // The environment that makes a child use this fake: PATH holding only
  // binDir(), and FAKE_KEYBASE_DIR.
  EnvChanges env() const;
  const std::string& binDir() const { return binDir_; }
  const std::string& scriptDir() const { return scriptDir_; }
  // binDir()/keybase.
  std::string program() const { return binDir_ + "/keybase"; }

  // Script. key is a script key such as "status", "api.send" or "listen.2".
  // Writes KEY.SUFFIX in the script directory.
  void set(std::string_view key, std::string_view suffix,
           std::string_view content) const;
  // The command prints out and then ends as end says ("exit N", "signal N",
  // "stay", "follow", "linger", "hang", "until NAME").
  void answer(std::string_view key, std::string_view out,
              std::string_view end = "exit 0") const;
  // The command prints nothing and exits with status.
  void fail(std::string_view key, int status) const;
  // The command waits this long before answering.
  void delay(std::string_view key, std::chrono::milliseconds d) const;
  // "status -j" prints the fixture file of that name.
  void statusFromFixture(std::string_view name) const;
  // The start'th api-listen (0: every start without a script of its own)
  // writes events byte for byte, then ends as end says.
  void listen(int start, std::string_view events,
              std::string_view end = "stay") const;
  // Appends lines to what api-listen (start, as above) passes on; with the
  // ending "follow" a running api-listen writes them out at once.
  void appendEvents(int start, std::string_view lines) const;
  // Lets every run that ends "until name" go: they exit with status 0, and
  // later runs with that ending exit at once.
  void release(std::string_view name) const;

  // Records.
  // Every run of the fake so far, in order, each its whole argv.
  std::vector<std::vector<std::string>> invocations() const;
  // The JSON of every "chat api -m JSON" so far, in order.
  std::vector<std::string> requests() const;
  // The starts and ends of api-listen so far (a bad line of the log fails
  // the test).
  using ListenEvent = testsupport::ListenEvent;
  std::vector<ListenEvent> listenLog() const;

  // Waits until done() holds, re-checking whenever a file in the script
  // directory changes; false if the deadline passes first.
  bool waitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = kDeadline) const;
  bool waitForInvocations(std::size_t n,
                          std::chrono::milliseconds timeout = kDeadline) const;
  bool waitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = kDeadline) const;
  // Waits for the nth start of api-listen.
  bool waitForListenStart(int n,
                          std::chrono::milliseconds timeout = kDeadline) const;

 private:
  std::string key(int start) const;

  TempDir dir_;
  std::string binDir_;
  std::string scriptDir_;
};

}  // namespace testsupport
