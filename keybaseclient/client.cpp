#include "keybaseclient/client.h"

#include <utility>

#include "lib/json.h"
#include "lib/process.h"

namespace keybaseclient {
namespace {

// The member named key when it holds kind; a value of another kind counts as
// absent.
const lib::json::Value* member(const lib::json::Value& object,
                               std::string_view key,
                               lib::json::Value::Kind kind) {
  if (object.kind() != lib::json::Value::Kind::Object) {
    return nullptr;
  }
  const lib::json::Value* v = object.find(key);
  if (v == nullptr || v->kind() != kind) {
    return nullptr;
  }
  return v;
}

// Fills the identity from "status -j", which prints one indented JSON
// object: "LoggedIn", "Username" and "Device" -> "name" are the keys used.
void readIdentity(KeybaseClient& k, std::string_view output) {
  auto doc = lib::json::parse(output);
  if (!doc) {
    return;
  }
  using Kind = lib::json::Value::Kind;
  const lib::json::Value* loggedIn = member(*doc, "LoggedIn", Kind::Bool);
  if (loggedIn == nullptr || !loggedIn->boolean()) {
    return;
  }
  k.loggedIn = true;
  if (const auto* name = member(*doc, "Username", Kind::String)) {
    k.username = name->str();
  }
  if (const auto* device = member(*doc, "Device", Kind::Object)) {
    if (const auto* name = member(*device, "name", Kind::String)) {
      k.device = name->str();
    }
  }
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

}  // namespace

lib::Result<std::string> KeybaseClient::runCommand(
    const std::vector<std::string>& args) const {
  return lib::runCapture(commandLine(path, args),
                         {.maxOutput = kMaxAnswerBytes, .timeLimit = {}});
}

lib::Result<std::string> KeybaseClient::runStartCall(
    const std::vector<std::string>& args) const {
  return lib::runCapture(
      commandLine(path, args),
      {.maxOutput = kMaxAnswerBytes, .timeLimit = startCallLimit});
}

KeybaseClient openKeybaseClient(std::optional<std::string> path,
                                std::chrono::milliseconds startCallLimit) {
  KeybaseClient k;
  if (path) {
    k.path = std::move(*path);
  }
  k.startCallLimit = startCallLimit;
  if (auto status = k.runStartCall({"status", "-j"})) {
    readIdentity(k, *status);
  }
  if (auto version = k.runStartCall({"version", "-S", "-f", "s"})) {
    k.version = std::move(*version);
  }
  return k;
}

}  // namespace keybaseclient
