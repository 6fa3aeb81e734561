#pragma once

// A Keybase client that answers in this process, for tests of the handlers,
// the chat requests and meetings: no child process is started.
//
//   testsupport::RecordingClient rec;
//   keybaseclient::KeybaseClient k;
//   k.runner = rec.runner();
//   rec.answer("api.send", R"({"error":{"code":0,"message":"boom"}})");
//   (void)lib::runSync(keybaseclient::sendText(k, "c0ffee", "hi"));
//   EXPECT_EQ(rec.requests()[0], R"({"Method":"send",...})");
//
// Command lines are keyed as tools/fake-keybase keys them: "status",
// "version", and for "chat api -m JSON" "api.METHOD" (METHOD being the
// request's "method" value, lower-cased), then "api". Unscripted commands get
// the fake's default answers (for "status" the fixture status.json, the
// fake's account); anything else fails with "exit status 2".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keybaseclient/client.h"
#include "lib/loop.h"
#include "lib/result.h"
#include "tests/support/fake_keybase.h"

namespace testsupport {

class RecordingClient {
 public:
  RecordingClient() = default;
  RecordingClient(const RecordingClient&) = delete;
  RecordingClient& operator=(const RecordingClient&) = delete;

  // The runner to put into a KeybaseClient; it refers to this object, which
  // must outlive it.
  keybaseclient::CommandRunner runner();

  // Script. The command prints out and then ends as end says ("exit N" or
  // "signal N"); as a child process's would, a failure drops the output.
  void answer(std::string_view key, std::string_view out,
              std::string_view end = "exit 0");
  // The command prints nothing and exits with status.
  void fail(std::string_view key, int status);
  // Runs before the command under key is answered, on the caller's thread
  // (the loop's, for a runner awaited on a loop: it blocks the loop while it
  // runs).
  void beforeAnswer(std::string_view key, std::function<void()> hook);
  // Awaited on the caller's loop before the command under key is answered
  // (after a beforeAnswer hook), for instance to hold a request open until
  // the test lets it go without holding up the loop:
  //   rec.beforeAnswerAsync("api.send", [&gate] { return gate.hold(); });
  // The hook's coroutine must not refer to the lambda's own captures (call
  // a function that takes what it needs as arguments, as above; see Gate).
  void beforeAnswerAsync(std::string_view key,
                         std::function<lib::Async<void>()> hook);

  // Records.
  // Every command line so far, in order, program first.
  std::vector<std::vector<std::string>> invocations() const;
  // The JSON of every "chat api -m JSON" so far, in order.
  std::vector<std::string> requests() const;
  // Waits until n requests were recorded; false if the deadline passes.
  // Blocks: for a test thread beside the loop's, never on the loop.
  bool waitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = kDeadline) const;

 private:
  struct Script {
    std::optional<std::string> out;  // nullopt: the default answer
    std::string end = "exit 0";
    std::function<void()> hook;
    std::function<lib::Async<void>()> asyncHook;
  };

  lib::Async<lib::Result<std::string>> run(std::vector<std::string> argv);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, Script, std::less<>> scripts_;  // Guarded by mu_.
  std::vector<std::vector<std::string>> invocations_;   // Guarded by mu_.
  std::vector<std::string> requests_;                   // Guarded by mu_.
};

// Where coroutines of one loop wait until a test lets them go. Not
// thread-safe: use it on the loop's thread only (from another thread,
// through asio::post to the loop).
//   testsupport::Gate gate;
//   rec.beforeAnswerAsync("api.send", [&gate] { return gate.hold(); });
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // True once open() was called (at once when it was called before), false
  // when timeout passed first.
  lib::Async<bool> pass(std::chrono::milliseconds timeout = kDeadline);
  // pass(), for a hook: a wait that timed out is counted in timedOut().
  lib::Async<void> hold(std::chrono::milliseconds timeout = kDeadline);
  // Lets every waiter through, and every later one at once.
  void open();

  // Waits until n wait at once; false when timeout passed first.
  lib::Async<bool> waitUntilWaiting(
      std::size_t n, std::chrono::milliseconds timeout = kDeadline);
  // How many wait now.
  std::size_t waiting() const { return waiting_; }
  // How many have come to it so far, let through or not.
  std::size_t arrived() const { return arrived_; }
  // How many holds ended at their deadline rather than by open().
  std::size_t timedOut() const { return timedOut_; }

 private:
  lib::Signal opened_;
  lib::Signal came_;
  bool open_ = false;
  std::size_t waiting_ = 0;
  std::size_t arrived_ = 0;
  std::size_t timedOut_ = 0;
};

}  // namespace testsupport
