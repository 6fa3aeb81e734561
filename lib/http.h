#pragma once

// An HTTPS client for GET requests (an address its caller gives may also be
// plain http), used the way an ordinary client is used: redirects followed
// (at most 10; the 11th fails), but only those of the statuses 301, 302,
// 303, 307 and 308 (any other status is an answer, its Location ignored)
// and only to https addresses (a redirect to any other scheme fails);
// proxies taken from the environment (https_proxy, HTTPS_PROXY, no_proxy,
// NO_PROXY), which the transport library reads itself; certificates always
// verified; no extra request headers; the whole body read, up to a limit
// the client is given. An HTTP error status is a response, not a failure.
//
// GETs are awaited by coroutines on an event loop (lib/loop.h) and hold no
// thread of theirs while they wait. Each client runs all of its transfers on
// one thread of its own, started by its first GET: a caller's loop hands a
// request over to it, and the answer comes back to the loop the request
// came from. That thread resolves names on helper threads, at most two at a
// time: a request waits in line for its turn until fewer than two requests
// are still before their connection (looking up a name, or waiting for a
// connection of the pool). So however many GETs run at once, a client adds
// at most three threads to the process. At most kMaxTransfers transfers run
// at once, and at most as many connections are open, idle ones included;
// while any runs, another starts only if it leaves a few descriptors free
// for the rest of the process, so that transfers stalled at a service
// never take them all. The GETs beyond wait in line in the order they
// came, their time limit running while they wait.
//
// Connections are kept open between requests, in one pool for the client.
// Each live Session that has sent a request is owed a connection: a request
// of a session that is owed none takes a free connection of the pool, or
// opens one of its own when every idle one is owed to another live
// session, so that a session's later requests find one ready (not always
// the same one). But when as many connections are open as transfers may
// run, a request takes any idle one that fits: opening another would close
// the oldest idle one anyway. When a Session ends, the
// connection it was owed is free for any later session; at most 16 free
// connections are kept. Name lookups and TLS sessions are shared between
// all requests of a client.
//
// A transfer that fails for want of descriptors, threads or memory here
// (lib/shortage.h) is tried again, with idle connections closed first, when
// the loop's RoomWait gives it a turn, within the session's time limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "lib/footprint.h"
#include "lib/loop.h"
#include "lib/result.h"

namespace lib {

// What one request costs this process while it runs: descriptors: the
// socket, the name lookup's socket pair and the certificate file while it
// is read (four at once; the socket stays in the pool when the request is
// done); memory: the connection with its TLS state, rounded up from what
// bench/http_bench's ConnectionMemory measures (the body, up to the
// caller's limit, comes on top). Its tasks are not counted ahead (a refused
// thread is waited for): a client runs its transfer thread and at most two
// name lookups' threads however many requests run.
inline constexpr Footprint kRequestCost{.descriptors = 4,
                                        .bytes = std::size_t{64} * 1024};
// What a client holds however many requests run: the two descriptors with
// which callers wake its transfer thread.
inline constexpr Footprint kClientCost{.descriptors = 2};
// How many transfers of a client run at once, and how many connections it
// keeps open. Each running transfer holds a TLS connection (kRequestCost):
// 2,000 meetings admitted at once would hold 2,000 of them, where this
// bounds them to 256, and 200 meetings against a service that takes
// seconds to answer still run side by side.
inline constexpr std::size_t kMaxTransfers = 256;

struct HttpResponse {
  long status = 0;  // the transport's type
  std::string body;
};

// Limits of each session: the time for connecting (name lookup, TCP and
// TLS), the time for all of its requests, from the moment it is opened,
// redirects and the wait in line included but not a wait for a shortage of
// this machine (the time stands still meanwhile), and the
// size of each response body. A longer body fails the request as soon as it
// grows past maxBody; reading stops there. A request still waiting in line
// when its time is up fails as one that ran out of time does. maxTransfers
// bounds the transfers that run at once (at least 1); tests lower it.
struct HttpLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{30000};
  std::size_t maxBody = std::numeric_limits<std::size_t>::max();
  std::size_t maxTransfers = kMaxTransfers;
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
// The library is never shut down, since a client's thread may still be
// running when the process exits.
void httpGlobalInit();

// The trust settings read by httpGlobalInit() from SSL_CERT_FILE and
// SSL_CERT_DIR (empty where a variable is unset or empty).
const HttpTrust& environmentTrust();

// Safe for concurrent use from any number of threads and loops. A GET holds
// work on the loop that awaits it, so that loop's run() does not return
// before the GET is done; a loop must not be destroyed while one of its GETs
// is pending. Every Session must end, and every GET be done, before the
// client is destroyed; destroying it ends its thread.
class HttpClient {
 public:
  // The transfer thread and what callers share with it, defined where it
  // is used.
  struct Worker;

  // A run of requests that is owed a connection of the pool while it
  // lives. Move-only; a Session is used by one coroutine at
  // a time, and must outlive the GETs it started.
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
    // A GET whose wait is cancelled (asio's per-operation cancellation)
    // ends its transfer and fails with "cancelled".
    Async<Result<HttpResponse>> get(std::string url);

   private:
    friend class HttpClient;
    Session(Worker* worker, std::uint64_t id,
            std::chrono::steady_clock::time_point deadline);
    void end();

    Worker* worker_ = nullptr;
    std::uint64_t id_ = 0;
    bool sent_ = false;  // whether a GET went out, so the worker knows it
    std::chrono::steady_clock::time_point deadline_{};
  };

  // Calls httpGlobalInit() if nothing has yet (a no-op in the bot, whose
  // main() has already called it). The trust defaults to environmentTrust().
  explicit HttpClient(HttpLimits limits = {});
  HttpClient(HttpLimits limits, HttpTrust trust);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A new session. Its time limit runs from start (such as when the work
  // that needs it was asked for), by default from now.
  Session session(std::chrono::steady_clock::time_point start =
                      std::chrono::steady_clock::now());

  // Closes the idle connections and drops the spare transfer handles, after
  // a quiet spell, so that the memory they held is free before the heap is
  // trimmed: completes on the caller's loop once they are closed. While a
  // transfer runs the pool cannot be closed without ending it: then it
  // completes without waiting for it, and the connections close as soon as
  // none runs (as with releaseIdle()). Completes at once, too, when no GET
  // was ever sent.
  Async<void> closeIdle();

  // Asks for the idle connections' descriptors back, as when this process
  // runs out of them: thread-safe, and it does not wait. The transfer
  // thread closes them when it next turns if no transfer runs, else as
  // soon as none does.
  void releaseIdle();

  // One GET in a Session of its own.
  Async<Result<HttpResponse>> get(std::string url);

 private:
  std::unique_ptr<Worker> worker_;
};

}  // namespace lib
