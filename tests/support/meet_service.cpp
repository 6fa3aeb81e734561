/*
 * Runs the fake-meet program as a child process for a test and reads back what it did. The two
 * share a temporary directory: start puts the fixture there, and the service leaves its ports,
 * errors, request log and counts in it. start returns only after the service has printed "ready"
 * and its ports are known, so the URLs are usable from then on. Requests, tunnels and counts are
 * read from the files anew at each call, and the destructor ends the child before it deletes the
 * directory.
 */
#include "tests/support/meet_service.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "lib/fd.h"
#include "lib/result.h"
#include "tests/support/files.h"

#include <stdlib.h>

namespace testsupport {

namespace {

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Text that does not start with a number gives 0, which start takes as a port that was not
// written.
long number(std::string_view text) {
  long value = 0;
  (void)std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The value of "key=value" among the space-separated words of line.
std::string word(const std::string& line, std::string_view key) {
  std::istringstream in(line);
  for (std::string w; in >> w;) {
    // The "=" must follow the key directly, so "conn" finds "conn=2" but not "connection=2". A
    // missing key and an empty value both give "".
    if (w.size() > key.size() && w.compare(0, key.size(), key) == 0 &&
        w[key.size()] == '=') {
      return w.substr(key.size() + 1);
    }
  }
  return "";
}

lib::Result<std::string> makeTempDir() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    return lib::Error{"no temporary directory: " + ec.message()};
  }
  // mkdtemp replaces the X's in this string, so tmpl holds the real path afterwards.
  std::string tmpl = (base / "fake-meet-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    return lib::Error{"mkdtemp " + tmpl + ": " + lib::errnoText(errno)};
  }
  return tmpl;
}

// Waits until the service says "ready" on its standard output. Fails when it
// ends first (the pipe reaches its end) or the deadline passes.
lib::Status waitReady(lib::Fd& out, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string seen;
  for (;;) {
    // Searches all output so far, because one read may end in the middle of the word: "rea", then
    // "dy" and the newline.
    if (seen.find("ready\n") != std::string::npos) {
      return {};
    }
    // Worked out anew in each round, so that interrupted calls and partial output do not stretch
    // the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return lib::Error{"fake-meet was not ready within " +
                        std::to_string(limit.count()) + " ms"};
    }
    pollfd p{out.get(), POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      return lib::Error{"poll: " + lib::errnoText(errno)};
    }
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // go on.
    if (n <= 0) {
      continue;
    }
    char buf[256];
    const ssize_t got = read(out.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return lib::Error{"fake-meet ended before it was ready"};
    }
    seen.append(buf, static_cast<std::size_t>(got));
  }
}

}  // namespace

lib::Result<std::unique_ptr<MeetService>> MeetService::start(
    const MeetOptions& options) {
  lib::Result<std::string> dir = makeTempDir();
  if (!dir) {
    return dir.error();
  }
  std::vector<std::string> argv = {FAKE_MEET_PATH, "--dir", *dir};
  if (!options.fixture.empty()) {
    const std::string path = *dir + "/fixture";
    // The temporary stream closes at the end of this statement, so the fixture is completely
    // written before the service starts.
    std::ofstream(path, std::ios::binary) << options.fixture;
    argv.insert(argv.end(), {"--fixture", path});
  }
  if (options.untrusted) {
    argv.emplace_back("--untrusted");
  }
  lib::Result<lib::Child> child = lib::spawnReader(argv);
  if (!child) {
    // No MeetService owns the directory yet, so it has to be removed by hand here.
    std::filesystem::remove_all(*dir);
    return child.error();
  }
  // Owns the child from here on: stopping and clean-up happen in ~MeetService
  // on every path.
  std::unique_ptr<MeetService> service(
      new MeetService(*dir, std::move(*child)));
  if (lib::Status ready =
          waitReady(service->child_.output(), options.startDeadline);
      !ready) {
    // The service's own errors are read before returning, because the return destroys service and
    // its directory with it.
    std::string text = ready.error().text;
    if (const std::string errors = readFile(*dir + "/errors");
        !errors.empty()) {
      text += ": " + errors;
    }
    return lib::Error{text};
  }
  for (const std::string& line : splitLines(readFile(*dir + "/ports"))) {
    if (line.starts_with("https ")) {
      service->httpsPort_ = static_cast<int>(number(line.substr(6)));
    } else if (line.starts_with("proxy ")) {
      service->proxyPort_ = static_cast<int>(number(line.substr(6)));
    } else if (line.starts_with("plain ")) {
      service->plainPort_ = static_cast<int>(number(line.substr(6)));
    }
  }
  if (service->httpsPort_ == 0 || service->proxyPort_ == 0 ||
      service->plainPort_ == 0) {
    return lib::Error{"fake-meet wrote no ports to " + *dir + "/ports"};
  }
  return service;
}

// caFile_ is built from the member dir_, as the parameter has been moved from by then. This needs
// dir_ to be declared before caFile_.
MeetService::MeetService(std::string dir, lib::Child child)
    : dir_(std::move(dir)),
      caFile_(dir_ + "/ca.pem"),
      child_(std::move(child)) {}

MeetService::~MeetService() {
  // The child is waited for before its directory goes, so that it cannot write new files there
  // during the removal.
  child_.signal(SIGTERM);
  (void)child_.wait();
  std::error_code ec;
  // The form with an error code does not throw on a file it cannot remove; an exception leaving a
  // destructor would end the test program.
  std::filesystem::remove_all(dir_, ec);
}

std::string MeetService::url(std::string_view pathAndQuery) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_) +
         std::string(pathAndQuery);
}

std::string MeetService::plainUrl(std::string_view pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(plainPort_) +
         std::string(pathAndQuery);
}

std::string MeetService::proxyUrl() const {
  return "http://127.0.0.1:" + std::to_string(proxyPort_);
}

std::vector<std::string> MeetService::environment() const {
  // Both spellings are set because programs differ in which one they read.
  return {"https_proxy=" + proxyUrl(), "HTTPS_PROXY=" + proxyUrl(),
          "SSL_CERT_FILE=" + caFile_};
}

std::vector<MeetRequest> MeetService::requests() const {
  std::vector<MeetRequest> out;
  for (const std::string& line : splitLines(readFile(dir_ + "/requests.log"))) {
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos || line.compare(0, sp, "CONNECT") == 0) {
      continue;
    }
    const std::size_t end = line.find(' ', sp + 1);
    // "GET /a host=h conn=2 scheme=https" gives GET, /a, h, 2 and https. CONNECT lines were
    // skipped above; tunnels reports those.
    out.push_back(MeetRequest{
        line.substr(0, sp), line.substr(sp + 1, end - sp - 1),
        word(line, "host"), number(word(line, "conn")), word(line, "scheme")});
  }
  return out;
}

std::vector<std::string> MeetService::tunnels() const {
  std::vector<std::string> out;
  for (const std::string& line : splitLines(readFile(dir_ + "/requests.log"))) {
    if (line.starts_with("CONNECT ")) {
      // 8 is the length of "CONNECT ", so "CONNECT a:443 x" gives "a:443".
      out.push_back(line.substr(8, line.find(' ', 8) - 8));
    }
  }
  return out;
}

MeetStats MeetService::stats() const {
  MeetStats s;
  const struct {
    std::string_view name;
    long MeetStats::*field;
  } fields[] = {
      {"connections", &MeetStats::connections},
      {"handshakes", &MeetStats::handshakes},
      {"full_handshakes", &MeetStats::fullHandshakes},
      {"resumed_handshakes", &MeetStats::resumedHandshakes},
      {"handshake_failures", &MeetStats::handshakeFailures},
      {"requests", &MeetStats::requests},
      {"proxy_connections", &MeetStats::proxyConnections},
  };
  // The service appends a block of counts after every change; the last
  // value of each name is its count. A block being written as we read is
  // cut off at its last complete line.
  std::string text = readFile(dir_ + "/stats");
  // "requests 3", a newline and "requ" keep only the first line. Without any newline rfind gives
  // npos, npos + 1 is 0, and the whole text goes.
  text.erase(text.rfind('\n') + 1);
  for (const std::string& line : splitLines(text)) {
    const std::size_t sp = line.find(' ');
    for (const auto& f : fields) {
      if (line.compare(0, sp, f.name) == 0) {
        // Later lines overwrite earlier ones, which leaves the newest count of each name; unknown
        // names are ignored.
        s.*f.field = number(line.substr(sp + 1));
      }
    }
  }
  return s;
}

}  // namespace testsupport
