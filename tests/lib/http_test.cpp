#include "lib/http.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fd.h"
#include "lib/process.h"
#include "tests/support/env_guard.h"
#include "tests/support/meet_service.h"
#include "tests/support/process_watch.h"

#include <arpa/inet.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>

namespace {

using namespace std::chrono_literals;
using testsupport::EnvGuard;
using testsupport::MeetOptions;
using testsupport::MeetService;

// Every variable through which libcurl might pick a proxy. Tests start with
// none of them, so that a proxy configured on the machine cannot interfere.
constexpr const char* kProxyVariables[] = {
    "https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
    "ALL_PROXY",   "no_proxy",    "NO_PROXY"};

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib::ignoreSigpipe();
    lib::httpGlobalInit();
  }

  void SetUp() override {
    for (const char* name : kProxyVariables) {
      env_.set(name, std::nullopt);
    }
  }

  // Starts the service or fails the test.
  std::unique_ptr<MeetService> startService(const std::string& fixture = "",
                                            bool untrusted = false) {
    MeetOptions options;
    options.fixture = fixture;
    options.untrusted = untrusted;
    auto service = MeetService::start(options);
    if (!service) {
      ADD_FAILURE() << service.error().text;
      return nullptr;
    }
    return std::move(*service);
  }

  static lib::HttpTrust trusting(const MeetService& service) {
    return lib::HttpTrust{service.caFile(), ""};
  }

  EnvGuard env_;
};

constexpr const char* kMixedAnswers = R"(
path /ok
body {"id":1}

path /missing
status 404
body {"message":"no such conference"}

path /broken
status 500
body {"message":"internal error","id":7}

path /html
status 503
type text/html
body <html><body>
body+ <h1>Service Unavailable</h1>
body+ </body></html>

path /empty
status 204
body
)";

TEST_F(HttpTest, AnswersAreResponsesWhateverTheirStatus) {
  const auto service = startService(kMixedAnswers);
  ASSERT_TRUE(service);
  lib::HttpClient client(lib::HttpLimits{}, trusting(*service));
  const struct {
    const char* path;
    long status;
    const char* body;
  } cases[] = {
      {"/ok", 200, R"({"id":1})"},
      {"/missing", 404, R"({"message":"no such conference"})"},
      {"/broken", 500, R"({"message":"internal error","id":7})"},
      {"/html", 503,
       "<html><body>\n<h1>Service Unavailable</h1>\n</body></html>"},
      {"/empty", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const lib::Result<lib::HttpResponse> got =
        lib::runSync(client.get(service->url(c.path)));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST_F(HttpTest, ReadsALargeBodyWhole) {
  const std::string line(63, 'x');
  const auto service =
      startService("path /big\nbody " + line + "\nrepeat 65536\n");
  ASSERT_TRUE(service);
  lib::HttpClient client(lib::HttpLimits{}, trusting(*service));
  const auto got = lib::runSync(client.get(service->url("/big")));
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->body.size(), line.size() * 65536);
  EXPECT_EQ(got->body.find_first_not_of('x'), std::string::npos);
}

TEST_F(HttpTest, FollowsTenRedirectsButNotEleven) {
  const auto service = startService(
      "path /ten\nredirects 10\nbody done\n\n"
      "path /eleven\nredirects 11\nbody done\n");
  ASSERT_TRUE(service);
  lib::HttpClient client(lib::HttpLimits{}, trusting(*service));

  const auto ten =
      lib::runSync(client.get(service->url("/ten?conference=a@b")));
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "done");
  const auto asked = service->requests();
  ASSERT_EQ(asked.size(), 11u);
  EXPECT_EQ(asked.front().target, "/ten?conference=a@b");
  EXPECT_EQ(asked.back().target, "/ten?conference=a@b&hop=10");

  const std::string url = service->url("/eleven");
  const auto eleven = lib::runSync(client.get(url));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().text.rfind("GET " + url + ": ", 0), 0u)
      << eleven.error().text;
  EXPECT_NE(eleven.error().text.find("redirects"), std::string::npos)
      << eleven.error().text;
  // The eleventh redirect is not followed: 11 answers, all of them 302.
  EXPECT_EQ(service->requests().size(), 11u + 11u);
}

// Each 3xx status with a Location header: only the redirect statuses are
// followed; any other is an answer like any other, its body read (304 has
// none).
TEST_F(HttpTest, FollowsOnlyTheRedirectStatuses) {
  const int statuses[] = {300, 301, 302, 303, 304, 305, 306, 307, 308, 399};
  std::string fixture = "path /moved\nbody {\"from\":\"moved\"}\n";
  for (const int status : statuses) {
    const std::string n = std::to_string(status);
    fixture.append("path /s").append(n).append("\nstatus ").append(n);
    fixture.append("\nheader Location: /moved?conference={conference}\n");
    fixture.append("body {\"from\":\"").append(n).append("\"}\n");
  }
  const auto service = startService(fixture);
  ASSERT_TRUE(service);
  lib::HttpClient client(lib::HttpLimits{}, trusting(*service));
  const struct {
    int status;
    bool followed;
  } cases[] = {
      {300, false}, {301, true},  {302, true}, {303, true}, {304, false},
      {305, false}, {306, false}, {307, true}, {308, true}, {399, false},
  };
  for (const auto& c : cases) {
    const std::string n = std::to_string(c.status);
    SCOPED_TRACE(n);
    const std::size_t before = service->requests().size();
    const auto got =
        lib::runSync(client.get(service->url("/s" + n + "?conference=a@b")));
    ASSERT_TRUE(got) << got.error().text;
    const auto asked = service->requests();
    if (c.followed) {
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, R"({"from":"moved"})");
      ASSERT_EQ(asked.size(), before + 2);
      EXPECT_EQ(asked.back().target, "/moved?conference=a@b");
    } else {
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->body, c.status == 304 ? "" : R"({"from":")" + n + "\"}");
      EXPECT_EQ(asked.size(), before + 1);
    }
  }
}

// Redirects stay on https: one to any other address fails and names it,
// before anything is sent there.
TEST_F(HttpTest, FollowsRedirectsOnlyToHttps) {
  const auto service = startService(
      "path /moved\nbody {\"from\":\"moved\"}\n"
      "path /to-https\nredirects 1\n"
      "location https://127.0.0.1:{https-port}/moved\n"
      "path /to-https-capitals\nredirects 1\n"
      "location HTTPS://127.0.0.1:{https-port}/moved\n"
      "path /to-http\nredirects 1\n"
      "location http://127.0.0.1:{plain-port}/moved\n"
      "path /to-http-capitals\nstatus 307\n"
      "header Location: HTTP://127.0.0.1:{plain-port}/moved\n"
      "path /to-http-later\nredirects 1\nlocation /to-http\n");
  ASSERT_TRUE(service);
  lib::HttpClient client(lib::HttpLimits{}, trusting(*service));
  const std::string plain =
      "127.0.0.1:" + std::to_string(service->plainPort()) + "/moved";
  const struct {
    const char* path;
    std::string refused;  // the address named in the error; empty: followed
  } cases[] = {
      {"/to-https", ""},
      {"/to-https-capitals", ""},
      {"/to-http", "http://" + plain},
      // The transport may write the scheme in small letters.
      {"/to-http-capitals", "://" + plain},
      {"/to-http-later", "http://" + plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = service->url(c.path);
    const auto got = lib::runSync(client.get(url));
    if (c.refused.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->body, R"({"from":"moved"})");
      continue;
    }
    ASSERT_FALSE(got) << got->body;
    EXPECT_EQ(got.error().text.rfind("GET " + url + ": ", 0), 0u)
        << got.error().text;
    EXPECT_NE(got.error().text.find("redirect to "), std::string::npos)
        << got.error().text;
    EXPECT_NE(got.error().text.find(c.refused), std::string::npos)
        << got.error().text;
  }
  for (const auto& r : service->requests()) {
    EXPECT_EQ(r.scheme, "https") << r.target;
  }
  // The cleartext port serves the answer: only the client's refusal kept
  // it from being used.
  const auto direct = lib::runSync(client.get(service->plainUrl("/moved")));
  ASSERT_TRUE(direct) << direct.error().text;
  EXPECT_EQ(direct->body, R"({"from":"moved"})");
}

// A body up to the limit is read whole; one byte more fails the request
// whatever its framing, at once for a body that never ends, and the session
// goes on working.
TEST_F(HttpTest, ReadsTheBodyUpToItsLimit) {
  constexpr std::size_t kLimit = 100'000;
  const std::string tenth(kLimit / 10, 'x');
  const auto service = startService(
      "path /at-limit\nbody " + tenth + "\nrepeat 10\n" + "path /under\nbody " +
      tenth.substr(1) + "\n" + "path /over\nbody " + tenth + "x\nrepeat 10\n" +
      "path /over-chunked\nbody " + tenth + "\nrepeat 11\nchunked\n" +
      "path /at-limit-chunked\nbody " + tenth + "\nrepeat 10\nchunked\n" +
      "path /endless\nbody " + tenth + "\nendless\n" +
      "path /ok\nbody {\"id\":1}\n");
  ASSERT_TRUE(service);
  lib::HttpLimits limits;
  limits.maxBody = kLimit;
  lib::HttpClient client(limits, trusting(*service));
  auto session = client.session();
  const struct {
    const char* path;
    std::size_t size;  // of the body read; 0: the request fails
  } cases[] = {
      {"/under", kLimit / 10 - 1},   {"/at-limit", kLimit},
      {"/at-limit-chunked", kLimit}, {"/over", 0},
      {"/over-chunked", 0},          {"/endless", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = service->url(c.path);
    const auto start = std::chrono::steady_clock::now();
    const auto got = lib::runSync(session.get(url));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (c.size != 0) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->body.size(), c.size);
    } else {
      ASSERT_FALSE(got) << got->body.size();
      EXPECT_EQ(got.error().text, "GET " + url +
                                      ": the response body is longer than " +
                                      std::to_string(kLimit) + " bytes");
    }
    const auto after = lib::runSync(session.get(service->url("/ok")));
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(after->body, R"({"id":1})");
  }
}

// A port on which nothing listens: the socket holds it, so no other process
// can take it while the test runs, but connections to it are refused.
struct ClosedPort {
  ClosedPort() {
    fd = lib::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  lib::Fd fd;
  int port = 0;
};

TEST_F(HttpTest, FailuresNameTheRequestAndTheCause) {
  const auto service = startService(
      "path /hangup\nclose\n\n"
      "path /to-ftp\nredirects 1\nlocation ftp://127.0.0.1/x\n\n"
      "path /to-file\nredirects 1\nlocation file:///etc/hostname\n");
  ASSERT_TRUE(service);
  const ClosedPort closed;
  ASSERT_NE(closed.port, 0);
  lib::HttpClient client(lib::HttpLimits{}, trusting(*service));
  const struct {
    std::string url;
    const char* cause;
  } cases[] = {
      {"https://127.0.0.1:" + std::to_string(closed.port) + "/x",
       "Couldn't connect to server"},
      {service->url("/hangup"), "Empty reply from server"},
      {service->url("/to-ftp"), "ftp"},
      {service->url("/to-file"), "file"},
      {"file:///etc/hostname", "file"},
      {"ftp://127.0.0.1/x", "ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = lib::runSync(client.get(c.url));
    ASSERT_FALSE(got) << got->body;
    EXPECT_EQ(got.error().text.rfind("GET " + c.url + ": ", 0), 0u)
        << got.error().text;
    EXPECT_NE(got.error().text.find(c.cause), std::string::npos)
        << got.error().text;
  }
}

TEST_F(HttpTest, VerifiesTheServiceCertificate) {
  const struct {
    const char* name;
    bool untrusted;           // the service presents a self-signed certificate
    bool clientTrustsTestCa;  // the client trusts the service's test CA
    bool succeeds;
  } cases[] = {
      {"certificate from a trusted CA", false, true, true},
      {"self-signed certificate", true, true, false},
      {"CA not in the system store", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto service = startService("", c.untrusted);
    ASSERT_TRUE(service);
    lib::HttpClient client(lib::HttpLimits{}, c.clientTrustsTestCa
                                                  ? trusting(*service)
                                                  : lib::HttpTrust{});
    const std::string url = service->url("/conferenceMapper?conference=a@b");
    const auto got = lib::runSync(client.get(url));
    EXPECT_EQ(got.has_value(), c.succeeds)
        << (got ? got->body : got.error().text);
    if (!c.succeeds && !got) {
      EXPECT_EQ(got.error().text.rfind("GET " + url + ": ", 0), 0u);
      EXPECT_NE(got.error().text.find("certificate"), std::string::npos)
          << got.error().text;
      EXPECT_TRUE(service->requests().empty());
      EXPECT_EQ(service->stats().handshakes, 0);
    }
  }
}

// Listens but never accepts or answers: TCP connects, TLS never starts.
struct SilentListener {
  SilentListener() {
    fd = lib::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(fd.get(), 16) == 0 &&
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  lib::Fd fd;
  int port = 0;
};

TEST_F(HttpTest, GivesUpWithinItsTimeLimits) {
  const auto service = startService("path /stall\ndelay-ms 60000\nbody late\n");
  ASSERT_TRUE(service);
  const SilentListener silent;
  ASSERT_NE(silent.port, 0);
  const struct {
    const char* name;
    lib::HttpLimits limits;
    std::string url;
  } cases[] = {
      {"answer stalls past the total limit",
       {20s, 300ms},
       service->url("/stall")},
      {"TLS never starts within the connect limit",
       {300ms, 20s},
       "https://127.0.0.1:" + std::to_string(silent.port) + "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::HttpClient client(c.limits, trusting(*service));
    const auto start = std::chrono::steady_clock::now();
    const auto got = lib::runSync(client.get(c.url));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << got->body;
    EXPECT_EQ(got.error().text.rfind("GET " + c.url + ": ", 0), 0u);
    EXPECT_NE(got.error().text.find("imeout"), std::string::npos)
        << got.error().text;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
  }
}

// Connection and handshake counts for request patterns of one client.
TEST_F(HttpTest, KeepsConnectionsAndTlsSessionsForLaterRequests) {
  using Steps = std::function<void(lib::HttpClient&, const MeetService&)>;
  auto get = [](lib::HttpClient::Session& s, const MeetService& service,
                const char* path) {
    const auto got = lib::runSync(s.get(service.url(path)));
    EXPECT_TRUE(got) << got.error().text;
  };
  const struct {
    const char* name;
    Steps steps;
    long connections, full, resumed;
  } cases[] = {
      {"two GETs in one session",
       [&](lib::HttpClient& client, const MeetService& service) {
         auto s = client.session();
         get(s, service, "/conferenceMapper?conference=a@b");
         get(s, service, "/phoneNumberList?conference=a@b");
       },
       1, 1, 0},
      {"a later session takes the pooled connection",
       [&](lib::HttpClient& client, const MeetService& service) {
         {
           auto s = client.session();
           get(s, service, "/conferenceMapper?conference=a@b");
           get(s, service, "/phoneNumberList?conference=a@b");
         }
         auto later = client.session();
         get(later, service, "/conferenceMapper?conference=c@d");
         get(later, service, "/phoneNumberList?conference=c@d");
       },
       1, 1, 0},
      {"a second session at the same time resumes the TLS session",
       [&](lib::HttpClient& client, const MeetService& service) {
         auto first = client.session();
         get(first, service, "/conferenceMapper?conference=a@b");
         auto second = client.session();
         get(second, service, "/conferenceMapper?conference=c@d");
       },
       2, 1, 1},
      {"a connection the service closed is replaced",
       [&](lib::HttpClient& client, const MeetService& service) {
         {
           auto s = client.session();
           get(s, service, "/bye");
         }
         auto later = client.session();
         get(later, service, "/conferenceMapper?conference=a@b");
       },
       2, 1, 1},
      {"a session that reused another's connection leaves it one",
       [&](lib::HttpClient& client, const MeetService& service) {
         auto first = client.session();
         get(first, service, "/conferenceMapper?conference=a@b");
         auto second = client.session();
         get(second, service, "/conferenceMapper?conference=c@d");
         // Either idle connection may serve this; first is still owed one.
         get(second, service, "/phoneNumberList?conference=c@d");
         auto third = client.session();
         get(third, service, "/conferenceMapper?conference=e@f");
       },
       3, 1, 2},
      {"closeIdle closes the pooled connection",
       [&](lib::HttpClient& client, const MeetService& service) {
         {
           auto s = client.session();
           get(s, service, "/conferenceMapper?conference=a@b");
         }
         lib::runSync(client.closeIdle());
         auto later = client.session();
         get(later, service, "/conferenceMapper?conference=c@d");
       },
       2, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto service = startService(
        "path /conferenceMapper\nbody {\"id\":1}\n\n"
        "path /phoneNumberList\nbody {}\n\n"
        "path /bye\nclose-after\nbody {}\n");
    ASSERT_TRUE(service);
    lib::HttpClient client(lib::HttpLimits{}, trusting(*service));
    c.steps(client, *service);
    const testsupport::MeetStats stats = service->stats();
    EXPECT_EQ(stats.connections, c.connections);
    EXPECT_EQ(stats.fullHandshakes, c.full);
    EXPECT_EQ(stats.resumedHandshakes, c.resumed);
  }
}

TEST_F(HttpTest, ConcurrentSessionsGetTheirOwnAnswers) {
  const auto service = startService(
      "path /conferenceMapper\nbody {\"conference\":\"{conference}\"}\n");
  ASSERT_TRUE(service);
  lib::HttpClient client(lib::HttpLimits{}, trusting(*service));
  constexpr int kThreads = 8;
  constexpr int kSessions = 5;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSessions; ++i) {
        auto session = client.session();
        for (int j = 0; j < 2; ++j) {
          const std::string name = std::to_string(t) + "-" + std::to_string(i) +
                                   "-" + std::to_string(j);
          const auto got = lib::runSync(session.get(
              service->url("/conferenceMapper?conference=" + name)));
          if (!got) {
            failures[t].push_back(got.error().text);
          } else if (got->body != R"({"conference":")" + name + R"("})") {
            failures[t].push_back(name + " got " + got->body);
          }
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(failures[t].empty())
        << "thread " << t << ": " << failures[t][0];
  }
  const testsupport::MeetStats stats = service->stats();
  EXPECT_EQ(stats.requests, kThreads * kSessions * 2);
  // No more handles than sessions at once, and each keeps its connection.
  EXPECT_LE(stats.connections, kThreads);
  EXPECT_EQ(stats.handshakes, stats.connections);
}

// The number of this process's threads.
std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): d is this call's alone
    while (const dirent* e = ::readdir(d)) {
      n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(d);
  }
  return n;
}

// A name other than localhost that the hosts file gives a loopback address,
// so that looking it up takes the resolver's thread (the transport answers
// localhost itself); empty when there is none.
std::string loopbackAlias() {
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address;
    if (!(fields >> address) || !address.starts_with("127.")) {
      continue;
    }
    for (std::string name; fields >> name;) {
      if (name != "localhost" && !name.ends_with(".localhost")) {
        return name;
      }
    }
  }
  return "";
}

// Sends one GET and counts it done.
lib::Async<void> getInto(lib::HttpClient& client, std::string url,
                         std::optional<lib::Result<lib::HttpResponse>>& out,
                         int& done) {
  out.emplace(co_await client.get(std::move(url)));
  ++done;
}

// Wakes every 10 ms until stop is set, noting how late the latest wake-up
// came and how many there were.
lib::Async<void> tick(const int& stop, int until,
                      std::chrono::steady_clock::duration& latest, int& ticks) {
  while (stop < until) {
    const auto due = std::chrono::steady_clock::now() + 10ms;
    co_await lib::sleepUntil(due);
    latest = std::max(latest, std::chrono::steady_clock::now() - due);
    ++ticks;
  }
}

// Many GETs at once on one loop, against a service that takes its time:
// they all run together, the loop's thread stays free for its other work
// (a timer keeps its time), and the client adds no more than its transfer
// thread and two name lookups' threads, whether the host is an address or
// a name that must be looked up.
TEST_F(HttpTest, ManyGetsAtOnceOnOneLoopCostAFewThreads) {
  constexpr int kGets = 50;
  constexpr auto kDelay = 300ms;
  const auto service = startService(
      "path /slow\ndelay-ms 300\nbody {\"conference\":\"{conference}\"}\n");
  ASSERT_TRUE(service);
  const std::string alias = loopbackAlias();
  const std::string plainPort = std::to_string(service->plainPort());
  const struct {
    const char* name;
    std::string prefix;  // of every url; empty: the case cannot run here
  } cases[] = {
      {"an address", service->url("/slow?conference=")},
      {"a name to look up",
       alias.empty()
           ? ""
           : "http://" + alias + ":" + plainPort + "/slow?conference="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prefix.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name
                << ": no loopback name but localhost in /etc/hosts\n";
      continue;
    }
    const std::size_t before = threadCount();
    lib::HttpClient client(lib::HttpLimits{}, trusting(*service));
    asio::io_context loop;
    std::vector<std::optional<lib::Result<lib::HttpResponse>>> got(kGets);
    int done = 0;
    for (int i = 0; i < kGets; ++i) {
      asio::co_spawn(
          loop, getInto(client, c.prefix + std::to_string(i), got[i], done),
          asio::detached);
    }
    auto latest = std::chrono::steady_clock::duration::zero();
    int ticks = 0;
    asio::co_spawn(loop, tick(done, kGets, latest, ticks), asio::detached);
    // Watches the threads from a thread of its own, which it counts out.
    std::atomic<bool> watching{true};
    std::size_t most = 0;
    std::thread watcher([&] {
      while (watching) {
        most = std::max(most, threadCount() - 1);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    loop.run();
    const auto took = std::chrono::steady_clock::now() - start;
    watching = false;
    watcher.join();

    for (int i = 0; i < kGets; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(got[i]);
      ASSERT_TRUE(*got[i]) << got[i]->error().text;
      EXPECT_EQ((*got[i])->body,
                R"({"conference":")" + std::to_string(i) + R"("})");
    }
    EXPECT_LE(most, before + 1 + 2);
    // At once, not one after another.
    EXPECT_LT(took, 10 * kDelay);
    EXPECT_GE(ticks, 10);
    EXPECT_LT(latest, 100ms);
    EXPECT_EQ(done, kGets);
  }
}

// How many of this process's TCP sockets are connected, or connecting, to
// 127.0.0.1:port and not closed on this side: asked of each socket itself,
// so the count is exact when no thread opens or closes one meanwhile.
int clientEndsAt(int port) {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): d is this call's alone
    while (const dirent* e = ::readdir(d)) {
      int fd = -1;
      const std::string_view name = e->d_name;
      if (std::from_chars(name.data(), name.data() + name.size(), fd).ec !=
          std::errc()) {
        continue;
      }
      sockaddr_in peer{};
      socklen_t peerLen = sizeof peer;
      tcp_info info{};
      socklen_t infoLen = sizeof info;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) !=
              0 ||
          peer.sin_family != AF_INET || ntohs(peer.sin_port) != port ||
          ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) != 0) {
        continue;
      }
      n += info.tcpi_state == TCP_ESTABLISHED ||
                   info.tcpi_state == TCP_SYN_SENT ||
                   info.tcpi_state == TCP_CLOSE_WAIT
               ? 1
               : 0;
    }
    ::closedir(d);
  }
  return n;
}

// The inodes of the sockets that process pid holds.
std::set<std::string> socketsOf(const std::string& pid) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + pid + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): d is this call's alone
    while (const dirent* e = ::readdir(d)) {
      std::array<char, 64> target{};
      const std::string link = dir + "/" + e->d_name;
      const ssize_t n =
          ::readlink(link.c_str(), target.data(), target.size() - 1);
      const std::string_view t(target.data(), n > 0 ? n : 0);
      if (t.starts_with("socket:[") && t.ends_with("]")) {
        inodes.emplace(t.substr(8, t.size() - 9));
      }
    }
    ::closedir(d);
  }
  return inodes;
}

// How many TCP connections that this process's children (the service) took
// on 127.0.0.1:port have not yet been told that the other end closed, from
// /proc/net/tcp. The kernel writes that table a page at a time, and a row
// may be missed while other processes open and close connections, never
// counted twice: a count to wait on until it falls to 0.
int serviceEndsAt(int port) {
  std::set<std::string> theirs;
  if (DIR* d = ::opendir("/proc/self/task")) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): d is this call's alone
    while (const dirent* e = ::readdir(d)) {
      std::ifstream children(std::string("/proc/self/task/") + e->d_name +
                             "/children");
      for (std::string pid; children >> pid;) {
        theirs.merge(socketsOf(pid));
      }
    }
    ::closedir(d);
  }
  std::set<std::string> open;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field[10];  // sl, local, remote, st, ..., inode
    for (std::string& f : field) {
      fields >> f;
    }
    // The port of the local address, written as "0100007F:1F90".
    int local = -1;
    const std::string_view address = field[1];
    if (const auto colon = address.find(':'); colon != std::string_view::npos) {
      (void)std::from_chars(address.data() + colon + 1,
                            address.data() + address.size(), local, 16);
    }
    // 01 established, 03 SYN received.
    if (local == port && theirs.contains(field[9]) &&
        (field[3] == "01" || field[3] == "03")) {
      open.insert(field[9]);
    }
  }
  return static_cast<int>(open.size());
}

// Waits on the caller's loop, 10 ms at a time, until done() holds or the
// deadline passes; whether it held.
lib::Async<bool> waitFor(std::function<bool()> done,
                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return false;
    }
    co_await lib::sleepFor(10ms);
  }
  co_return true;
}

// More GETs at once than may run, against a service that takes its time:
// the transfers beyond the limit wait in line, in order, and all complete;
// no more connections are ever opened than may run at once (each later
// transfer takes one that an earlier one left), so the service never has
// more at once.
TEST_F(HttpTest, TransfersBeyondTheLimitWaitInLine) {
  constexpr auto kDelay = 300ms;
  const struct {
    std::size_t limit;
    int gets;
  } cases[] = {{1, 4}, {4, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    const auto service = startService(
        "path /slow\ndelay-ms 300\nbody {\"conference\":\"{conference}\"}\n");
    ASSERT_TRUE(service);
    lib::HttpLimits limits;
    limits.maxTransfers = c.limit;
    lib::HttpClient client(limits, trusting(*service));
    asio::io_context loop;
    std::vector<std::optional<lib::Result<lib::HttpResponse>>> got(c.gets);
    int done = 0;
    for (int i = 0; i < c.gets; ++i) {
      asio::co_spawn(
          loop,
          getInto(client, service->url("/slow?conference=" + std::to_string(i)),
                  got[i], done),
          asio::detached);
    }
    const auto start = std::chrono::steady_clock::now();
    loop.run();
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_EQ(done, c.gets);
    for (int i = 0; i < c.gets; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(got[i]);
      ASSERT_TRUE(*got[i]) << got[i]->error().text;
      EXPECT_EQ((*got[i])->body,
                R"({"conference":")" + std::to_string(i) + R"("})");
    }
    const testsupport::MeetStats stats = service->stats();
    EXPECT_EQ(stats.requests, c.gets);
    // As many at once as may run, and never more.
    EXPECT_EQ(stats.connections, static_cast<long>(c.limit));
    const int rounds =
        (c.gets + static_cast<int>(c.limit) - 1) / static_cast<int>(c.limit);
    EXPECT_GE(took, rounds * kDelay);
    if (c.limit > 1) {
      EXPECT_LT(took, c.gets * kDelay) << "one at a time";
    } else {
      // One at a time, in the order they were asked for.
      const auto asked = service->requests();
      ASSERT_EQ(asked.size(), static_cast<std::size_t>(c.gets));
      for (int i = 0; i < c.gets; ++i) {
        EXPECT_EQ(asked[i].target, "/slow?conference=" + std::to_string(i));
      }
    }
  }
}

// Idle connections count against the limit too: a transfer that needs a new
// connection when as many are open as may run closes an idle one first (the
// one idle longest), wherever that one leads.
TEST_F(HttpTest, IdleConnectionsCountAgainstTheLimit) {
  const auto service = startService("path /ok\nbody {\"id\":1}\n");
  ASSERT_TRUE(service);
  lib::HttpLimits limits;
  limits.maxTransfers = 2;
  lib::HttpClient client(limits, trusting(*service));
  // Three addresses that share no connection.
  const std::string https = std::to_string(service->httpsPort());
  const std::string plain = std::to_string(service->plainPort());
  const std::string urls[] = {
      "https://127.0.0.1:" + https + "/ok",
      "http://127.0.0.1:" + plain + "/ok",
      "https://localhost:" + https + "/ok",
  };
  const auto open = [&] {
    return clientEndsAt(service->httpsPort()) +
           clientEndsAt(service->plainPort());
  };
  auto session = client.session();
  // Twice round: the second time, each finds its connection open or not.
  for (std::size_t i = 0; i < 2 * std::size(urls); ++i) {
    const std::string& url = urls[i % std::size(urls)];
    SCOPED_TRACE(url);
    const auto got = lib::runSync(session.get(url));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->body, R"({"id":1})");
    EXPECT_EQ(open(), static_cast<int>(std::min<std::size_t>(i + 1, 2)));
  }
}

// A GET whose session's time runs out while it waits in line fails then,
// without reaching the service, and says what a GET that ran out of time
// on its way says.
TEST_F(HttpTest, AGetWhoseTimeRunsOutInLineFailsAsATimeOut) {
  const auto service = startService(
      "path /stall\ndelay-ms 60000\nbody late\n"
      "path /ok\nbody {\"id\":1}\n");
  ASSERT_TRUE(service);
  constexpr auto kTotal = 600ms;
  constexpr auto kStartedBefore = 300ms;
  lib::HttpLimits limits{kTotal, kTotal};
  limits.maxTransfers = 1;
  lib::HttpClient client(limits, trusting(*service));
  const std::string stallUrl = service->url("/stall");
  const std::string okUrl = service->url("/ok");
  struct Done {
    std::optional<lib::Result<lib::HttpResponse>> got;
    std::chrono::steady_clock::time_point at{};
  };
  Done running;  // takes the one turn, and stalls past its time
  Done inLine;   // whose session started earlier, so its time ends first
  const auto get = [](lib::HttpClient::Session s, std::string url,
                      Done& out) -> lib::Async<void> {
    out.got.emplace(co_await s.get(std::move(url)));
    out.at = std::chrono::steady_clock::now();
  };
  const auto start = std::chrono::steady_clock::now();
  asio::io_context loop;
  asio::co_spawn(loop, get(client.session(start), stallUrl, running),
                 asio::detached);
  asio::co_spawn(loop,
                 get(client.session(start - kStartedBefore), okUrl, inLine),
                 asio::detached);
  loop.run();

  ASSERT_TRUE(running.got);
  ASSERT_TRUE(inLine.got);
  ASSERT_FALSE(*running.got) << (*running.got)->body;
  ASSERT_FALSE(*inLine.got) << (*inLine.got)->body;
  const std::string& ran = running.got->error().text;
  const std::string& waited = inLine.got->error().text;
  ASSERT_EQ(ran.rfind("GET " + stallUrl + ": ", 0), 0u) << ran;
  ASSERT_EQ(waited.rfind("GET " + okUrl + ": ", 0), 0u) << waited;
  EXPECT_NE(ran.find("imeout"), std::string::npos) << ran;
  EXPECT_EQ(waited.substr(("GET " + okUrl + ": ").size()),
            ran.substr(("GET " + stallUrl + ": ").size()));
  // At its own deadline, while the other still ran.
  EXPECT_GE(inLine.at - start, kTotal - kStartedBefore);
  EXPECT_LT(inLine.at, running.at);
  EXPECT_GE(running.at - start, kTotal - 10ms);
  const auto asked = service->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/stall");
}

// Once closeIdle()'s wait returns, no connection of the client's is left
// open (the heap may be trimmed right after), and the service sees them
// all closed; the next GET opens a new one. A client that never sent a
// GET answers at once, and starts no thread for it.
TEST_F(HttpTest, IdleConnectionsAreClosedWhenCloseIdleReturns) {
  {
    SCOPED_TRACE("a client that sent nothing");
    lib::HttpClient client;
    const std::size_t before = threadCount();
    lib::runSync(client.closeIdle());
    client.releaseIdle();
    EXPECT_EQ(threadCount(), before);
  }
  // Enough that closing them takes the transfer thread a while. Their
  // sessions live on, so each keeps the connection it is owed.
  constexpr int kGets = 64;
  const auto service = startService(
      "path /slow\ndelay-ms 300\nbody {\"conference\":\"{conference}\"}\n");
  ASSERT_TRUE(service);
  const int port = service->httpsPort();
  lib::HttpClient client(lib::HttpLimits{}, trusting(*service));
  std::vector<lib::HttpClient::Session> sessions;
  std::vector<std::optional<lib::Result<lib::HttpResponse>>> got(kGets);
  asio::io_context loop;
  const auto get = [](lib::HttpClient::Session& s, std::string url,
                      std::optional<lib::Result<lib::HttpResponse>>& out)
      -> lib::Async<void> { out.emplace(co_await s.get(std::move(url))); };
  sessions.reserve(kGets);
  for (int i = 0; i < kGets; ++i) {
    sessions.push_back(client.session());
    asio::co_spawn(
        loop,
        get(sessions.back(),
            service->url("/slow?conference=" + std::to_string(i)), got[i]),
        asio::detached);
  }
  loop.run();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    ASSERT_TRUE(*g) << g->error().text;
  }
  const int kept = clientEndsAt(port);
  EXPECT_EQ(kept, service->stats().connections);
  ASSERT_GT(kept, 1) << "no burst of connections to close";
  ASSERT_GT(serviceEndsAt(port), 0);

  int afterClose = -1;
  lib::runSync([](lib::HttpClient& c, int p, int& out) -> lib::Async<void> {
    co_await c.closeIdle();
    out = clientEndsAt(p);
  }(client, port, afterClose));
  EXPECT_EQ(afterClose, 0);
  EXPECT_TRUE(
      testsupport::pollUntil([&] { return serviceEndsAt(port) == 0; }, 5s))
      << serviceEndsAt(port) << " still open at the service";

  const long connections = service->stats().connections;
  const auto later = lib::runSync(client.get(service->url("/slow")));
  ASSERT_TRUE(later) << later.error().text;
  EXPECT_EQ(service->stats().connections, connections + 1);
}

// Idle connections cannot be closed while a transfer runs: closeIdle()
// does not wait for it, and they close once it is over, even one that a
// live session is owed. releaseIdle(), from any thread, closes them without
// waiting.
TEST_F(HttpTest, IdleConnectionsCloseOnceNoTransferRuns) {
  const auto service = startService(
      "path /stall\ndelay-ms 60000\nbody late\n"
      "path /ok\nbody {\"id\":1}\n");
  ASSERT_TRUE(service);
  const int port = service->httpsPort();
  {
    SCOPED_TRACE("closeIdle while a GET runs");
    constexpr auto kTotal = 1500ms;
    lib::HttpClient client(lib::HttpLimits{kTotal, kTotal}, trusting(*service));
    auto owed = client.session();
    const auto ok = lib::runSync(owed.get(service->url("/ok")));
    ASSERT_TRUE(ok) << ok.error().text;
    ASSERT_EQ(clientEndsAt(port), 1);

    asio::io_context loop;
    std::optional<lib::Result<lib::HttpResponse>> stalled;
    int stalledDone = 0;
    asio::co_spawn(
        loop, getInto(client, service->url("/stall"), stalled, stalledDone),
        asio::detached);
    bool running = false;
    std::chrono::steady_clock::duration closeTook{};
    int doneWhenClosed = -1;
    // Named, so that its captures outlive the coroutine.
    const auto closeWhileRunning = [&]() -> lib::Async<void> {
      // The stalled GET has its own connection: the owed one is idle.
      auto connected = waitFor([&] { return clientEndsAt(port) == 2; }, 5s);
      running = co_await std::move(connected);
      const auto start = std::chrono::steady_clock::now();
      co_await client.closeIdle();
      closeTook = std::chrono::steady_clock::now() - start;
      doneWhenClosed = stalledDone;
    };
    asio::co_spawn(loop, closeWhileRunning(), asio::detached);
    loop.run();
    ASSERT_TRUE(running) << "the stalled GET never connected";
    EXPECT_LT(closeTook, 500ms);
    EXPECT_EQ(doneWhenClosed, 0) << "closeIdle waited for the transfer";
    ASSERT_TRUE(stalled);
    EXPECT_FALSE(*stalled);
    // The owed connection too, though its session lives.
    EXPECT_TRUE(
        testsupport::pollUntil([&] { return clientEndsAt(port) == 0; }, 5s))
        << clientEndsAt(port) << " left open";
  }
  {
    SCOPED_TRACE("releaseIdle from another thread");
    lib::HttpClient client(lib::HttpLimits{}, trusting(*service));
    auto owed = client.session();
    const auto ok = lib::runSync(owed.get(service->url("/ok")));
    ASSERT_TRUE(ok) << ok.error().text;
    ASSERT_EQ(clientEndsAt(port), 1);
    std::thread other([&client] { client.releaseIdle(); });
    other.join();
    EXPECT_TRUE(
        testsupport::pollUntil([&] { return clientEndsAt(port) == 0; }, 5s))
        << clientEndsAt(port) << " left open";
    const auto again = lib::runSync(owed.get(service->url("/ok")));
    ASSERT_TRUE(again) << again.error().text;
  }
}

// A GET raced against a timer that wins: the GET's transfer ends at once,
// it fails as cancelled, and the client goes on serving.
TEST_F(HttpTest, AGetWhoseWaitIsCancelledEndsAtOnce) {
  using asio::experimental::awaitable_operators::operator||;
  const auto service = startService(
      "path /stall\ndelay-ms 60000\nbody late\n"
      "path /ok\nbody {\"id\":1}\n");
  ASSERT_TRUE(service);
  lib::HttpClient client(lib::HttpLimits{}, trusting(*service));
  const std::string url = service->url("/stall");
  std::optional<std::variant<lib::Result<lib::HttpResponse>, std::monostate>>
      raced;
  const auto start = std::chrono::steady_clock::now();
  lib::runSync([](lib::HttpClient& c, std::string u,
                  decltype(raced)& out) -> lib::Async<void> {
    out.emplace(co_await (c.get(std::move(u)) || lib::sleepFor(200ms)));
  }(client, url, raced));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(raced);
  EXPECT_EQ(raced->index(), 1u) << "the stalled GET came first";
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);

  // The cancelled GET itself, with nothing else to race.
  const auto ok = lib::runSync(client.get(service->url("/ok")));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->body, R"({"id":1})");
  EXPECT_EQ(service->requests().size(), 2u);
}

TEST_F(HttpTest, ReachesTheServiceThroughTheProxyFromTheEnvironment) {
  const auto service = startService();
  ASSERT_TRUE(service);
  env_.set("https_proxy", service->proxyUrl());
  lib::HttpClient client(lib::HttpLimits{}, trusting(*service));

  auto session = client.session();
  const auto got = lib::runSync(
      session.get("https://api.jitsi.net/"
                  "conferenceMapper?conference=abc@conference.meet.jit.si"));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(
      got->body,
      R"({"message":"","id":1234567890,"conference":"abc@conference.meet.jit.si"})");
  const auto numbers = lib::runSync(
      session.get("https://api.jitsi.net/"
                  "phoneNumberList?conference=abc@conference.meet.jit.si"));
  ASSERT_TRUE(numbers) << numbers.error().text;
  EXPECT_NE(numbers->body.find(R"("UK":["+44.203.885.2179"])"),
            std::string::npos);

  // Both lookups through one tunnel, with the host named as in the address.
  EXPECT_EQ(service->tunnels(), std::vector<std::string>{"api.jitsi.net:443"});
  const auto asked = service->requests();
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& r : asked) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.host, "api.jitsi.net");
    EXPECT_EQ(r.connection, 1);
  }

  // The name in the certificate is checked against the address's host, even
  // when the proxy reaches the right server.
  const std::string other = "https://other.example/conferenceMapper";
  const auto wrongName = lib::runSync(client.get(other));
  ASSERT_FALSE(wrongName);
  EXPECT_NE(wrongName.error().text.find("other.example"), std::string::npos)
      << wrongName.error().text;
  EXPECT_EQ(service->requests().size(), 2u);
}

// Leaves this process without a free descriptor until end(): the soft
// RLIMIT_NOFILE goes down to just above the descriptors open now, and the
// few below it that are free are taken.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
      return;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor()) + 8;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
      return;
    }
    lowered_ = true;
    for (;;) {
      lib::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) {
        holds_ = errno == EMFILE;
        return;
      }
      held_.push_back(std::move(fd));
    }
  }
  ~DescriptorShortage() { end(); }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  // Whether no descriptor is free.
  bool holds() const { return holds_; }
  // Gives the descriptors and the limit back.
  void end() {
    held_.clear();
    if (lowered_) {
      (void)::setrlimit(RLIMIT_NOFILE, &saved_);
      lowered_ = false;
    }
    holds_ = false;
  }

 private:
  static int highestOpenDescriptor() {
    int highest = 2;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): d is this call's alone
      while (const dirent* e = ::readdir(d)) {
        highest = std::max(highest, std::atoi(e->d_name));
      }
      ::closedir(d);
    }
    return highest;
  }

  rlimit saved_{};
  bool lowered_ = false;
  bool holds_ = false;
  std::vector<lib::Fd> held_;
};

// Runs a on loop until it is done and returns its result.
template <class T>
lib::Async<void> storeIn(lib::Async<T> a, std::optional<T>& out) {
  out.emplace(co_await std::move(a));
}
template <class T>
T runOn(asio::io_context& loop, lib::Async<T> a) {
  std::optional<T> out;
  asio::co_spawn(loop, storeIn(std::move(a), out), asio::detached);
  loop.restart();
  loop.run();
  return std::move(*out);
}

// A GET on a loop of its own on a thread of its own, sent on go(). The
// thread starts at once and ends only when result() is asked for: a test
// waits until it runs before it takes the descriptors away, and gives them
// back before it ends, since the sanitizers' runtime needs one or two when a
// thread begins and ends. Before it counts as started, its loop has made
// what its timers need, and the client's transfer thread has been started
// by a GET that reaches no server.
class GetInBackground {
 public:
  GetInBackground(lib::HttpClient& client, std::string url)
      : thread_([this, &client, u = std::move(url)] {
          asio::io_context loop;
          const asio::steady_timer timers(loop);
          (void)runOn(loop, client.get("ftp://127.0.0.1/warm-up"));
          started_ = true;
          started_.notify_one();
          go_.wait(false);
          start_ = std::chrono::steady_clock::now();
          result_.emplace(runOn(loop, client.get(u)));
          took_ = std::chrono::steady_clock::now() - start_;
          done_ = true;
          // A thread's end makes virtual calls that the undefined-behaviour
          // checker verifies through a pipe: it must not come while the
          // test holds every descriptor.
          release_.wait(false);
        }) {}
  // Waits until the thread runs, then lets it send the GET.
  void go() {
    started_.wait(false);
    go_ = true;
    go_.notify_one();
  }
  // Waits until the thread runs.
  void waitStarted() const { started_.wait(false); }
  ~GetInBackground() {
    go();
    release();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  GetInBackground(const GetInBackground&) = delete;
  GetInBackground& operator=(const GetInBackground&) = delete;

  bool done() const { return done_.load(); }
  // Lets the thread end once the GET is done, and waits for it.
  const lib::Result<lib::HttpResponse>& result() {
    release();
    thread_.join();
    return *result_;
  }
  std::chrono::steady_clock::duration took() const { return took_; }

 private:
  void release() {
    release_ = true;
    release_.notify_one();
  }

  std::atomic<bool> started_{false};
  std::atomic<bool> go_{false};
  std::chrono::steady_clock::time_point start_{};
  std::optional<lib::Result<lib::HttpResponse>> result_;
  std::chrono::steady_clock::duration took_{};
  std::atomic<bool> done_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

// A GET that finds no descriptor free for its socket waits for one, and its
// request is made whole once one comes free: a shortage of ours is no
// failure of the server.
TEST_F(HttpTest, AShortageOfDescriptorsIsWaitedOutWithinTheTimeLimit) {
  const auto service = startService();
  ASSERT_TRUE(service);
  // A fresh client, with no connection open that the GET could reuse.
  lib::HttpClient client(lib::HttpLimits{10s, 10s}, trusting(*service));
  const std::string url = service->url("/conferenceMapper?conference=a@b");
  GetInBackground get(client, url);
  get.waitStarted();
  DescriptorShortage shortage;
  ASSERT_TRUE(shortage.holds()) << "could not take every descriptor";
  get.go();
  // How long the GET meets the shortage.
  std::this_thread::sleep_for(150ms);
  const bool endedInShortage = get.done();
  shortage.end();
  const lib::Result<lib::HttpResponse>& got = get.result();
  EXPECT_FALSE(endedInShortage) << "ended while descriptors were short";
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"message":"","id":1234567890,"conference":"a@b"})");
  EXPECT_LT(get.took(), 5s);
  EXPECT_EQ(service->requests().size(), 1u);
}

// A shortage that lasts beyond the request's time limit does not end it:
// the limit bounds the wait for the service, not the wait for this
// machine, so the request is made once room comes, and its time is what
// it then spent with the service.
TEST_F(HttpTest, AShortageOfDescriptorsPastTheTimeLimitIsWaitedOut) {
  const auto service = startService();
  ASSERT_TRUE(service);
  constexpr auto kTotal = 500ms;
  lib::HttpClient client(lib::HttpLimits{kTotal, kTotal}, trusting(*service));
  const std::string url = service->url("/conferenceMapper?conference=a@b");
  GetInBackground get(client, url);
  get.waitStarted();
  DescriptorShortage shortage;
  ASSERT_TRUE(shortage.holds()) << "could not take every descriptor";
  get.go();
  // The shortage lasts well past the GET's limit.
  const bool endedInShortage =
      testsupport::pollUntil([&] { return get.done(); }, 3 * kTotal);
  EXPECT_TRUE(service->requests().empty());
  shortage.end();
  EXPECT_FALSE(endedInShortage) << "ended while descriptors were short";
  ASSERT_TRUE(testsupport::pollUntil([&] { return get.done(); }, 10s));
  const lib::Result<lib::HttpResponse>& got = get.result();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  EXPECT_GE(get.took(), 3 * kTotal);
  EXPECT_EQ(service->requests().size(), 1u);
}

}  // namespace
