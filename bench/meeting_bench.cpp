// Meeting latency against the local meeting service (tools/fake-meet over
// TLS on loopback, reached through its proxy as https://api.jitsi.net): the
// work setupMeeting does before it posts, that is newJitsiMeeting and the
// reply layout, with the process-wide client as the bot uses it. Also counts
// the service's TCP connections and TLS handshakes per meeting.
//
//   build/bench/meeting_bench
//
// Figures are printed, not checked.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands.h"
#include "jitsi.h"
#include "lib/http.h"
#include "lib/loop.h"
#include "lib/process.h"
#include "tests/support/files.h"

#include <stdlib.h>

namespace {

using Clock = std::chrono::steady_clock;

using testsupport::readFile;

// fake-meet, started once for the whole program.
class Service {
 public:
  static Service* start() {
    std::string dir =
        (std::filesystem::temp_directory_path() / "meeting-bench-XXXXXX")
            .string();
    if (mkdtemp(dir.data()) == nullptr) {
      return nullptr;
    }
    lib::Result<lib::Child> child =
        lib::spawnReader({FAKE_MEET_PATH, "--dir", dir});
    if (!child) {
      (void)std::fprintf(stderr, "cannot start fake-meet: %s\n",
                         child.error().text.c_str());
      return nullptr;
    }
    auto* s = new Service(dir, std::move(*child));
    if (!s->waitReady(std::chrono::seconds(10))) {
      (void)std::fprintf(stderr, "fake-meet did not start\n");
      delete s;
      return nullptr;
    }
    return s;
  }
  ~Service() {
    child_.signal(SIGTERM);
    (void)child_.wait();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string proxyUrl() const {
    std::istringstream in(readFile(dir_ + "/ports"));
    for (std::string key, value; in >> key >> value;) {
      if (key == "proxy") {
        return "http://127.0.0.1:" + value;
      }
    }
    return "";
  }
  std::string caFile() const { return dir_ + "/ca.pem"; }

  // The service's counters ("connections", "handshakes", ...).
  std::map<std::string, long> stats() const {
    std::map<std::string, long> out;
    std::istringstream in(readFile(dir_ + "/stats"));
    std::string key;
    long value = 0;
    while (in >> key >> value) {
      out[key] = value;
    }
    return out;
  }

 private:
  Service(std::string dir, lib::Child child)
      : dir_(std::move(dir)), child_(std::move(child)) {}

  // The service writes "ready" once both listeners accept connections.
  bool waitReady(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string seen;
    while (seen.find("ready\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (left.count() <= 0) {
        return false;
      }
      pollfd p{child_.output().get(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char buf[256];
      const ssize_t n = read(child_.output().get(), buf, sizeof buf);
      if (n == 0) {
        return false;
      }
      if (n > 0) {
        seen.append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  std::string dir_;
  lib::Child child_;
};

Service* service = nullptr;

// Sets or removes one environment variable; only before any thread starts.
void putEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  } else {
    unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
  }
}

double median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One meeting as setupMeeting makes it, up to the point where it posts, on
// a loop of its own.
bool oneMeeting(const botcore::httpSessions& sessions) {
  lib::Result<botcore::jitsiMeeting> m =
      lib::runSync(botcore::newJitsiMeeting(sessions));
  if (!m) {
    return false;
  }
  std::string reply = botcore::meetingReply(*m);
  benchmark::DoNotOptimize(reply);
  return true;
}

// Runs the meetings and reports the median latency and the service's counts
// per meeting, the first meeting apart from the rest.
void measure(benchmark::State& state, const botcore::httpSessions& sessions) {
  if (service == nullptr) {
    state.SkipWithError("fake-meet is not running");
    return;
  }
  std::vector<double> ms;
  auto before = service->stats();
  auto afterFirst = before;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!oneMeeting(sessions)) {
      state.SkipWithError("a meeting failed");
      return;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
    if (ms.size() == 1) {
      afterFirst = service->stats();
    }
  }
  auto after = service->stats();
  const double rest = static_cast<double>(ms.size() - 1);
  auto delta = [](auto& a, auto& b, const char* k) {
    return static_cast<double>(b[k] - a[k]);
  };
  state.counters["median_ms"] = median(ms);
  state.counters["first_ms"] = ms.front();
  state.counters["first_conns"] = delta(before, afterFirst, "connections");
  state.counters["first_handshakes"] = delta(before, afterFirst, "handshakes");
  state.counters["conns_per_meeting"] =
      rest > 0 ? delta(afterFirst, after, "connections") / rest : 0;
  state.counters["handshakes_per_meeting"] =
      rest > 0 ? delta(afterFirst, after, "handshakes") / rest : 0;
  state.counters["resumed_per_meeting"] =
      rest > 0 ? delta(afterFirst, after, "resumed_handshakes") / rest : 0;
}

// The bot's way: the process-wide client, whose pool keeps the connection
// open from one meeting to the next.
void BM_MeetingPooledClient(benchmark::State& state) {
  measure(state, botcore::defaultHttpSessions());
}
BENCHMARK(BM_MeetingPooledClient)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// For comparison: a new client for every meeting, so every meeting connects
// and shakes hands again.
void BM_MeetingFreshClient(benchmark::State& state) {
  std::unique_ptr<lib::HttpClient> client;
  // Each meeting starts a new client; its two lookups share one session of
  // it, as the bot's do. The previous meeting's session has ended by then.
  const botcore::httpSessions sessions = [&client] {
    client = std::make_unique<lib::HttpClient>();
    return botcore::httpSessionsOf(*client)();
  };
  measure(state, sessions);
}
BENCHMARK(BM_MeetingFreshClient)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  lib::ignoreSigpipe();
  service = Service::start();
  if (service != nullptr) {
    // As an operator would point the bot at a private service.
    putEnv("SSL_CERT_FILE", service->caFile());
    putEnv("SSL_CERT_DIR", std::nullopt);
    const std::string proxy = service->proxyUrl();
    putEnv("https_proxy", proxy);
    putEnv("HTTPS_PROXY", proxy);
    putEnv("no_proxy", std::nullopt);
    putEnv("NO_PROXY", std::nullopt);
  }
  lib::httpGlobalInit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete service;
  return 0;
}
