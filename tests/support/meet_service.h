#pragma once

// Runs tools/fake-meet, the local meeting service, for one test: a real HTTPS
// server on 127.0.0.1 with a certificate from a test CA made at its start,
// plus an HTTP proxy that tunnels every CONNECT to it, so that a program
// started with environment() reaches "https://api.jitsi.net/..." here, and a
// cleartext HTTP port with the same answers.
//
// Without a fixture the service answers like the real one:
//   /conferenceMapper {"message":"","id":1234567890,"conference":"NAME@DOMAIN"}
//   /phoneNumberList   {"message":"","numbers":{"US":["+1.512.402.2718"],
//                       "UK":["+44.203.885.2179"],"DE":["+49.89.380.38719"]},
//                       "numbersEnabled":true}
// and every other path with 404 and an HTML page. A fixture replaces these
// answers; its format is described at the top of tools/fake_meet.cpp, e.g.
//
//   path /conferenceMapper
//   status 500
//   type text/html
//   body <html>down</html>
//
// The service ends with the MeetService, or when the thread that started it
// ends (start it from the test's own thread, not from a short-lived one).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/process.h"
#include "lib/result.h"

namespace testsupport {

// One request the service answered, in the order they arrived.
struct MeetRequest {
  std::string method;
  std::string target;   // path and query, as sent
  std::string host;     // the Host header
  long connection = 0;  // 1 for the first TLS connection, ...
  std::string scheme;   // "https", or "http" on the cleartext port
};

// What the service has counted so far. A request's counts are written before
// its answer is sent, so they are complete once a client has the answer.
struct MeetStats {
  long connections = 0;  // TCP connections to the HTTPS port
  long handshakes = 0;   // completed TLS handshakes
  long fullHandshakes = 0;
  long resumedHandshakes = 0;
  long handshakeFailures = 0;
  long requests = 0;
  long proxyConnections = 0;
};

struct MeetOptions {
  std::string fixture;     // fixture text; empty for the built-in answers
  bool untrusted = false;  // present a self-signed certificate, not the CA's
  std::chrono::milliseconds startDeadline{10000};
};

inline constexpr std::string_view kDefaultMeetId = "1234567890";

class MeetService {
 public:
  // Starts the service and waits until it accepts connections. Fails with
  // the reason when it cannot start within options.startDeadline.
  static lib::Result<std::unique_ptr<MeetService>> start(
      const MeetOptions& options = {});

  // Stops the service, waits for it and removes its files.
  ~MeetService();
  MeetService(const MeetService&) = delete;
  MeetService& operator=(const MeetService&) = delete;

  int httpsPort() const { return httpsPort_; }
  int proxyPort() const { return proxyPort_; }
  // The port that serves the same answers in cleartext HTTP.
  int plainPort() const { return plainPort_; }
  // "https://127.0.0.1:PORT" followed by pathAndQuery.
  std::string url(std::string_view pathAndQuery) const;
  // "http://127.0.0.1:PLAINPORT" followed by pathAndQuery.
  std::string plainUrl(std::string_view pathAndQuery) const;
  // "http://127.0.0.1:PORT", for https_proxy.
  std::string proxyUrl() const;
  // The test CA's certificate (PEM), for SSL_CERT_FILE or HttpTrust.
  const std::string& caFile() const { return caFile_; }
  // The directory holding the service's files; removed at the end.
  const std::string& dir() const { return dir_; }
  // "https_proxy=...", "HTTPS_PROXY=..." and "SSL_CERT_FILE=..." entries
  // for a child's environment.
  std::vector<std::string> environment() const;

  // The GET (and other non-CONNECT) requests so far.
  std::vector<MeetRequest> requests() const;
  // The targets of the proxy's CONNECT requests so far ("api.jitsi.net:443").
  std::vector<std::string> tunnels() const;
  MeetStats stats() const;

 private:
  MeetService(std::string dir, lib::Child child);

  std::string dir_;
  std::string caFile_;
  int httpsPort_ = 0;
  int proxyPort_ = 0;
  int plainPort_ = 0;
  lib::Child child_;
};

}  // namespace testsupport
