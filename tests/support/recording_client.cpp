/*
 * Answers Keybase command lines inside the test process and lets tests hold those answers back. A
 * command's arguments become lookup keys; run() records the command, picks the first script found
 * under those keys, runs its hooks, and then returns the scripted output, a failure or a default
 * answer. Scripts and records share one mutex, which is released before a hook runs or the
 * coroutine suspends. Gate has no lock: its counters and two signals are for the coroutines of one
 * loop, which wait there until open() is called or their deadline passes.
 */
#include "tests/support/recording_client.h"

#include <charconv>
#include <optional>
#include <utility>

#include "lib/json_decode.h"
#include "lib/json_schema.h"

namespace testsupport {
namespace {

// Just the request's method; the key matches in any letter case.
struct MethodOnly {
  std::string method;
};

}  // namespace
}  // namespace testsupport

// Stands between two halves of the unnamed namespace because a template of lib cannot be
// specialized inside testsupport. It must come before keysOf, whose decode call needs it.
template <>
struct lib::json::Schema<testsupport::MethodOnly> {
  using T = testsupport::MethodOnly;
  static constexpr std::string_view name = "MethodOnly";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::method>("method"));
};

namespace testsupport {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// The answers tools/fake-keybase gives when nothing is scripted.
std::string defaultAnswer(std::string_view key) {
  if (key == "status") {
    // The same account as the fake's: quorvelbot on quorvel-vps.
    return fixture("status.json");
  }
  if (key == "version") {
    return "6.2.3\n";
  }
  if (key == "api.send") {
    return "{\"result\":{\"message\":\"message sent\",\"id\":1}}\n";
  }
  if (key == "api.reaction") {
    return "{\"result\":{\"message\":\"message reacted to\",\"id\":1}}\n";
  }
  if (key == "api.advertisecommands") {
    return "{\"result\":{\"rateLimits\":[{\"name\":\"chat\","
           "\"callsRemaining\":8936,\"windowReset\":130,\"maxCalls\":9000}]}}"
           "\n";
  }
  // Reached by API methods without an answer of their own above.
  return "{\"result\":{}}\n";
}

// The keys a command line is looked up under, the specific one first; empty
// for a command the client does not know.
std::vector<std::string> keysOf(const std::vector<std::string>& argv) {
  // argv must hold at least the program's name, which is skipped here.
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  if (args == std::vector<std::string>{"status", "-j"}) {
    return {"status"};
  }
  if (args == std::vector<std::string>{"version", "-S", "-f", "s"}) {
    return {"version"};
  }
  if (args.size() == 4 && args[0] == "chat" && args[1] == "api" &&
      args[2] == "-m") {
    // A decoding error is not reported. The specific key is built from whatever method then holds,
    // and the general "api" key is there in either case. A method of "Send" gives "api.send", then
    // "api".
    MethodOnly m;
    (void)lib::json::decode(args[3], m);
    return {"api." + lower(m.method), "api"};
  }
  return {};
}

// The failure a child process that ends as end says reports.
std::optional<lib::Error> ending(std::string_view end) {
  // Missing or unreadable digits count as 0, so a bare "exit " means success, while "exit 3" gives
  // the error "exit status 3". An end of neither form is taken as success too.
  const auto number = [&](std::string_view prefix) {
    int n = 0;
    const std::string_view digits = end.substr(prefix.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return std::to_string(n);
  };
  if (end.starts_with("exit ")) {
    const std::string n = number("exit ");
    if (n == "0") {
      return std::nullopt;
    }
    return lib::Error{"exit status " + n};
  }
  if (end.starts_with("signal ")) {
    return lib::Error{"killed by signal " + number("signal ")};
  }
  return std::nullopt;
}

}  // namespace

keybaseclient::CommandRunner RecordingClient::runner() {
  // The limits bound a child process; nothing here runs long or writes much.
  return [this](std::vector<std::string> argv, lib::CaptureLimits /*limits*/) {
    return run(std::move(argv));
  };
}

// Replaces the output and the ending under key but keeps its hooks. An empty out is still a
// scripted answer, unlike an unset one, which selects the default.
void RecordingClient::answer(std::string_view key, std::string_view out,
                             std::string_view end) {
  std::scoped_lock lock(mu_);
  Script& s = scripts_[std::string(key)];
  s.out = std::string(out);
  s.end = end;
}

void RecordingClient::fail(std::string_view key, int status) {
  answer(key, "", "exit " + std::to_string(status));
}

void RecordingClient::beforeAnswer(std::string_view key,
                                   std::function<void()> hook) {
  std::scoped_lock lock(mu_);
  // A hook alone leaves out unset, so the default answer follows it.
  scripts_[std::string(key)].hook = std::move(hook);
}

void RecordingClient::beforeAnswerAsync(
    std::string_view key, std::function<lib::Async<void>()> hook) {
  std::scoped_lock lock(mu_);
  scripts_[std::string(key)].asyncHook = std::move(hook);
}

std::vector<std::vector<std::string>> RecordingClient::invocations() const {
  std::scoped_lock lock(mu_);
  return invocations_;
}

std::vector<std::string> RecordingClient::requests() const {
  std::scoped_lock lock(mu_);
  return requests_;
}

bool RecordingClient::waitForRequests(std::size_t n,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested under the lock before any wait, so requests recorded before this call
  // count as well.
  return changed_.wait_for(lock, timeout,
                           [&] { return requests_.size() >= n; });
}

lib::Async<lib::Result<std::string>> RecordingClient::run(
    std::vector<std::string> argv) {
  const std::vector<std::string> keys = keysOf(argv);
  std::optional<Script> script;
  {
    std::scoped_lock lock(mu_);
    invocations_.push_back(argv);
    // Five entries are the program, "chat", "api", "-m" and the JSON, which is argv[4].
    if (argv.size() == 5 && !keys.empty() && keys.back() == "api") {
      requests_.push_back(argv[4]);
    }
    for (const std::string& key : keys) {
      const auto it = scripts_.find(key);
      if (it != scripts_.end()) {
        // Copied so that it can be used after the lock is released; a hook that scripts the same
        // key changes later commands, not this one. The first key found wins whole: a script under
        // "api.send" with only a hook hides an answer under "api".
        script = it->second;
        break;
      }
    }
    // Sent before the hooks run, so a test can see a request recorded while a hook still holds its
    // answer back.
    changed_.notify_all();
  }
  if (keys.empty()) {
    co_return lib::Error{"exit status 2"};
  }
  // Runs without the lock, as mu_ is not recursive: a hook that calls answer() or requests() would
  // otherwise deadlock.
  if (script && script->hook) {
    script->hook();
  }
  if (script && script->asyncHook) {
    // The hook's awaitable made in a statement of its own: no temporary
    // shares the co_await's expression.
    lib::Async<void> held = script->asyncHook();
    co_await std::move(held);
  }
  if (!script || !script->out) {
    co_return defaultAnswer(keys.front());
  }
  if (std::optional<lib::Error> e = ending(script->end)) {
    co_return *e;
  }
  co_return *script->out;
}

lib::Async<bool> Gate::pass(std::chrono::milliseconds timeout) {
  // Fixed once, so waking up and waiting again does not extend the timeout.
  const lib::Clock::time_point deadline = lib::Clock::now() + timeout;
  // Counted before the notification, so a coroutine in waitUntilWaiting finds the new count when
  // it looks. An arrival at an open gate is counted too, but goes on without suspending.
  ++arrived_;
  ++waiting_;
  came_.notifyAll();
  while (!open_) {
    // Each awaitable in a statement of its own, as everywhere here: no
    // temporary shares an expression with co_await.
    lib::Async<bool> wait = opened_.wait(deadline);
    const bool woken = co_await std::move(wait);
    if (!woken) {
      break;
    }
  }
  --waiting_;
  // The flag decides, not how the last wait ended: a gate opened by the time a timed-out waiter
  // resumes still counts as passed.
  co_return open_;
}

lib::Async<void> Gate::hold(std::chrono::milliseconds timeout) {
  lib::Async<bool> op = pass(timeout);
  const bool passed = co_await std::move(op);
  if (!passed) {
    ++timedOut_;
  }
}

void Gate::open() {
  // Set before waking the waiters, whose loops test it again. Nothing resets it, so a gate stays
  // open.
  open_ = true;
  opened_.notifyAll();
}

lib::Async<bool> Gate::waitUntilWaiting(std::size_t n,
                                        std::chrono::milliseconds timeout) {
  const lib::Clock::time_point deadline = lib::Clock::now() + timeout;
  // Any arrival wakes this, so the count is tested again: with n = 2 the first arrival leaves 1 <
  // 2 and the wait goes on to the same deadline. With n = 0 it returns true at once.
  while (waiting_ < n) {
    lib::Async<bool> wait = came_.wait(deadline);
    const bool woken = co_await std::move(wait);
    if (!woken) {
      co_return false;
    }
  }
  co_return true;
}

}  // namespace testsupport
