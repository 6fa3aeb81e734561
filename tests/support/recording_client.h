#pragma once

// A Keybase client that answers in this process, for tests of the handlers,
// the chat requests and meetings: no child process is started.
//
//   testsupport::RecordingClient rec;
//   keybaseclient::KeybaseClient k;
//   k.runner = rec.runner();
//   rec.answer("api.send", R"({"error":{"code":0,"message":"boom"}})");
//   (void)keybaseclient::sendText(k, "c0ffee", "hi");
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
  // Runs before the command under key is answered, on the caller's thread,
  // for instance to hold a request open until the test lets it go.
  void beforeAnswer(std::string_view key, std::function<void()> hook);

  // Records.
  // Every command line so far, in order, program first.
  std::vector<std::vector<std::string>> invocations() const;
  // The JSON of every "chat api -m JSON" so far, in order.
  std::vector<std::string> requests() const;
  // Waits until n requests were recorded; false if the deadline passes.
  bool waitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = kDeadline) const;

 private:
  struct Script {
    std::optional<std::string> out;  // nullopt: the default answer
    std::string end = "exit 0";
    std::function<void()> hook;
  };

  lib::Result<std::string> run(const std::vector<std::string>& argv);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, Script, std::less<>> scripts_;  // Guarded by mu_.
  std::vector<std::vector<std::string>> invocations_;   // Guarded by mu_.
  std::vector<std::string> requests_;                   // Guarded by mu_.
};

}  // namespace testsupport
