// Chat requests per second against the Keybase client test double, from 1
// and from 16 threads, beside the cost of starting and reaping the same
// program with posix_spawn and no JSON at all. The rows in between show
// where the difference goes:
//
//   RawSpawn     posix_spawn of the fake with a ready-made request argument,
//                its standard output read to the end, waitpid
//   RunCapture   the same through lib::runCapture
//   SendText     the bot's whole request path: the request written, the
//                client run through KeybaseClient::runCommand, the answer
//                decoded
//   React, ReplyText and PublishCommands  the other requests
//
// Each thread waits for its request on a loop of its own (lib::runSync).
// The bot makes its requests on one loop run by one thread, many at once:
// the rows OnOneLoop keep in_flight requests going at once on one loop of
// the benchmark's thread, each iteration ending when one more is done.
//
// The fake runs without FAKE_KEYBASE_DIR and XDG_RUNTIME_DIR, so it
// records nothing and gives its built-in answers.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   -DBUILD_BENCHMARKS=ON && cmake --build build-rel --target chat_bench &&
//   build-rel/bench/chat_bench

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "keybaseclient/chat.h"
#include "keybaseclient/client.h"
#include "lib/loop.h"
#include "lib/process.h"
#include "tests/support/requests.h"

#include <asio/io_context.hpp>
#include <stdlib.h>

extern char** environ;

namespace {

const keybaseclient::ConversationId kConversation =
    "0000c1f1d6ac5eeb008888484bc0cf503bd3b8de1992e3ec0f863e1e4c9e08aa";
// About the size of a meeting reply.
const std::string kText =
    "https://meet.jit.si/8JJJNmukX9NxW6\n"
    "PIN: 3456789012\n"
    "US  +1.512.647.1431\nUK  +44.20.3885.2179\nDE  +49.89.380.38719\n"
    "FR  +33.1.87.21.0005\nNL  +31.85.208.1541\nCA  +1.437.538.3987\n";

// The request sendText writes for kText, made once.
std::string sendRequest() {
  std::string escaped;
  for (char c : kText) {
    if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return std::string(
             R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"conversation_id":")") +
         kConversation + R"(","Message":{"Body":")" + escaped +
         R"("},"confirm_lumen_send":false}}})";
}

// Cleared before main, while there is one thread: the benchmark threads
// spawn children that read the environment.
const bool kFakeUnsteered =
    ::unsetenv("FAKE_KEYBASE_DIR") == 0 &&  // NOLINT(concurrency-mt-unsafe)
    ::unsetenv("XDG_RUNTIME_DIR") == 0;     // NOLINT(concurrency-mt-unsafe)

keybaseclient::KeybaseClient fakeClient() {
  keybaseclient::KeybaseClient k;
  k.path = FAKE_KEYBASE_PATH;
  return k;
}

// Starts argv with the same file actions and attributes as lib/process.cpp
// (stdin and stderr on /dev/null, stdout on a pipe, nothing else inherited,
// default SIGPIPE), reads its output to the end and reaps it.
bool rawSpawn(const std::vector<char*>& argv) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return false;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  benchmark::DoNotOptimize(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !out.empty();
}

void BM_RawSpawn(benchmark::State& state) {
  benchmark::DoNotOptimize(kFakeUnsteered);
  std::string program = FAKE_KEYBASE_PATH;
  std::string chat = "chat", api = "api", m = "-m";
  std::string request = sendRequest();
  const std::vector<char*> argv = {program.data(), chat.data(),    api.data(),
                                   m.data(),       request.data(), nullptr};
  for (auto _ : state) {
    if (!rawSpawn(argv)) {
      state.SkipWithError("the fake did not run");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RunCapture(benchmark::State& state) {
  const std::vector<std::string> argv = {FAKE_KEYBASE_PATH, "chat", "api", "-m",
                                         sendRequest()};
  for (auto _ : state) {
    lib::Result<std::string> out = lib::runSync(lib::runCapture(argv));
    if (!out) {
      state.SkipWithError(out.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SendText(benchmark::State& state) {
  const keybaseclient::KeybaseClient k = fakeClient();
  for (auto _ : state) {
    lib::Result<keybaseclient::SendResult> r =
        lib::runSync(keybaseclient::sendText(k, kConversation, kText));
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReplyText(benchmark::State& state) {
  const keybaseclient::KeybaseClient k = fakeClient();
  const std::string text =
      "Thank you so much!  I'll use this to offset my hosting costs!";
  for (auto _ : state) {
    lib::Result<keybaseclient::SendResult> r =
        lib::runSync(keybaseclient::replyText(k, kConversation, 16, text));
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_React(benchmark::State& state) {
  const keybaseclient::KeybaseClient k = fakeClient();
  const std::string reaction = ":cry:";
  for (auto _ : state) {
    lib::Result<keybaseclient::SendResult> r =
        lib::runSync(keybaseclient::react(k, kConversation, 16, reaction));
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PublishCommands(benchmark::State& state) {
  const keybaseclient::KeybaseClient k = fakeClient();
  const std::vector<keybaseclient::CommandAdvertisement> ads =
      testsupport::botAdvertisement();
  const std::string alias;
  for (auto _ : state) {
    lib::Status s = lib::runSync(keybaseclient::publishCommands(k, alias, ads));
    if (!s) {
      state.SkipWithError(s.error().text.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// What the requests on one loop share: how many are done, the first
// failure, and whether to stop.
struct Flow {
  std::int64_t done = 0;
  std::string error;
  bool stop = false;
};

// Makes requests one after another until told to stop or one fails.
template <class Request>
lib::Async<void> keepAsking(const Request& request, Flow& flow) {
  while (!flow.stop && flow.error.empty()) {
    auto asking = request();
    const lib::Status s = co_await std::move(asking);
    if (!s) {
      flow.error = s.error().text;
    } else {
      ++flow.done;
    }
  }
}

// Keeps state.range(0) requests at once on one loop of this thread; each
// iteration turns the loop until one more request is done.
template <class Request>
void onOneLoop(benchmark::State& state, const Request& request) {
  asio::io_context loop(1);
  Flow flow;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    lib::spawnDetached(loop.get_executor(), keepAsking(request, flow));
  }
  for (auto _ : state) {
    const std::int64_t before = flow.done;
    while (flow.done == before && flow.error.empty() && loop.run_one() > 0) {
    }
    if (!flow.error.empty()) {
      state.SkipWithError(flow.error.c_str());
      break;
    }
  }
  flow.stop = true;
  loop.run();
  state.SetItemsProcessed(state.iterations());
}

lib::Async<lib::Status> captureOnce(const std::vector<std::string>& argv) {
  auto running = lib::runCapture(argv);
  const lib::Result<std::string> out = co_await std::move(running);
  if (!out) {
    co_return out.error();
  }
  co_return lib::Status();
}

lib::Async<lib::Status> sendOnce(const keybaseclient::KeybaseClient& k) {
  auto sending = keybaseclient::sendText(k, kConversation, kText);
  const lib::Result<keybaseclient::SendResult> r = co_await std::move(sending);
  if (!r) {
    co_return r.error();
  }
  co_return lib::Status();
}

void BM_RunCaptureOnOneLoop(benchmark::State& state) {
  const std::vector<std::string> argv = {FAKE_KEYBASE_PATH, "chat", "api", "-m",
                                         sendRequest()};
  onOneLoop(state, [&] { return captureOnce(argv); });
}

void BM_SendTextOnOneLoop(benchmark::State& state) {
  const keybaseclient::KeybaseClient k = fakeClient();
  onOneLoop(state, [&] { return sendOnce(k); });
}

// Spawning costs wall time, not CPU time of the calling thread.
BENCHMARK(BM_RawSpawn)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RunCapture)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_SendText)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_ReplyText)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_React)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_PublishCommands)->Threads(1)->UseRealTime();
BENCHMARK(BM_RunCaptureOnOneLoop)
    ->ArgName("in_flight")
    ->Arg(1)
    ->Arg(16)
    ->UseRealTime();
BENCHMARK(BM_SendTextOnOneLoop)
    ->ArgName("in_flight")
    ->Arg(1)
    ->Arg(16)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
