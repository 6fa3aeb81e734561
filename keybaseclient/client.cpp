#include "keybaseclient/client.h"

#include <atomic>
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
  if (!lib::json::decode(output, status) || !status.loggedIn) {
    return;
  }
  k.loggedIn = true;
  k.username = std::move(status.username);
  k.device = std::move(status.device.name);
}

}  // namespace

namespace {

std::vector<std::string> commandLine(const std::string& path,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The largest client run seen so far.
std::atomic<std::size_t> gRunTasks{1};
std::atomic<std::size_t> gRunBytes{0};
std::atomic<bool> gSeenSteady{false};

void raiseTo(std::atomic<std::size_t>& most, std::size_t seen) {
  std::size_t was = most.load(std::memory_order_relaxed);
  while (seen > was &&
         !most.compare_exchange_weak(was, seen, std::memory_order_relaxed)) {
  }
}

}  // namespace

ClientRunCost clientRunCost() {
  ClientRunCost cost;
  // Read first: the figures it vouches for were raised before it was set.
  cost.measured = gSeenSteady.load(std::memory_order_acquire);
  cost.tasks = gRunTasks.load(std::memory_order_relaxed);
  cost.bytes += gRunBytes.load(std::memory_order_relaxed);
  return cost;
}

void noteClientRun(const lib::ChildUsage& seen, bool steady) {
  if (seen.tasks == 0) {
    return;
  }
  raiseTo(gRunBytes, seen.bytes);
  raiseTo(gRunTasks, seen.tasks);
  if (steady) {
    gSeenSteady.store(true, std::memory_order_release);
  }
}

lib::Result<std::string> spawnCommand(const std::vector<std::string>& argv,
                                      const lib::CaptureLimits& limits) {
  lib::ChildUsage seen;
  lib::CaptureLimits measured = limits;
  measured.usage = &seen;
  lib::Result<std::string> out = lib::runCapture(argv, measured);
  noteClientRun(seen);
  return out;
}

lib::Result<std::string> KeybaseClient::runCommand(
    const std::vector<std::string>& args) const {
  return runner(commandLine(path, args),
                {.maxOutput = kMaxAnswerBytes, .timeLimit = kChatRequestLimit});
}

lib::Result<std::string> KeybaseClient::runStartCall(
    const std::vector<std::string>& args) const {
  return runner(commandLine(path, args),
                {.maxOutput = kMaxAnswerBytes, .timeLimit = startCallLimit});
}

KeybaseClient openKeybaseClient(std::optional<std::string> path,
                                std::chrono::milliseconds startCallLimit,
                                CommandRunner runner) {
  KeybaseClient k;
  if (path) {
    k.path = std::move(*path);
  }
  k.startCallLimit = startCallLimit;
  k.runner = std::move(runner);
  if (auto status = k.runStartCall({"status", "-j"})) {
    readIdentity(k, *status);
  }
  if (auto version = k.runStartCall({"version", "-S", "-f", "s"})) {
    k.version = std::move(*version);
  }
  return k;
}

}  // namespace keybaseclient
