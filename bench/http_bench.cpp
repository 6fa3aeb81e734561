// The cost of one meeting's two lookups (a Session with two GETs) against the
// local meeting service over TLS on loopback, in three connection regimes:
//   PooledConnection  the Session takes a handle whose connection is open
//   ResumedTls        the service closes the connection after a meeting's
//                     second answer, so each Session connects again and
//                     resumes its TLS session
//   FullHandshake     a new client each time: new connection, full handshake
// The counters give the service's TCP connections and TLS handshakes per
// Session. Each meeting is one coroutine on a loop of its own, its GETs
// done on the client's transfer thread, so the CPU time is the whole
// process's. And what a connection costs in memory:
//   ConnectionMemory  200 Sessions at once, each with its two lookups done
//                     and its connection open (a full handshake each, as
//                     when meetings come in a burst): the process's
//                     resident memory (RssAnon) they add, per connection
//                     (lib::kRequestCost states it)
//   BurstMemory       1,000 meetings at once against a service that takes
//                     200 ms to answer each lookup: the most resident
//                     memory (RssAnon) the burst adds, which the limit on
//                     transfers and connections (lib::kMaxTransfers) bounds,
//                     and the service's connections
//
//   build/bench/http_bench --benchmark_repetitions=5
//
// Figures are printed, not checked.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/http.h"
#include "lib/loop.h"
#include "lib/process.h"
#include "tests/support/files.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <stdlib.h>

namespace {

constexpr const char* kFixture = R"(
path /conferenceMapper
body {"message":"","id":1234567890,"conference":"{conference}"}

path /phoneNumberList
body {"message":"","numbers":{"US":["+1.512.402.2718"],"UK":["+44.203.885.2179"],"DE":["+49.89.380.38719"]},"numbersEnabled":true}

path /closing/conferenceMapper
body {"message":"","id":1234567890,"conference":"{conference}"}

path /closing/phoneNumberList
close-after
body {"message":"","numbers":{"US":["+1.512.402.2718"]},"numbersEnabled":true}

path /slow/conferenceMapper
delay-ms 200
body {"message":"","id":1234567890,"conference":"{conference}"}

path /slow/phoneNumberList
delay-ms 200
body {"message":"","numbers":{"US":["+1.512.402.2718"]},"numbersEnabled":true}
)";

using testsupport::readFile;

// fake-meet, started once for the whole program and stopped at its exit.
class Service {
 public:
  static Service* get() {
    static const std::unique_ptr<Service> service(start());
    return service.get();
  }
  ~Service() {
    child_.signal(SIGTERM);
    (void)child_.wait();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string url(const std::string& pathAndQuery) const {
    return "https://127.0.0.1:" + std::to_string(httpsPort_) + pathAndQuery;
  }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::map<std::string, double> stats() const {
    std::map<std::string, double> out;
    std::istringstream in(readFile(dir_ + "/stats"));
    std::string name;
    double value = 0;
    while (in >> name >> value) {
      out[name] = value;
    }
    return out;
  }

 private:
  Service(std::string dir, lib::Child child)
      : dir_(std::move(dir)), child_(std::move(child)) {}

  static Service* start() {
    lib::ignoreSigpipe();
    lib::httpGlobalInit();
    std::string dir =
        (std::filesystem::temp_directory_path() / "http-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      return nullptr;
    }
    std::ofstream(dir + "/fixture") << kFixture;
    auto child = lib::spawnReader(
        {FAKE_MEET_PATH, "--dir", dir, "--fixture", dir + "/fixture"});
    if (!child) {
      (void)std::fprintf(stderr, "cannot start fake-meet: %s\n",
                         child.error().text.c_str());
      return nullptr;
    }
    std::unique_ptr<Service> service(new Service(dir, std::move(*child)));
    // fake-meet says "ready" once its ports file is written.
    std::string seen;
    const int fd = service->child_.output().get();
    while (seen.find("ready\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      char buf[64];
      if (poll(&p, 1, 10000) <= 0) {
        (void)std::fprintf(stderr, "fake-meet did not start\n");
        return nullptr;
      }
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        (void)std::fprintf(stderr, "fake-meet ended: %s\n",
                           readFile(dir + "/errors").c_str());
        return nullptr;
      }
      seen.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream ports(readFile(dir + "/ports"));
    std::string name;
    int port = 0;
    while (ports >> name >> port) {
      if (name == "https") {
        service->httpsPort_ = port;
      }
    }
    return service.release();
  }

  std::string dir_;
  lib::Child child_;
  int httpsPort_ = 0;
};

// The two lookups of one meeting, one after the other in session.
lib::Async<bool> lookups(lib::HttpClient::Session& session,
                         const Service& service, std::string prefix, int n) {
  const std::string query = "?conference=m" + std::to_string(n) + "@c";
  const auto id =
      co_await session.get(service.url(prefix + "/conferenceMapper" + query));
  const auto numbers =
      co_await session.get(service.url(prefix + "/phoneNumberList" + query));
  co_return id&& numbers;
}

// Runs the two lookups of one meeting in one Session, on a loop.
bool meeting(lib::HttpClient& client, const Service& service,
             const std::string& prefix, int n) {
  auto session = client.session();
  return lib::runSync(lookups(session, service, prefix, n));
}

void report(benchmark::State& state, const Service& service,
            const std::map<std::string, double>& before) {
  const auto after = service.stats();
  for (const char* name :
       {"connections", "full_handshakes", "resumed_handshakes"}) {
    state.counters[name] = benchmark::Counter(
        after.at(name) - before.at(name), benchmark::Counter::kAvgIterations);
  }
}

void run(benchmark::State& state, const std::string& prefix,
         bool newClientEachTime) {
  Service* service = Service::get();
  if (service == nullptr) {
    state.SkipWithError("fake-meet is not running");
    return;
  }
  const lib::HttpTrust trust{service->caFile(), ""};
  auto client = std::make_unique<lib::HttpClient>(lib::HttpLimits{}, trust);
  // One meeting first, so the regime is set up before timing starts.
  if (!meeting(*client, *service, prefix, 0)) {
    state.SkipWithError("a meeting's lookups failed");
    return;
  }
  const auto before = service->stats();
  int n = 0;
  for (auto _ : state) {
    if (newClientEachTime) {
      client = std::make_unique<lib::HttpClient>(lib::HttpLimits{}, trust);
    }
    if (!meeting(*client, *service, prefix, ++n)) {
      state.SkipWithError("a meeting's lookups failed");
      return;
    }
  }
  report(state, *service, before);
}

// RssAnon of this process, in bytes.
long residentBytes() {
  std::istringstream in(readFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RssAnon:", 0) == 0) {
      return std::atol(line.c_str() + 8) * 1024;
    }
  }
  return 0;
}

void ConnectionMemory(benchmark::State& state) {
  constexpr int kSessions = 200;
  Service* service = Service::get();
  if (service == nullptr) {
    state.SkipWithError("fake-meet is not running");
    return;
  }
  const lib::HttpTrust trust{service->caFile(), ""};
  for (auto _ : state) {
    lib::HttpClient client(lib::HttpLimits{}, trust);
    // The first connection brings in what every later one shares (the
    // certificate store, the TLS library's tables).
    if (!meeting(client, *service, "", 0)) {
      state.SkipWithError("a meeting's lookups failed");
      return;
    }
    const long before = residentBytes();
    std::vector<lib::HttpClient::Session> open;
    open.reserve(kSessions);
    for (int i = 0; i < kSessions; ++i) {
      open.push_back(client.session());
      if (!lib::runSync(lookups(open.back(), *service, "", i))) {
        state.SkipWithError("a meeting's lookups failed");
        return;
      }
    }
    const long after = residentBytes();
    state.counters["KiB_per_connection"] =
        static_cast<double>(after - before) / kSessions / 1024;
    state.counters["stated_KiB"] =
        static_cast<double>(lib::kRequestCost.bytes) / 1024;
  }
}

// One meeting's lookups in a Session of its own, counted when they succeed.
lib::Async<void> meetingOnLoop(lib::HttpClient& client, const Service& service,
                               int n, int& succeeded) {
  auto session = client.session();
  if (co_await lookups(session, service, "/slow", n)) {
    ++succeeded;
  }
}

void BurstMemory(benchmark::State& state) {
  constexpr int kMeetings = 1000;
  Service* service = Service::get();
  if (service == nullptr) {
    state.SkipWithError("fake-meet is not running");
    return;
  }
  const lib::HttpTrust trust{service->caFile(), ""};
  for (auto _ : state) {
    lib::HttpClient client(lib::HttpLimits{}, trust);
    if (!meeting(client, *service, "", 0)) {
      state.SkipWithError("a meeting's lookups failed");
      return;
    }
    const auto before = service->stats();
    const long base = residentBytes();
    std::atomic<bool> watching{true};
    long most = base;
    std::thread watcher([&] {
      while (watching) {
        most = std::max(most, residentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    asio::io_context loop;
    int succeeded = 0;
    for (int i = 0; i < kMeetings; ++i) {
      asio::co_spawn(loop, meetingOnLoop(client, *service, i, succeeded),
                     asio::detached);
    }
    loop.run();
    watching = false;
    watcher.join();
    if (succeeded != kMeetings) {
      state.SkipWithError("a meeting's lookups failed");
      return;
    }
    state.counters["peak_MiB_added"] =
        static_cast<double>(most - base) / (1024 * 1024);
    state.counters["connections"] =
        service->stats().at("connections") - before.at("connections");
  }
}

void PooledConnection(benchmark::State& state) { run(state, "", false); }
void ResumedTls(benchmark::State& state) { run(state, "/closing", false); }
void FullHandshake(benchmark::State& state) { run(state, "", true); }

BENCHMARK(PooledConnection)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ResumedTls)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(FullHandshake)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BurstMemory)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
