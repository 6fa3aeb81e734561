/*
 * Steers the client double through files in a temporary directory: scripts go in as KEY.SUFFIX
 * files, and what the double did is read back from its logs. The waits run those same log readers
 * again whenever the script directory changes. Errors in the setup and in appending events are
 * recorded with ADD_FAILURE, which does not stop the test, so the code after them still runs.
 */
#include "tests/support/fake_keybase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "lib/fd.h"
#include "tests/support/dir_watch.h"

namespace testsupport {
namespace {

// Reverses the fake's escaping of one argument.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    // Stepping i here consumes the pair as one: a backslash and "t" become a tab, and two
    // backslashes become one through the default case.
    switch (s[++i]) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      default:
        out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string fixture(std::string_view name) {
  const std::string path =
      std::string(TEST_FIXTURES_DIR) + "/" + std::string(name);
  struct stat st {};
  // readFile returns the empty text for a missing file, which would look like an empty fixture, so
  // its absence is checked here.
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "no fixture " << path;
  }
  return readFile(path);
}

// dir_ is declared before the two paths, so it already exists when their initializers use it.
FakeKeybase::FakeKeybase()
    : binDir_(dir_.file("bin")), scriptDir_(dir_.file("fake")) {
  if (::mkdir(binDir_.c_str(), 0755) != 0 ||
      ::mkdir(scriptDir_.c_str(), 0755) != 0) {
    ADD_FAILURE() << "mkdir in " << dir_.path() << ": "
                  << std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
  }
  // Has to follow the mkdir calls, since the link lies inside binDir_.
  if (::symlink(FAKE_KEYBASE_PATH, program().c_str()) != 0) {
    ADD_FAILURE() << "symlink " << program() << ": "
                  << std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
  }
}

EnvChanges FakeKeybase::env() const {
  return {{"PATH", binDir_}, {"FAKE_KEYBASE_DIR", scriptDir_}};
}

void FakeKeybase::set(std::string_view key, std::string_view suffix,
                      std::string_view content) const {
  writeFile(scriptDir_ + "/" + std::string(key) + "." + std::string(suffix),
            content);
}

// Rewrites only KEY.out and KEY.end; a KEY.delay written earlier stays as it was.
void FakeKeybase::answer(std::string_view key, std::string_view out,
                         std::string_view end) const {
  set(key, "out", out);
  set(key, "end", end);
}

void FakeKeybase::release(std::string_view name) const {
  writeFile(scriptDir_ + "/" + std::string(name), "");
}

void FakeKeybase::fail(std::string_view key, int status) const {
  answer(key, "", "exit " + std::to_string(status));
}

void FakeKeybase::delay(std::string_view key,
                        std::chrono::milliseconds d) const {
  set(key, "delay", std::to_string(d.count()));
}

void FakeKeybase::statusFromFixture(std::string_view name) const {
  set("status", "out", fixture(name));
}

std::string FakeKeybase::key(int start) const {
  return start > 0 ? "listen." + std::to_string(start) : "listen";
}

void FakeKeybase::listen(int start, std::string_view events,
                         std::string_view end) const {
  answer(key(start), events, end);
}

void FakeKeybase::appendEvents(int start, std::string_view lines) const {
  const std::string path = scriptDir_ + "/" + key(start) + ".out";
  // O_CREAT lets events be appended before listen() has written the file, and O_APPEND keeps those
  // already there.
  lib::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    ADD_FAILURE() << "open " << path << ": "
                  << std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
    return;
  }
  while (!lines.empty()) {
    const ssize_t n = ::write(fd.get(), lines.data(), lines.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      ADD_FAILURE() << "write " << path << ": "
                    << std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
      return;
    }
    // A write may take only part of the text; the rest goes out in the next round, so a reader can
    // briefly see an incomplete line.
    lines.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<std::vector<std::string>> FakeKeybase::invocations() const {
  std::vector<std::vector<std::string>> out;
  for (const std::string& line :
       splitCompleteLines(readFile(scriptDir_ + "/invocations.log"))) {
    std::vector<std::string> argv;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      // Splitting comes before unescaping, so an escaped tab inside an argument does not divide
      // it. For the last argument tab is npos, and substr cuts the oversized length to the end of
      // the line.
      argv.push_back(
          unescape(std::string_view{line}.substr(start, tab - start)));
      if (tab == std::string::npos) {
        break;
      }
      start = tab + 1;
    }
    out.push_back(std::move(argv));
  }
  return out;
}

std::vector<std::string> FakeKeybase::requests() const {
  return splitCompleteLines(readFile(scriptDir_ + "/requests.log"));
}

std::vector<FakeKeybase::ListenEvent> FakeKeybase::listenLog() const {
  ListenLog log = readListenLog(scriptDir_);
  for (const std::string& line : log.bad) {
    ADD_FAILURE() << "bad listen.log line: " << line;
  }
  return std::move(log.events);
}

bool FakeKeybase::waitUntil(const std::function<bool()>& done,
                            std::chrono::milliseconds timeout) const {
  // The watch is in place before the first done(), so a change between that check and the sleep
  // still wakes the wait.
  DirWatch watch(scriptDir_);
  if (!watch.armed()) {
    ADD_FAILURE() << watch.error();
    // With no watch and no recheck interval the wait would sleep through the whole timeout, so the
    // condition is checked just once.
    return done();
  }
  return watch.waitUntil(done, timeout);
}

bool FakeKeybase::waitForInvocations(std::size_t n,
                                     std::chrono::milliseconds timeout) const {
  // At least n, not exactly n, because several runs may be logged between two looks.
  return waitUntil([&] { return invocations().size() >= n; }, timeout);
}

bool FakeKeybase::waitForRequests(std::size_t n,
                                  std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return requests().size() >= n; }, timeout);
}

bool FakeKeybase::waitForListenStart(int n,
                                     std::chrono::milliseconds timeout) const {
  return waitUntil(
      [&] {
        // Looks for the start numbered n instead of counting entries, so "end" lines in between do
        // not matter.
        for (const ListenEvent& e : listenLog()) {
          if (e.start && e.n == n) {
            return true;
          }
        }
        return false;
      },
      timeout);
}

}  // namespace testsupport
