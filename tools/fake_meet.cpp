// fake-meet: a local stand-in for the meeting service's web API, for tests.
//
// An HTTPS server on 127.0.0.1 with a certificate from a test CA it makes at
// start, plus an HTTP proxy that tunnels every CONNECT to that server whatever
// host is named. A program started with https_proxy pointing at the proxy and
// SSL_CERT_FILE at the CA file reaches "https://api.jitsi.net/..." here. A
// third port serves the same answers in cleartext HTTP, as a target for
// redirects that leave https.
//
// Usage: fake-meet --dir DIR [--fixture FILE] [--untrusted] [--host NAME]...
//          [--ca-out FILE] [--ports-out FILE] [--log FILE] [--stats FILE]
//          [--errors FILE]
//
// Files (each defaults to a name in DIR):
//   ca.pem        the test CA's certificate, written first
//   ports         "https PORT", "proxy PORT" and "plain PORT" lines, written
//                 (atomically) once the listeners accept connections
//   requests.log  one line per event, in order:
//                   "GET /path?query conn=N host=HOST scheme=S" for each
//                   request, S being https, or http on the cleartext port
//                   (whose connections are not counted: N is 0)
//                   "CONNECT host:port proxy=N" for each proxy tunnel
//   stats         after every change, a block of "NAME VALUE" lines appended
//                 in one write: connections, handshakes, full_handshakes,
//                 resumed_handshakes, handshake_failures, requests,
//                 proxy_connections. The last value of a name is its count.
//                 A count is written before the answer that follows it is
//                 sent.
//
// --untrusted presents a self-signed certificate instead of one from the CA.
// The certificate names api.jitsi.net, localhost, 127.0.0.1 and each --host
// (a host name, or an IP address).
//
// Fixture: lines of "KEYWORD VALUE"; "#" starts a comment line. "path P"
// starts the answer for requests whose path (the target without its query)
// is P; the lines after it set that answer:
//   status N       the status code (200)
//   type T         the Content-Type ("application/json")
//   delay-ms N     wait N ms before answering; a client that gives up ends it
//   redirects N    answer N requests in a row with 302 to the same target
//                  plus a "hop" parameter before the real answer
//   location URL   redirect to URL instead (with "redirects 1")
//   header H: V    one more header line of the answer (repeatable), such as
//                  "header Location: /elsewhere" beside any status
//   close          close the connection instead of answering
//   close-after    answer with "Connection: close", then close
//   body TEXT      the body: the rest of the line, possibly empty
//   body+ TEXT     a line feed and TEXT appended to the body
//   repeat N       the body is sent N times over
//   chunked        the body goes out in chunked transfer coding, each of its
//                  N times as one chunk, instead of with a Content-Length
//   endless        chunked, and the chunks never end: the body is sent over
//                  and over until the client goes away
// Answers of status 204 and 304 carry no body.
// In bodies, "{conference}" stands for the request's "conference" parameter;
// in bodies, locations and headers, "{https-port}" and "{plain-port}" stand
// for the HTTPS and the cleartext port.
// Other paths get 404 with an HTML page. Without --fixture the built-in
// answers below are used.
//
// Once the ports file is written, "ready" and a line feed go to standard
// output. A failure to start is written to standard error and to DIR/errors,
// and ends the program with status 2. It ends on SIGTERM or SIGINT, and when
// the thread that started it ends.

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/result.h"
#include "tests/support/files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace {

using testsupport::writeAll;

constexpr std::string_view kDefaultFixture = R"(# The service's usual answers.
path /conferenceMapper
body {"message":"","id":1234567890,"conference":"{conference}"}

path /phoneNumberList
body {"message":"","numbers":{"US":["+1.512.402.2718"],"UK":["+44.203.885.2179"],"DE":["+49.89.380.38719"]},"numbersEnabled":true}
)";

constexpr std::size_t kMaxHead = std::size_t{64} * 1024;

std::string gErrorsPath;  // Set once by main() before any thread starts.

[[noreturn]] void die(const std::string& text) {
  const std::string line = "fake-meet: " + text + "\n";
  (void)!write(2, line.data(), line.size());
  if (!gErrorsPath.empty()) {
    const int fd = open(gErrorsPath.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
  }
  _exit(2);
}

std::string errnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

std::string sslErrors() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) {
      text += "; ";
    }
    text += buf;
  }
  return text.empty() ? "unknown OpenSSL error" : text;
}

// Replaces path with content so that readers never see a partial file.
void writeFileAtomically(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  const int fd =
      open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    die("cannot write " + tmp + ": " + errnoText(errno));
  }
  const bool ok = writeAll(fd, content);
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    die("cannot write " + path + ": " + errnoText(errno));
  }
}

// ---------------------------------------------------------------------------
// Fixture

struct Answer {
  int status = 200;
  std::string type = "application/json";
  int delayMs = 0;
  int redirects = 0;
  std::string location;
  bool close = false;
  bool closeAfter = false;
  std::vector<std::string> headers;
  std::string body;
  int repeat = 1;
  bool chunked = false;
  bool endless = false;
};

template <class T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::map<std::string, Answer> parseFixture(std::string_view text,
                                           const std::string& name) {
  std::map<std::string, Answer> answers;
  Answer* current = nullptr;
  int lineNo = 0;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value =
        space == std::string::npos ? "" : line.substr(space + 1);
    auto fail = [&](const std::string& why) {
      std::string message = name;
      message += ":" + std::to_string(lineNo) + ": ";
      message += why;
      die(message);
    };
    if (key == "path") {
      if (value.empty() || value[0] != '/') {
        fail("a path starts with \"/\"");
      }
      current = &answers[value];
      *current = Answer{};
      continue;
    }
    if (current == nullptr) {
      fail("\"" + key + "\" before any \"path\" line");
    }
    auto number = [&](int low, int high) {
      const std::optional<int> n = parseNumber<int>(value);
      if (!n || *n < low || *n > high) {
        fail("\"" + key + "\" takes a number from " + std::to_string(low) +
             " to " + std::to_string(high));
      }
      return *n;
    };
    if (key == "status") {
      current->status = number(100, 999);
    } else if (key == "type") {
      current->type = value;
    } else if (key == "delay-ms") {
      current->delayMs = number(0, 3'600'000);
    } else if (key == "redirects") {
      current->redirects = number(0, 1000);
    } else if (key == "location") {
      current->location = value;
    } else if (key == "close") {
      current->close = true;
    } else if (key == "close-after") {
      current->closeAfter = true;
    } else if (key == "header") {
      if (value.find(':') == std::string::npos) {
        fail("\"header\" takes \"NAME: VALUE\"");
      }
      current->headers.push_back(value);
    } else if (key == "chunked") {
      current->chunked = true;
    } else if (key == "endless") {
      current->chunked = true;
      current->endless = true;
    } else if (key == "repeat") {
      current->repeat = number(0, 1'000'000);
    } else if (key == "body") {
      current->body = value;
    } else if (key == "body+") {
      current->body += "\n" + value;
    } else {
      fail("unknown keyword \"" + key + "\"");
    }
  }
  return answers;
}

// ---------------------------------------------------------------------------
// Certificates

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    die("cannot make a key: " + sslErrors());
  }
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
    die("cannot add certificate extension " + value + ": " + sslErrors());
  }
  X509_EXTENSION_free(ext);
}

// Makes a certificate for key, signed by issuerKey; a null issuer makes it
// self-signed. sans is a subjectAltName value, empty for none.
CertPtr makeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer,
                 EVP_PKEY* issuerKey, bool isCa, const std::string& sans) {
  CertPtr cert(X509_new());
  if (!cert) {
    die("cannot make a certificate: " + sslErrors());
  }
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    die("cannot draw a serial number: " + sslErrors());
  }
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);

  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      subject, "O", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>("fake-meet"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(
      subject, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  if (isCa) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage,
                 "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints,
                 "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage,
                 "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) {
    addExtension(cert.get(), signer, NID_authority_key_identifier,
                 "keyid:always");
  }
  if (!sans.empty()) {
    addExtension(cert.get(), signer, NID_subject_alt_name, sans);
  }
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key,
                EVP_sha256()) == 0) {
    die("cannot sign a certificate: " + sslErrors());
  }
  return cert;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1) {
    die("cannot write a certificate: " + sslErrors());
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// ---------------------------------------------------------------------------
// Shared state: counters, the request log and the stats file

struct Stats {
  long connections = 0;
  long handshakes = 0;
  long full = 0;
  long resumed = 0;
  long failures = 0;
  long requests = 0;
  long proxies = 0;
};

class Recorder {
 public:
  Recorder(const std::string& logPath, const std::string& statsPath)
      : logFd_(openLog(logPath)), statsFd_(openLog(statsPath)) {
    std::scoped_lock lock(mu_);
    writeStats();
  }

  // Changes the counters with f, then, in the same critical section, writes
  // line(what f returned) to the log (unless it is empty) and the stats file.
  template <class F, class G>
  long update(F f, G line) {
    std::scoped_lock lock(mu_);
    const long result = f(stats_);
    if (const std::string text = line(result); !text.empty()) {
      (void)writeAll(logFd_, text + "\n");
    }
    writeStats();
    return result;
  }
  template <class F>
  long update(F f) {
    return update(f, [](long) { return std::string(); });
  }

 private:
  static int openLog(const std::string& path) {
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
             0644);
    if (fd < 0) {
      die("cannot open " + path + ": " + errnoText(errno));
    }
    return fd;
  }

  // Appends the counts as one block in one write. Appending, rather than
  // replacing the file, keeps ext4 from flushing it on every change, which
  // cost more than the request itself.
  // REQUIRES: mu_ held.
  void writeStats() {
    std::string text;
    auto add = [&text](const char* name, long value) {
      text += name;
      text += ' ';
      text += std::to_string(value);
      text += '\n';
    };
    add("connections", stats_.connections);
    add("handshakes", stats_.handshakes);
    add("full_handshakes", stats_.full);
    add("resumed_handshakes", stats_.resumed);
    add("handshake_failures", stats_.failures);
    add("requests", stats_.requests);
    add("proxy_connections", stats_.proxies);
    (void)writeAll(statsFd_, text);
  }

  std::mutex mu_;
  Stats stats_;  // Guarded by mu_.
  const int logFd_;
  const int statsFd_;
};

struct Server {
  std::map<std::string, Answer> answers;
  SSL_CTX* tls = nullptr;
  int httpsPort = 0;
  int plainPort = 0;
  std::unique_ptr<Recorder> recorder;
};

// ---------------------------------------------------------------------------
// Sockets

int listenLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    die("socket: " + errnoText(errno));
  }
  const int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    die("cannot listen on 127.0.0.1: " + errnoText(errno));
  }
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("getsockname: " + errnoText(errno));
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// Runs f(fd) on a thread of its own; on failure to start one, closes fd.
template <class F>
void startThread(int fd, F f) {
  try {
    std::thread([fd, f]() {
      try {
        f(fd);
      } catch (...) {
        close(fd);
      }
    }).detach();
  } catch (const std::system_error&) {
    close(fd);
  }
}

template <class F>
void acceptLoop(int listener, F handle) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    // Answers and handshake messages go out in several small writes; without
    // this, each waits for the client's delayed acknowledgement.
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    startThread(fd, handle);
  }
}

// ---------------------------------------------------------------------------
// HTTP over TLS

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The value of query parameter name in target, or nullopt.
std::optional<std::string> queryParam(std::string_view target,
                                      std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return std::string(eq == std::string_view::npos ? ""
                                                      : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Splits off the "hop" parameter that redirects append at the end.
std::pair<std::string, int> splitHop(const std::string& target) {
  const std::size_t at = target.rfind("hop=");
  if (at == std::string::npos || at == 0 ||
      (target[at - 1] != '?' && target[at - 1] != '&')) {
    return {target, 0};
  }
  const std::optional<int> hop =
      parseNumber<int>(std::string_view{target}.substr(at + 4));
  if (!hop) {
    return {target, 0};
  }
  return {target.substr(0, at - 1), *hop};
}

std::string replaceAll(std::string text, std::string_view from,
                       std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Whether an answer of status carries a body.
bool hasBody(int status) { return status != 204 && status != 304; }

// The status line and headers of an answer, up to and including the blank
// line. length is the Content-Length; nullopt writes
// "Transfer-Encoding: chunked" instead.
std::string head(int status, const std::string& type,
                 std::optional<std::size_t> length,
                 const std::string& extraHeaders) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!type.empty()) {
    out += "Content-Type: " + type + "\r\n";
  }
  if (!hasBody(status)) {
  } else if (length) {
    out += "Content-Length: " + std::to_string(*length) + "\r\n";
  } else {
    out += "Transfer-Encoding: chunked\r\n";
  }
  out += extraHeaders;
  out += "\r\n";
  return out;
}

std::string response(int status, const std::string& type,
                     const std::string& body,
                     const std::string& extraHeaders = "") {
  if (!hasBody(status)) {
    return head(status, type, std::nullopt, extraHeaders);
  }
  return head(status, type, body.size(), extraHeaders) + body;
}

// One chunk of the chunked transfer coding; the empty one ends the body.
std::string chunk(std::string_view data) {
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<std::size_t>(n));
  out += data;
  out += "\r\n";
  return out;
}

// Waits up to ms for the answer's delay; false when the client went away
// (its socket became readable: end of stream or an error) in the meantime.
bool waitDelay(int fd, int ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) {
      return false;
    }
    if (n < 0 && errno != EINTR) {
      return false;
    }
  }
}

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

bool sslWriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One client connection, over TLS or in cleartext.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;  // null: cleartext
  long number = 0;     // 0 for cleartext ones

  // Like read(2): the bytes read, 0 at the end, negative on an error.
  int read(char* buf, int size) const {
    if (ssl != nullptr) {
      return SSL_read(ssl, buf, size);
    }
    for (;;) {
      const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return static_cast<int>(n);
    }
  }
  bool write(std::string_view data) const {
    return ssl != nullptr ? sslWriteAll(ssl, data) : writeAll(fd, data);
  }
  const char* scheme() const { return ssl != nullptr ? "https" : "http"; }
};

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

std::string header(const Request& req, const std::string& name) {
  const auto it = req.headers.find(name);
  return it != req.headers.end() ? it->second : "";
}

// Parses a request head (without the blank line that ends it).
std::optional<Request> parseHead(std::string_view head) {
  Request req;
  std::size_t eol = head.find("\r\n");
  const std::string_view first = head.substr(0, eol);
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 =
      first.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
    return std::nullopt;
  }
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    req.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
  }
  return req;
}

// The fixture's port placeholders in text replaced by the ports.
std::string withPorts(const Server& server, std::string text) {
  text = replaceAll(std::move(text), "{https-port}",
                    std::to_string(server.httpsPort));
  return replaceAll(std::move(text), "{plain-port}",
                    std::to_string(server.plainPort));
}

// Sends the answer a for a request whose target, without its "hop"
// parameter, is base. False when the client went away.
bool sendAnswer(const Server& server, const Conn& conn, const Answer& a,
                const std::string& base, const std::string& extra) {
  const std::string conference = queryParam(base, "conference").value_or("");
  const std::string one =
      withPorts(server, replaceAll(a.body, "{conference}", conference));
  std::string headers = extra;
  for (const std::string& h : a.headers) {
    headers += withPorts(server, replaceAll(h, "{conference}", conference));
    headers += "\r\n";
  }
  if (!a.chunked || !hasBody(a.status)) {
    std::string body;
    body.reserve(one.size() * static_cast<std::size_t>(a.repeat));
    for (int i = 0; i < a.repeat; ++i) {
      body += one;
    }
    return conn.write(response(a.status, a.type, body, headers));
  }
  if (!conn.write(head(a.status, a.type, std::nullopt, headers))) {
    return false;
  }
  const std::string piece = one.empty() ? std::string() : chunk(one);
  do {
    for (int i = 0; i < a.repeat && !piece.empty(); ++i) {
      if (!conn.write(piece)) {
        return false;
      }
    }
  } while (a.endless && !piece.empty());
  return conn.write(chunk(""));
}

void serveRequests(Server& server, const Conn& conn);

void serveTls(Server& server, int fd) {
  Recorder& rec = *server.recorder;
  const long conn = rec.update([](Stats& s) { return ++s.connections; });
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(server.tls));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
    rec.update([](Stats& s) { return ++s.failures; });
    ERR_clear_error();
    close(fd);
    return;
  }
  const bool resumed = SSL_session_reused(ssl.get()) == 1;
  rec.update([resumed](Stats& s) {
    ++s.handshakes;
    return resumed ? ++s.resumed : ++s.full;
  });
  serveRequests(server, Conn{fd, ssl.get(), conn});
  (void)SSL_shutdown(ssl.get());
  ERR_clear_error();
  close(fd);
}

void servePlain(Server& server, int fd) {
  serveRequests(server, Conn{fd, nullptr, 0});
  close(fd);
}

// Answers the requests that come over conn until either side closes it.
void serveRequests(Server& server, const Conn& conn) {
  Recorder& rec = *server.recorder;
  const int fd = conn.fd;
  std::string buffer;
  char chunk[16 * 1024];
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead) {
        (void)conn.write(response(431, "text/plain", "request head too large\n",
                                  "Connection: close\r\n"));
        end = std::string::npos;
        break;
      }
      const int n = conn.read(chunk, sizeof chunk);
      if (n <= 0) {
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (end == std::string::npos) {
      break;
    }
    const std::optional<Request> req =
        parseHead(std::string_view{buffer}.substr(0, end));
    buffer.erase(0, end + 4);
    if (!req) {
      (void)conn.write(response(400, "text/plain", "bad request\n",
                                "Connection: close\r\n"));
      break;
    }
    // A GET carries no body, but skip one if a client sends it.
    if (const auto it = req->headers.find("content-length");
        it != req->headers.end()) {
      std::size_t length = parseNumber<std::size_t>(it->second).value_or(0);
      while (buffer.size() < length) {
        const int n = conn.read(chunk, sizeof chunk);
        if (n <= 0) {
          length = 0;
          break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      buffer.erase(0, std::min(length, buffer.size()));
    }
    const std::string hostName = header(*req, "host");
    rec.update([](Stats& s) { return ++s.requests; },
               [&](long) {
                 return req->method + " " + req->target +
                        " conn=" + std::to_string(conn.number) +
                        " host=" + hostName + " scheme=" + conn.scheme();
               });

    bool closeAfter = lower(header(*req, "connection")) == "close";
    const auto [base, hop] = splitHop(req->target);
    const std::string path = base.substr(0, base.find('?'));
    const auto route = server.answers.find(path);
    std::string out;
    bool sent = true;
    if (route == server.answers.end()) {
      out = response(404, "text/html",
                     "<html><head><title>404 Not Found</title></head>"
                     "<body><h1>Not Found</h1></body></html>\n");
    } else {
      const Answer& a = route->second;
      if (a.delayMs > 0 && !waitDelay(fd, a.delayMs)) {
        break;
      }
      if (a.close) {
        break;
      }
      closeAfter = closeAfter || a.closeAfter;
      const std::string extra = a.closeAfter ? "Connection: close\r\n" : "";
      if (hop < a.redirects) {
        const char sep = base.find('?') == std::string::npos ? '?' : '&';
        const std::string location =
            !a.location.empty() ? withPorts(server, a.location)
                                : base + sep + "hop=" + std::to_string(hop + 1);
        std::string headers = "Location: " + location + "\r\n";
        headers += extra;
        out = response(302, "text/html", "", headers);
      } else {
        sent = sendAnswer(server, conn, a, base, extra);
      }
    }
    if (!out.empty()) {
      sent = conn.write(out);
    }
    if (!sent || closeAfter) {
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// The proxy

// Copies bytes both ways between a and b until both directions have ended.
void relay(int a, int b) {
  bool open[2] = {true, true};  // a->b, b->a
  char buf[16 * 1024];
  while (open[0] || open[1]) {
    pollfd p[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                   {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      const ssize_t n = read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        if (n < 0) {
          return;
        }
        open[i] = false;
        (void)shutdown(to, SHUT_WR);
        continue;
      }
      if (!writeAll(to, std::string_view(buf, static_cast<std::size_t>(n)))) {
        return;
      }
    }
  }
}

void serveProxy(Server& server, int fd) {
  Recorder& rec = *server.recorder;
  std::string buffer;
  char chunk[4096];
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || buffer.size() > kMaxHead) {
      close(fd);
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const std::optional<Request> req =
      parseHead(std::string_view{buffer}.substr(0, end));
  buffer.erase(0, end + 4);
  rec.update(
      [](Stats& s) { return ++s.proxies; },
      [&req](long n) {
        return (req ? req->method + " " + req->target : std::string("?")) +
               " proxy=" + std::to_string(n);
      });
  if (!req || req->method != "CONNECT") {
    (void)writeAll(fd,
                   response(405, "text/plain", "only CONNECT is served here\n",
                            "Connection: close\r\n"));
    close(fd);
    return;
  }
  const int upstream = connectLoopback(server.httpsPort);
  if (upstream < 0) {
    (void)writeAll(fd, response(502, "text/plain", "cannot reach the service\n",
                                "Connection: close\r\n"));
    close(fd);
    return;
  }
  if (writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") &&
      writeAll(upstream, buffer)) {
    relay(fd, upstream);
  }
  close(upstream);
  close(fd);
}

// ---------------------------------------------------------------------------

struct Options {
  std::string dir;
  std::string fixture;
  bool untrusted = false;
  std::vector<std::string> hosts;
  std::string caOut, portsOut, log, stats, errors;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        die(std::string(arg) + " needs a value");
      }
      return argv[++i];
    };
    if (arg == "--dir") {
      o.dir = value();
    } else if (arg == "--fixture") {
      o.fixture = value();
    } else if (arg == "--untrusted") {
      o.untrusted = true;
    } else if (arg == "--host") {
      o.hosts.push_back(value());
    } else if (arg == "--ca-out") {
      o.caOut = value();
    } else if (arg == "--ports-out") {
      o.portsOut = value();
    } else if (arg == "--log") {
      o.log = value();
    } else if (arg == "--stats") {
      o.stats = value();
    } else if (arg == "--errors") {
      o.errors = value();
    } else {
      die("unknown argument " + std::string(arg));
    }
  }
  auto inDir = [&o](std::string& path, const char* name) {
    if (path.empty()) {
      if (o.dir.empty()) {
        die(std::string("give --dir or a path for ") + name);
      }
      path = o.dir + "/" + name;
    }
  };
  inDir(o.caOut, "ca.pem");
  inDir(o.portsOut, "ports");
  inDir(o.log, "requests.log");
  inDir(o.stats, "stats");
  if (o.errors.empty() && !o.dir.empty()) {
    o.errors = o.dir + "/errors";
  }
  return o;
}

std::string readFile(const std::string& path) {
  std::optional<std::string> text = testsupport::readFileIfPresent(path);
  if (!text) {
    die("cannot read " + path);
  }
  return std::move(*text);
}

}  // namespace

int main(int argc, char** argv) {
  // End with the thread that started us, so no test leaves a server behind.
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) {
    return 1;
  }
  // Every thread blocks these; main() takes them with sigwait() below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);

  const Options opts = parseOptions(argc, argv);
  gErrorsPath = opts.errors;
  Server server;
  server.answers = opts.fixture.empty()
                       ? parseFixture(kDefaultFixture, "built-in fixture")
                       : parseFixture(readFile(opts.fixture), opts.fixture);

  std::string sans = "DNS:api.jitsi.net,DNS:localhost,IP:127.0.0.1";
  for (const std::string& h : opts.hosts) {
    in6_addr ip{};
    const bool literal = ::inet_pton(AF_INET, h.c_str(), &ip) == 1 ||
                         ::inet_pton(AF_INET6, h.c_str(), &ip) == 1;
    sans += (literal ? ",IP:" : ",DNS:") + h;
  }
  const KeyPtr caKey = makeKey();
  const CertPtr ca =
      makeCert("fake-meet test CA", caKey.get(), nullptr, nullptr, true, "");
  const KeyPtr serverKey = makeKey();
  const CertPtr serverCert = opts.untrusted
                                 ? makeCert("api.jitsi.net", serverKey.get(),
                                            nullptr, nullptr, false, sans)
                                 : makeCert("api.jitsi.net", serverKey.get(),
                                            ca.get(), caKey.get(), false, sans);
  writeFileAtomically(opts.caOut, pem(ca.get()));

  server.tls = SSL_CTX_new(TLS_server_method());
  if (server.tls == nullptr ||
      SSL_CTX_set_min_proto_version(server.tls, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(server.tls, serverCert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(server.tls, serverKey.get()) != 1) {
    die("cannot set up TLS: " + sslErrors());
  }
  const unsigned char sessionContext[] = "fake-meet";
  SSL_CTX_set_session_id_context(server.tls, sessionContext,
                                 sizeof sessionContext - 1);
  server.recorder = std::make_unique<Recorder>(opts.log, opts.stats);

  int proxyPort = 0;
  const int httpsListener = listenLoopback(server.httpsPort);
  const int proxyListener = listenLoopback(proxyPort);
  const int plainListener = listenLoopback(server.plainPort);
  try {
    std::thread([&server, httpsListener] {
      acceptLoop(httpsListener, [&server](int fd) { serveTls(server, fd); });
    }).detach();
    std::thread([&server, proxyListener] {
      acceptLoop(proxyListener, [&server](int fd) { serveProxy(server, fd); });
    }).detach();
    std::thread([&server, plainListener] {
      acceptLoop(plainListener, [&server](int fd) { servePlain(server, fd); });
    }).detach();
  } catch (const std::system_error& e) {
    die(std::string("cannot start a thread: ") + e.what());
  }
  writeFileAtomically(opts.portsOut,
                      "https " + std::to_string(server.httpsPort) + "\nproxy " +
                          std::to_string(proxyPort) + "\nplain " +
                          std::to_string(server.plainPort) + "\n");
  (void)writeAll(1, "ready\n");

  int signo = 0;
  while (sigwait(&stopSignals, &signo) != 0) {
  }
  // Connection threads may be mid-request; end them all at once without
  // running destructors under their feet.
  _exit(0);
}
