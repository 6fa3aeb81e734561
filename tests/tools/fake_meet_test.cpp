// The local meeting service itself: tests that rely on it must be able to
// trust that a fixture says what they think, and that no service outlives
// the test that started it.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/process.h"
#include "tests/support/meet_service.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(FakeMeet, RefusesAFixtureItCannotRead) {
  const struct {
    const char* fixture;
    const char* message;
  } cases[] = {
      {"status 200\n", "fixture:1: \"status\" before any \"path\" line"},
      {"path /a\nbody x\nstatsu 404\n",
       "fixture:3: unknown keyword \"statsu\""},
      {"path /a\nstatus 2OO\n", "fixture:2: \"status\" takes a number"},
      {"path a\n", "fixture:1: a path starts with \"/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    testsupport::MeetOptions options;
    options.fixture = c.fixture;
    const auto service = testsupport::MeetService::start(options);
    ASSERT_FALSE(service);
    EXPECT_NE(service.error().text.find(c.message), std::string::npos)
        << service.error().text;
  }
}

// Reads fd until it has given want, or until its end when want is empty.
// False when the deadline passes first, or the end comes before want.
bool readUntil(int fd, const std::string& want,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string seen;
  char buf[256];
  for (;;) {
    if (!want.empty() && seen.find(want) != std::string::npos) {
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) {
      return want.empty();
    }
    if (n > 0) {
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }
}

TEST(FakeMeet, EndsWithTheThreadThatStartedIt) {
  const testsupport::TempDir dir;
  std::optional<lib::Child> child;
  std::string failure;
  // The service is started from a thread that then ends, as when a test
  // crashes before it can stop the service.
  std::thread([&] {
    auto started = lib::spawnReader({FAKE_MEET_PATH, "--dir", dir.path()});
    if (!started) {
      failure = started.error().text;
      return;
    }
    child.emplace(std::move(*started));
    // Once it is ready it has asked to be told of this thread's end.
    if (!readUntil(child->output().get(), "ready\n", 10s)) {
      failure = "fake-meet did not get ready";
    }
  }).join();
  ASSERT_TRUE(child) << failure;
  ASSERT_TRUE(failure.empty()) << failure;
  const bool ended = readUntil(child->output().get(), "", 10s);
  EXPECT_TRUE(ended) << "fake-meet still runs after its starter ended";
  if (ended) {
    EXPECT_TRUE(child->wait().has_value());
  }
  // Otherwise ~Child kills and reaps it.
}

}  // namespace
