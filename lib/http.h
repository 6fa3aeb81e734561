#pragma once

// An HTTPS client for GET requests, used the way an ordinary client is used:
// redirects followed (at most 10; the 11th fails), but only those of the
// statuses 301, 302, 303, 307 and 308 (any other status is an answer, its
// Location ignored) and only to https addresses (a redirect to any other
// scheme fails); proxies taken from the environment (https_proxy,
// HTTPS_PROXY, no_proxy, NO_PROXY), which the transport library reads
// itself; certificates always verified; no extra request headers; the whole
// body read, up to a limit the client is given. An HTTP error status is a
// response, not a failure.
//
// Connections are kept open between requests: every Session holds one
// transport handle, and the handles go back to a small pool of idle ones when
// their Session ends, each with its open connections. Name lookups and TLS
// sessions are shared between all handles of a client. Sessions are not
// limited in number: what limits them is what each costs (below), which
// the caller counts.
//
// A transfer that fails for want of descriptors, threads or memory here
// (lib/shortage.h) is tried again, with idle connections closed first,
// after short pauses, within the session's time limit.

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>

#include "lib/result.h"

namespace lib {

// What one request costs this process while it runs, besides its own
// thread: the name lookup's thread (one task); descriptors: the socket, the
// name lookup's socket pair and the certificate file while it is read (four
// at once; the socket stays with the handle when its session ends); memory:
// the connection with its TLS state, and the body up to its limit.
inline constexpr std::size_t kRequestTasks = 1;
inline constexpr std::size_t kRequestDescriptors = 4;
// What a handle with one TLS connection to a service holds, rounded up from
// the about 50 KiB that bench/http_bench's ConnectionMemory measures.
inline constexpr std::size_t kConnectionBytes = std::size_t{64} * 1024;

struct HttpResponse {
  long status = 0;  // the transport's type
  std::string body;
};

// Limits of each session: the time for connecting (name lookup, TCP and
// TLS), the time for all of its requests, from the moment it is opened,
// redirects and waits for a shortage included, and the size of each
// response body. A longer body fails the request as soon as it grows past
// maxBody; reading stops there.
struct HttpLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{30000};
  std::size_t maxBody = std::numeric_limits<std::size_t>::max();
};

// The certificates a client trusts. Each field replaces its part of the
// system store, as SSL_CERT_FILE and SSL_CERT_DIR do for OpenSSL; an empty
// field keeps the system's bundle file or certificate directory.
struct HttpTrust {
  std::string caFile;  // a PEM bundle, like SSL_CERT_FILE
  std::string caDir;   // a hashed certificate directory, like SSL_CERT_DIR
};

// Initialises the transport library and reads SSL_CERT_FILE and SSL_CERT_DIR.
// Call it once in main() before any thread starts; later calls do nothing.
// The library is never shut down, since handler threads may still be running
// when the process exits.
void httpGlobalInit();

// The trust settings read by httpGlobalInit() from SSL_CERT_FILE and
// SSL_CERT_DIR (empty where a variable is unset or empty).
const HttpTrust& environmentTrust();

// Safe for concurrent use from any number of threads. Every Session must end
// before the client that made it is destroyed.
class HttpClient {
 public:
  struct Pool;

  // A run of requests over one transport handle, so they share a connection
  // when the server keeps it open. Move-only; a Session is used by one thread
  // at a time. Its handle goes back to the client's pool when it ends.
  class Session {
   public:
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Sends a GET to url and reads the whole answer, within what is left of
    // the session's time limit. Fails when no response arrives (name
    // lookup, connection, TLS, proxy, time limit), on a redirect that is not
    // followed (the 11th, or one to an address that is not https, which the
    // error names), or when the body cannot be read or is longer than the
    // limit; the error text starts with "GET " and the url, then the cause.
    Result<HttpResponse> get(const std::string& url);

    // The transport's state, defined where it is used.
    struct Handle;

   private:
    friend class HttpClient;
    Session(Pool* pool, std::unique_ptr<Handle> handle,
            std::chrono::steady_clock::time_point deadline);

    Pool* pool_ = nullptr;
    std::unique_ptr<Handle> handle_;
    std::chrono::steady_clock::time_point deadline_{};
  };

  // Calls httpGlobalInit() if nothing has yet (a no-op in the bot, whose
  // main() has already called it). The trust defaults to environmentTrust().
  explicit HttpClient(HttpLimits limits = {});
  HttpClient(HttpLimits limits, HttpTrust trust);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Takes an idle handle from the pool, or makes a new one. The session's
  // time limit runs from start (such as when the work that needs it was
  // asked for), by default from now.
  Session session(std::chrono::steady_clock::time_point start =
                      std::chrono::steady_clock::now());

  // Closes the connections of idle handles (as is done when descriptors run
  // short, or after a quiet spell). Thread-safe.
  void closeIdle();

  // One GET in a Session of its own.
  Result<HttpResponse> get(const std::string& url);

 private:
  std::unique_ptr<Pool> pool_;
};

}  // namespace lib
