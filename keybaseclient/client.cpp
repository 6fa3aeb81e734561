#include "keybaseclient/client.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "lib/json_decode.h"
#include "lib/json_schema.h"
#include "lib/process.h"

namespace keybaseclient {
namespace {

// The part of "status -j" that the bot uses. The client prints one indented
// JSON object with many more keys, which are skipped.
struct IdentityDevice {
  std::string name;
};
struct IdentityStatus {
  bool loggedIn = false;
  std::string username;
  IdentityDevice device;
};

}  // namespace
}  // namespace keybaseclient

// Lenient: a key whose value has the wrong kind counts as absent, so one odd
// key does not cost the bot its username.
template <>
struct lib::json::Schema<keybaseclient::IdentityDevice> {
  using T = keybaseclient::IdentityDevice;
  static constexpr std::string_view name = "IdentityDevice";
  static constexpr bool lenient = true;
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::name>("name"));
};

template <>
struct lib::json::Schema<keybaseclient::IdentityStatus> {
  using T = keybaseclient::IdentityStatus;
  static constexpr std::string_view name = "IdentityStatus";
  static constexpr bool lenient = true;
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::loggedIn>("LoggedIn"),
                        lib::json::field<&T::username>("Username"),
                        lib::json::field<&T::device>("Device"));
};

namespace keybaseclient {
namespace {

// Fills the identity from the output of "status -j"; output that is not one
// JSON object leaves it empty.
void readIdentity(KeybaseClient& k, std::string_view output) {
  IdentityStatus status;
  const auto decoded = lib::json::decode(output, status);
  if (!decoded) {
    k.identity = KeybaseClient::Identity::Unreadable;
    k.identityError = decoded.error().text();
    return;
  }
  if (!status.loggedIn) {
    k.identity = KeybaseClient::Identity::NotLoggedIn;
    return;
  }
  k.identity = KeybaseClient::Identity::Known;
  k.loggedIn = true;
  k.username = std::move(status.username);
  k.device = std::move(status.device.name);
}

}  // namespace

namespace {

// The program, then args, whose words are moved, not copied: a chat
// request's JSON is one of them.
std::vector<std::string> commandLine(const std::string& path,
                                     std::vector<std::string> args) {
  args.insert(args.begin(), path);
  return args;
}

}  // namespace

// These hand back the run itself rather than await it in a frame of their
// own: every frame a waiting request keeps costs memory.
lib::Async<lib::Result<std::string>> spawnCommand(std::vector<std::string> argv,
                                                  lib::CaptureLimits limits) {
  return lib::runCapture(std::move(argv), limits);
}

lib::Async<lib::Result<std::string>> KeybaseClient::runCommand(
    std::vector<std::string> args) const {
  return runner(commandLine(path, std::move(args)),
                {.maxOutput = kMaxAnswerBytes, .timeLimit = kChatRequestLimit});
}

lib::Async<lib::Result<std::string>> KeybaseClient::runStartCall(
    std::vector<std::string> args) const {
  return runner(commandLine(path, std::move(args)),
                {.maxOutput = kMaxAnswerBytes, .timeLimit = startCallLimit});
}

lib::Async<void> askIdentity(KeybaseClient& k) {
  const std::vector<std::string> statusArgs{"status", "-j"};
  lib::Result<std::string> status = co_await k.runStartCall(statusArgs);
  if (status) {
    readIdentity(k, *status);
  } else if (status.error().errnum == ETIMEDOUT) {
    k.identity = KeybaseClient::Identity::NoAnswer;
  } else {
    k.identity = KeybaseClient::Identity::Failed;
    k.identityError = status.error().text;
    if (!status.error().said.empty()) {
      k.identityError += ": " + status.error().said;
    }
  }
}

lib::Async<void> keepAskingIdentity(KeybaseClient& k,
                                    std::chrono::milliseconds firstPause,
                                    std::chrono::milliseconds maxPause) {
  if (k.identity != KeybaseClient::Identity::NoAnswer) {
    co_return;
  }
  for (std::chrono::milliseconds pause = firstPause;
       k.identity == KeybaseClient::Identity::NoAnswer;
       pause = std::min(pause * 2, maxPause)) {
    co_await lib::sleepFor(pause);
    co_await askIdentity(k);
  }
  if (k.onIdentity) {
    k.onIdentity();
  }
}

lib::Async<KeybaseClient> openKeybaseClient(
    std::optional<std::string> path, std::chrono::milliseconds startCallLimit,
    CommandRunner runner) {
  KeybaseClient k;
  if (path) {
    k.path = std::move(*path);
  }
  k.startCallLimit = startCallLimit;
  k.runner = std::move(runner);
  co_await askIdentity(k);
  // Named first: g++ 12 mishandles temporaries that live across a
  // co_await, so no awaited call here builds one.
  const std::vector<std::string> versionArgs{"version", "-S", "-f", "s"};
  lib::Result<std::string> version = co_await k.runStartCall(versionArgs);
  if (version) {
    k.version = std::move(*version);
  }
  co_return k;
}

}  // namespace keybaseclient
