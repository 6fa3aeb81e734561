#include "lib/http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/fd.h"
#include "lib/log.h"
#include "lib/shortage.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace lib {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;

// Connections kept beyond those the live sessions keep for themselves; a
// burst of concurrent meetings opens more than a quiet bot needs later.
constexpr std::size_t kMaxFreeConnections = 16;

// How many transfers may be on their way to a connection at once. Each may
// run a thread that looks up its name, so this bounds those threads.
constexpr int kMaxBeforeConnection = 2;

// The descriptors a transfer leaves free for the rest of the process while
// other transfers run: a child's start takes five at once (its two pipes
// and one held for its pidfd), and one more. Transfers stalled at a service
// would otherwise take every descriptor, and the bot's other work (a
// greeting, a meeting's own reply) would wait for their time limit.
constexpr std::size_t kLeaveFree = 6;

// How often the line is looked at again while it waits for descriptors,
// which the rest of the process gives back without telling this thread.
constexpr std::chrono::milliseconds kDescriptorPoll{10};

// Transfer handles kept for later transfers, which saves setting up their
// buffers again.
constexpr std::size_t kMaxSpareHandles = 16;

// The longest the transfer thread sleeps while transfers run or wait; the
// transport's own timers, and wake-ups from callers, end its sleep sooner.
constexpr std::chrono::milliseconds kLongestPoll{1000};
// Its sleep while it has nothing to do at all.
constexpr std::chrono::milliseconds kIdlePoll{60000};

// How much sooner than a session's deadline the transport may say its time
// is up: its limit is the time left in whole milliseconds, cut down.
constexpr std::chrono::milliseconds kTimerSlack{5};

HttpTrust gEnvironmentTrust;  // Written once under gInitOnce, then only read.
std::once_flag gInitOnce;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { (void)curl_multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* share) const { (void)curl_share_cleanup(share); }
};
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;

// A response body as it arrives, cut off beyond max bytes.
struct BodyBuffer {
  std::string text;
  std::size_t max = std::numeric_limits<std::size_t>::max();
  bool overflow = false;  // more than max bytes came; reading stopped there
};

// Appends what the transport received to the BodyBuffer behind userp. A
// short count makes the transfer fail with a write error at once: so it ends
// when the body outgrows its limit, and on an allocation failure, which must
// not unwind through C code.
size_t appendBody(char* data, size_t size, size_t count, void* userp) {
  auto* body = static_cast<BodyBuffer*>(userp);
  const size_t bytes = size * count;
  if (bytes > body->max - body->text.size()) {
    body->overflow = true;
    return 0;
  }
  try {
    body->text.append(data, bytes);
  } catch (...) {
    return 0;
  }
  return bytes;
}

// The statuses whose Location is followed. Other 3xx answers (300 Multiple
// Choices, 304 Not Modified, 305 Use Proxy, ...) are answers like any other.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// Whether url's scheme is https, in any letter case.
bool isHttps(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) {
    return false;
  }
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != scheme[i]) {
      return false;
    }
  }
  return true;
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail[0] != '\0' && text != detail) {
    text += " (";
    text += detail;
    text += ")";
  }
  return text;
}

// The failure of a request whose time was up: before it could be sent,
// while it waited in line, or while it ran.
std::string outOfTime(const HttpLimits& limits) {
  return describe(CURLE_OPERATION_TIMEDOUT, "") + " (after " +
         std::to_string(limits.total.count()) + " ms)";
}

// What a transfer gives back to the GET that awaits it: an answer, or why
// there is none.
struct Outcome {
  bool answered = false;
  long status = 0;  // the transport's type
  std::string body;
  // The Location of a redirect, made absolute against the address that
  // answered; none when the answer is no redirect or has no Location.
  std::optional<std::string> location;
  std::string cause;  // why it failed
  int shortage = 0;   // the local shortage it failed for, or 0
};

Outcome failure(std::string cause, int shortage = 0) {
  Outcome out;
  out.cause = std::move(cause);
  out.shortage = shortage;
  return out;
}

// Hands what the transfer thread did (a GET's Outcome, or nothing) to the
// coroutine that awaits it, on that coroutine's loop. Made on the loop when
// the wait starts; complete() is called once, on the transfer thread or on
// the loop.
template <class... Args>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
class CompletionOf final : public Completion<Args...> {
 public:
  CompletionOf(Handler handler, asio::cancellation_slot slot)
      : handler_(std::move(handler)),
        slot_(slot),
        // Keeps the loop's run() from returning while the work is away.
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(Args... args) override {
    // The posted call holds the loop's work from here on, so work_ may go.
    asio::post(work_, [handler = std::move(handler_), slot = slot_,
                       ... args = std::move(args)]() mutable {
      // The cancellation handler refers to this transfer, which is over.
      if (slot.is_connected()) {
        slot.clear();
      }
      std::move(handler)(std::move(args)...);
    });
  }

 private:
  Handler handler_;
  asio::cancellation_slot slot_;
  asio::any_io_executor work_;
};

}  // namespace

void httpGlobalInit() {
  std::call_once(gInitOnce, [] {
    // Safe to fail silently: curl_easy_init() retries the initialisation,
    // and a handle that still cannot be made is reported per request.
    (void)curl_global_init(CURL_GLOBAL_ALL);
    // Read once here, before any thread runs; the transport library itself
    // ignores these variables.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): start-up, no thread runs yet
    const char* file = std::getenv("SSL_CERT_FILE");
    // NOLINTNEXTLINE(concurrency-mt-unsafe): start-up, no thread runs yet
    const char* dir = std::getenv("SSL_CERT_DIR");
    gEnvironmentTrust.caFile = file != nullptr ? file : "";
    gEnvironmentTrust.caDir = dir != nullptr ? dir : "";
  });
}

const HttpTrust& environmentTrust() {
  httpGlobalInit();
  return gEnvironmentTrust;
}

namespace {

// One GET's single request, handed to the transfer thread.
struct Transfer {
  HttpClient::Worker* worker = nullptr;
  std::uint64_t id = 0;
  std::uint64_t session = 0;
  std::string url;
  Clock::time_point deadline;
  std::unique_ptr<Completion<Outcome>> completion;

  // Set by the transfer thread.
  EasyPtr easy;
  std::array<char, CURL_ERROR_SIZE> errors{};
  BodyBuffer body;
  int socketErrno = 0;  // why the last socket could not be opened
  bool beforeConnection = false;

  // The transfer has its connection, or is over: another may take its turn.
  void leaveLine();
};

}  // namespace

// The transfer thread of a client and what callers hand it. Callers (any
// thread) put requests, cancellations and ended sessions in its inbox under
// mu and wake it; everything else here belongs to the thread alone, which
// makes every call into the transport library (except the wake-up, which is
// made for this).
struct HttpClient::Worker {
  Worker(HttpLimits l, HttpTrust t);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Callers' side; thread-safe.
  void submit(std::unique_ptr<Transfer> t);
  void cancel(std::uint64_t transfer);
  void sessionEnded(std::uint64_t session);
  // Closes the idle connections at the thread's next turn if no transfer
  // runs, else once none does; done completes after that turn.
  void closeIdle(std::unique_ptr<Completion<>> done);
  void closeIdleSoon();
  std::uint64_t newId() { return ++lastId; }

  const HttpLimits limits;
  const HttpTrust trust;
  std::size_t maxTransfers() const {
    return std::max<std::size_t>(limits.maxTransfers, 1);
  }

  // The thread's side.
  void run();
  void loop();
  bool takeInbox();
  int makeMulti();
  void dropMulti();
  void closeIdleHere();
  void expireWaiting();
  bool mayAdmit();
  void admit();
  void start(std::unique_ptr<Transfer> t);
  void perform();
  void finish(CURL* easy, CURLcode code, int errnoAfter);
  void cancelHere(std::uint64_t transfer);
  void complete(std::unique_ptr<Transfer> t, Outcome out);
  void endAll(const std::string& cause);
  std::chrono::milliseconds sleepTime() const;
  // The pool's bookkeeping: sock is open and was last used by session,
  // which is owed it now.
  void keep(curl_socket_t sock, std::uint64_t session);
  // The transport closed sock.
  void forget(curl_socket_t sock);
  // session ended: the connection it was owed is free for any other.
  void release(std::uint64_t session);
  bool anyFreeConnection() const;

  void wakeLocked();

  std::atomic<std::uint64_t> lastId{0};

  std::mutex mu;
  // Wakes the thread while it has no multi handle to be woken through.
  std::condition_variable cv;
  // Guarded by mu.
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancels;
  std::vector<std::uint64_t> endedSessions;
  std::vector<std::unique_ptr<Completion<>>> closeWaiters;
  bool closeIdleAsked = false;
  bool stop = false;
  bool started = false;
  std::string endedWith;      // why the thread ended early; empty while it runs
  CURLM* wakeable = nullptr;  // the thread's multi handle, when it has one
  std::thread thread;

  // The thread's alone.
  SharePtr share;
  MultiPtr multi;
  std::deque<std::unique_ptr<Transfer>> waiting;  // in line, in order
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;
  int beforeConnection = 0;         // running transfers with no connection yet
  bool heldForDescriptors = false;  // the line waits for descriptors
  bool closeIdlePending = false;
  // The awaited closes asked for since the thread last closed, or could not.
  std::vector<std::unique_ptr<Completion<>>> closesDone;
  std::vector<EasyPtr> spare;
  // The pool's open connections, by socket, each with the live session it
  // is owed to (0: free for any session), and the other way round. The
  // transport picks which idle connection a request reuses; this decides
  // only whether it may reuse one at all, so that as many are open as live
  // sessions are owed, plus the free ones.
  std::unordered_map<curl_socket_t, std::uint64_t> connections;
  std::unordered_map<std::uint64_t, curl_socket_t> keptFor;
};

namespace {

void Transfer::leaveLine() {
  if (beforeConnection) {
    beforeConnection = false;
    --worker->beforeConnection;
  }
}

// Opens the transfer's sockets close-on-exec, and notes why one cannot be
// opened, so a shortage of ours is told apart from a failure of the server.
// The transport calls it once the name is looked up, so the lookup's thread
// has ended.
curl_socket_t openSocket(void* clientp, curlsocktype /*purpose*/,
                         curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(clientp);
  t->leaveLine();
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC,
                          address->protocol);
  if (fd < 0) {
    t->socketErrno = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// Called once the transfer has a connection, a new one or one of the pool,
// which needs no name lookup.
int connected(void* clientp, char* /*primaryIp*/, char* /*localIp*/,
              int /*primaryPort*/, int /*localPort*/) {
  static_cast<Transfer*>(clientp)->leaveLine();
  return CURL_PREREQFUNC_OK;
}

// Closes a socket of the pool's. The transport calls it whenever it closes
// a connection, long after the transfer that opened it, so its data is the
// worker.
int closeSocket(void* clientp, curl_socket_t sock) {
  static_cast<HttpClient::Worker*>(clientp)->forget(sock);
  return ::close(sock) == 0 ? 0 : 1;
}

// The shortage (lib/shortage.h) a failed transfer met here, as an error
// number, or 0 when it failed for anything about the service. errnoAfter is
// errno as the transport left it.
// Descriptors free below which a failure to read a certificate file that
// is there counts as a shortage of them.
constexpr std::size_t kNearTheLimit = 64;

int shortageOf(CURLcode code, const Transfer& t, int errnoAfter) {
  if (isLocalShortage(t.socketErrno)) {
    return t.socketErrno;
  }
  switch (code) {
    case CURLE_OUT_OF_MEMORY:
      return ENOMEM;
    // The name lookup runs on a thread of its own, with a socket pair; when
    // either cannot be had, or the lookup cannot open the files it reads,
    // the transfer fails as if the name did not resolve. The thread's and
    // the pair's failures leave their error number behind (EAGAIN, ENOMEM);
    // the files' do not, so the descriptors left are looked at too. The
    // same goes for the certificate files, whose failure to open shows as a
    // failed TLS set-up.
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
      // A certificate file that is there to be read now, near the
      // descriptor limit, could not be set up then for want of a
      // descriptor: the few left now are no sure sign, since other
      // transfers may have given theirs back meanwhile. Far from the
      // limit, or for any other TLS failure, it is not ours.
      if (!t.worker->trust.caFile.empty() &&
          std::string_view(t.errors.data()).find("certificate file") !=
              std::string_view::npos &&
          ::access(t.worker->trust.caFile.c_str(), R_OK) == 0 &&
          descriptorShortage(kNearTheLimit) != 0) {
        return EMFILE;
      }
      [[fallthrough]];
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_FAILED_INIT:
      if (isLocalShortage(errnoAfter)) {
        return errnoAfter;
      }
      return descriptorShortage(kRequestCost.descriptors);
    default:
      return 0;
  }
}

// Sets every option on a clean handle for a GET of t.url within left, so
// nothing of an earlier request carries over. fresh: open a new connection
// even when the pool has one that would do.
CURLcode prepare(Transfer& t, const HttpClient::Worker& w, CURLSH* share,
                 std::chrono::milliseconds left, bool fresh) {
  CURL* easy = t.easy.get();
  curl_easy_reset(easy);
  t.errors[0] = '\0';
  t.body.max = w.limits.maxBody;
  CURLcode code = CURLE_OK;
  auto set = [&code, easy](CURLoption option, auto value) {
    if (code == CURLE_OK) {
      code = curl_easy_setopt(easy, option, value);
    }
  };
  set(CURLOPT_ERRORBUFFER, t.errors.data());
  set(CURLOPT_URL, t.url.c_str());
  // The caller's own address may be plain http (the bot only ever asks
  // for https ones; tests and a local service ask for both); where a
  // redirect leads is checked by the caller, which follows https only.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the caller, not by the transport, which would
  // follow a Location on any 3xx status and to cleartext addresses.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl would otherwise ignore SIGPIPE around its calls and use signals
  // for name lookup time-outs, neither of which is safe in threads.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!w.trust.caFile.empty()) {
    set(CURLOPT_CAINFO, w.trust.caFile.c_str());
  }
  if (!w.trust.caDir.empty()) {
    set(CURLOPT_CAPATH, w.trust.caDir.c_str());
  }
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::min(w.limits.connect, left).count()));
  set(CURLOPT_TIMEOUT_MS,
      static_cast<long>(
          std::max<std::chrono::milliseconds::rep>(left.count(), 1)));
  set(CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
  set(CURLOPT_PREREQFUNCTION, &connected);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
  set(CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(t.worker));
  set(CURLOPT_WRITEFUNCTION, &appendBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t.body));
  if (share != nullptr) {
    set(CURLOPT_SHARE, share);
  }
  return code;
}

}  // namespace

HttpClient::Worker::Worker(HttpLimits l, HttpTrust t)
    : limits(l), trust(std::move(t)) {}

HttpClient::Worker::~Worker() {
  {
    std::scoped_lock lock(mu);
    stop = true;
    wakeLocked();
  }
  if (thread.joinable()) {
    thread.join();
  }
}

void HttpClient::Worker::wakeLocked() {
  // The thread waits on cv only while it has no multi handle.
  if (wakeable != nullptr) {
    (void)curl_multi_wakeup(wakeable);
  } else {
    cv.notify_one();
  }
}

void HttpClient::Worker::submit(std::unique_ptr<Transfer> t) {
  std::unique_lock lock(mu);
  if (!endedWith.empty()) {
    const std::string cause = endedWith;
    lock.unlock();
    t->completion->complete(failure(cause));
    return;
  }
  if (!started) {
    // The thread starts with the first GET, so a client that is never used
    // costs none.
    try {
      thread = std::thread([this] { run(); });
      started = true;
    } catch (const std::system_error& e) {
      lock.unlock();
      const int err = e.code().value();
      t->completion->complete(
          failure(std::string("cannot start the transfer thread: ") + e.what(),
                  isLocalShortage(err) ? err : EAGAIN));
      return;
    }
  }
  incoming.push_back(std::move(t));
  wakeLocked();
}

void HttpClient::Worker::cancel(std::uint64_t transfer) {
  std::scoped_lock lock(mu);
  if (started && endedWith.empty()) {
    cancels.push_back(transfer);
    wakeLocked();
  }
}

void HttpClient::Worker::sessionEnded(std::uint64_t session) {
  std::scoped_lock lock(mu);
  // No wake-up: the thread needs to know only when it next starts a
  // transfer, and it reads its inbox first.
  if (started && endedWith.empty()) {
    endedSessions.push_back(session);
  }
}

void HttpClient::Worker::closeIdle(std::unique_ptr<Completion<>> done) {
  std::unique_lock lock(mu);
  if (!started || !endedWith.empty()) {
    // No connection was ever opened, or all are closed.
    lock.unlock();
    done->complete();
    return;
  }
  closeWaiters.push_back(std::move(done));
  closeIdleAsked = true;
  wakeLocked();
}

void HttpClient::Worker::closeIdleSoon() {
  std::scoped_lock lock(mu);
  if (started && endedWith.empty()) {
    closeIdleAsked = true;
    wakeLocked();
  }
}

void HttpClient::Worker::run() {
  std::string cause = "the client was closed";
  try {
    loop();
  } catch (const std::exception& e) {
    cause = std::string("the transfer thread failed: ") + e.what();
    log("HTTP client: " + cause);
  } catch (...) {
    cause = "the transfer thread failed";
    log("HTTP client: " + cause);
  }
  {
    std::scoped_lock lock(mu);
    endedWith = cause;
  }
  endAll(cause);
}

void HttpClient::Worker::loop() {
  share.reset(curl_share_init());
  if (share) {
    // Only this thread uses the share, so it needs no locks. Connections
    // stay in the multi handle's pool, where the sessions' bookkeeping
    // below sees them.
    (void)curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    (void)curl_share_setopt(share.get(), CURLSHOPT_SHARE,
                            CURL_LOCK_DATA_SSL_SESSION);
  }
  for (;;) {
    if (!takeInbox()) {
      return;
    }
    closeIdleHere();
    if (const int err = multi ? 0 : makeMulti(); err != 0) {
      // Descriptors or memory ran short: the GETs wait for room and try
      // again, and the next one tries here again.
      while (!waiting.empty()) {
        auto t = std::move(waiting.front());
        waiting.pop_front();
        complete(std::move(t), failure("cannot start transfers", err));
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [this] {
        return stop || !incoming.empty() || !cancels.empty() || closeIdleAsked;
      });
      continue;
    }
    expireWaiting();
    admit();
    perform();
    if (mayAdmit() || (closeIdlePending && running.empty())) {
      // A turn came free, or the pool may close now: at once.
      continue;
    }
    (void)curl_multi_poll(multi.get(), nullptr, 0,
                          static_cast<int>(sleepTime().count()), nullptr);
  }
}

// Moves what callers handed over into the thread's own state; false once
// the client is being destroyed.
bool HttpClient::Worker::takeInbox() {
  std::vector<std::unique_ptr<Transfer>> in;
  std::vector<std::uint64_t> cancelled;
  std::vector<std::uint64_t> ended;
  {
    std::scoped_lock lock(mu);
    if (stop) {
      return false;
    }
    in.swap(incoming);
    cancelled.swap(cancels);
    ended.swap(endedSessions);
    for (auto& done : closeWaiters) {
      closesDone.push_back(std::move(done));
    }
    closeWaiters.clear();
    closeIdlePending = closeIdlePending || closeIdleAsked;
    closeIdleAsked = false;
  }
  for (auto& t : in) {
    waiting.push_back(std::move(t));
  }
  for (const std::uint64_t id : cancelled) {
    cancelHere(id);
  }
  for (const std::uint64_t session : ended) {
    release(session);
  }
  return true;
}

// Makes the multi handle; on failure returns the shortage it met.
int HttpClient::Worker::makeMulti() {
  errno = 0;
  MultiPtr m(curl_multi_init());
  if (!m) {
    // Its wake-up socket pair, or memory, could not be had.
    const int err = errno;
    if (isLocalShortage(err)) {
      return err;
    }
    const int fds = descriptorShortage(kClientCost.descriptors);
    return fds != 0 ? fds : ENOMEM;
  }
  // libcurl makes a handle even when it could not open the socket pair
  // that wakes its poll, and such a handle would sleep through every GET
  // handed over until its poll times out: a shortage like any other. (The
  // wake-up this costs makes the next poll return at once, no more.)
  if (curl_multi_wakeup(m.get()) != CURLM_OK) {
    return EMFILE;
  }
  // Never more connections than transfers may run: one that needs a new
  // connection when that many are open closes the oldest idle one first.
  (void)curl_multi_setopt(m.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS,
                          static_cast<long>(maxTransfers()));
  multi = std::move(m);
  std::scoped_lock lock(mu);
  wakeable = multi.get();
  // What came in while there was no handle to wake found none: the next
  // poll must not sleep on it.
  if (!incoming.empty() || !cancels.empty() || closeIdleAsked) {
    (void)curl_multi_wakeup(wakeable);
  }
  return 0;
}

void HttpClient::Worker::dropMulti() {
  {
    // No caller wakes the handle once this is done.
    std::scoped_lock lock(mu);
    wakeable = nullptr;
  }
  multi.reset();
  connections.clear();
  keptFor.clear();
}

// Closes the idle connections when asked to and no transfer runs, and tells
// those who await it that the thread has tried.
void HttpClient::Worker::closeIdleHere() {
  if (closeIdlePending && running.empty()) {
    // The multi handle's pool has no call to close its idle connections;
    // a new handle has none, while the share keeps the name lookups and
    // TLS sessions.
    closeIdlePending = false;
    if (!connections.empty()) {
      dropMulti();
    }
    spare.clear();
  }
  for (auto& done : closesDone) {
    done->complete();
  }
  closesDone.clear();
}

// Fails the transfers whose time ran out in line.
void HttpClient::Worker::expireWaiting() {
  const auto now = Clock::now();
  for (auto it = waiting.begin(); it != waiting.end();) {
    if ((*it)->deadline <= now) {
      auto t = std::move(*it);
      it = waiting.erase(it);
      complete(std::move(t), failure(outOfTime(limits)));
    } else {
      ++it;
    }
  }
}

// Whether the next transfer in line may start now. Once kLeaveFree
// transfers run, another starts only if it leaves kLeaveFree descriptors;
// fewer always may, so that under a tight limit transfers still take turns
// with the rest.
bool HttpClient::Worker::mayAdmit() {
  heldForDescriptors = false;
  if (waiting.empty() || beforeConnection >= kMaxBeforeConnection ||
      running.size() >= maxTransfers()) {
    return false;
  }
  heldForDescriptors =
      running.size() >= kLeaveFree &&
      descriptorShortage(kRequestCost.descriptors + kLeaveFree) != 0;
  return !heldForDescriptors;
}

void HttpClient::Worker::admit() {
  while (mayAdmit()) {
    auto t = std::move(waiting.front());
    waiting.pop_front();
    start(std::move(t));
  }
}

void HttpClient::Worker::start(std::unique_ptr<Transfer> t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      t->deadline - Clock::now());
  if (left.count() <= 0) {
    complete(std::move(t), failure(outOfTime(limits)));
    return;
  }
  if (!spare.empty()) {
    t->easy = std::move(spare.back());
    spare.pop_back();
  } else {
    t->easy.reset(curl_easy_init());
    if (!t->easy) {
      complete(std::move(t),
               failure("cannot create a transfer handle", ENOMEM));
      return;
    }
  }
  // A session that is owed no connection takes a free one of the pool, or
  // else opens its own rather than take one that a live session is owed;
  // but not when that would make more connections than may be open, which
  // would close an idle one anyway: it takes one of those at once. (What
  // connections holds and what runs may overlap, so this errs towards
  // taking.)
  const bool roomForMore = connections.size() + running.size() < maxTransfers();
  const bool fresh = roomForMore && !keptFor.contains(t->session) &&
                     !connections.empty() && !anyFreeConnection();
  const CURLcode setup = prepare(*t, *this, share.get(), left, fresh);
  if (setup != CURLE_OK) {
    std::string cause =
        "setting up the request: " + describe(setup, t->errors.data());
    complete(std::move(t), failure(std::move(cause)));
    return;
  }
  const CURLMcode added = curl_multi_add_handle(multi.get(), t->easy.get());
  if (added != CURLM_OK) {
    complete(std::move(t), failure(std::string("setting up the request: ") +
                                       curl_multi_strerror(added),
                                   added == CURLM_OUT_OF_MEMORY ? ENOMEM : 0));
    return;
  }
  t->beforeConnection = true;
  ++beforeConnection;
  CURL* easy = t->easy.get();
  running.emplace(easy, std::move(t));
}

void HttpClient::Worker::perform() {
  // At most the free connections, those the live sessions keep and those in
  // use: beyond that the pool closes its oldest idle one.
  (void)curl_multi_setopt(
      multi.get(), CURLMOPT_MAXCONNECTS,
      static_cast<long>(kMaxFreeConnections + keptFor.size() + running.size()));
  errno = 0;
  int active = 0;
  (void)curl_multi_perform(multi.get(), &active);
  const int errnoAfter = errno;
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
    if (m->msg == CURLMSG_DONE) {
      CURL* easy = m->easy_handle;
      const CURLcode code = m->data.result;
      finish(easy, code, errnoAfter);
    }
  }
}

void HttpClient::Worker::finish(CURL* easy, CURLcode code, int errnoAfter) {
  const auto it = running.find(easy);
  if (it == running.end()) {
    return;
  }
  std::unique_ptr<Transfer> t = std::move(it->second);
  running.erase(it);
  t->leaveLine();
  // The connection the transfer left in the pool, if any.
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK &&
      sock != CURL_SOCKET_BAD) {
    keep(sock, t->session);
  }
  Outcome out;
  if (t->body.overflow) {
    out = failure("the response body is longer than " +
                  std::to_string(t->body.max) + " bytes");
  } else if (code == CURLE_OPERATION_TIMEDOUT &&
             Clock::now() + kTimerSlack >= t->deadline) {
    // The session's time ran out, which reads the same wherever the request
    // was then: in line, or on its way.
    out = failure(outOfTime(limits));
  } else if (code != CURLE_OK) {
    out = failure(describe(code, t->errors.data()),
                  shortageOf(code, *t, errnoAfter));
  } else {
    out.answered = true;
    (void)curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
    char* next = nullptr;
    if (isRedirect(out.status) &&
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next) == CURLE_OK &&
        next != nullptr) {
      out.location.emplace(next);
    }
    out.body = std::exchange(t->body.text, std::string());
  }
  (void)curl_multi_remove_handle(multi.get(), easy);
  complete(std::move(t), std::move(out));
}

void HttpClient::Worker::cancelHere(std::uint64_t transfer) {
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    if ((*it)->id == transfer) {
      auto t = std::move(*it);
      waiting.erase(it);
      complete(std::move(t), failure("cancelled"));
      return;
    }
  }
  for (auto it = running.begin(); it != running.end(); ++it) {
    if (it->second->id == transfer) {
      std::unique_ptr<Transfer> t = std::move(it->second);
      running.erase(it);
      t->leaveLine();
      (void)curl_multi_remove_handle(multi.get(), t->easy.get());
      complete(std::move(t), failure("cancelled"));
      return;
    }
  }
}

void HttpClient::Worker::complete(std::unique_ptr<Transfer> t, Outcome out) {
  t->completion->complete(std::move(out));
  if (t->easy && spare.size() < kMaxSpareHandles) {
    spare.push_back(std::move(t->easy));
  }
}

// Fails every transfer still here or on its way, and closes everything the
// transport holds, the share last since the handles refer to it.
void HttpClient::Worker::endAll(const std::string& cause) {
  std::vector<std::unique_ptr<Transfer>> in;
  std::vector<std::unique_ptr<Completion<>>> closes;
  {
    std::scoped_lock lock(mu);
    in.swap(incoming);
    closes.swap(closeWaiters);
    wakeable = nullptr;
  }
  for (auto& done : closes) {
    closesDone.push_back(std::move(done));
  }
  for (auto& t : in) {
    waiting.push_back(std::move(t));
  }
  while (!waiting.empty()) {
    auto t = std::move(waiting.front());
    waiting.pop_front();
    t->completion->complete(failure(cause));
  }
  for (auto& [easy, t] : running) {
    (void)curl_multi_remove_handle(multi.get(), easy);
    t->completion->complete(failure(cause));
  }
  running.clear();
  multi.reset();
  spare.clear();
  share.reset();
  // Nothing is left open.
  for (auto& done : closesDone) {
    done->complete();
  }
  closesDone.clear();
}

// Until the earliest deadline in line, within kLongestPoll.
std::chrono::milliseconds HttpClient::Worker::sleepTime() const {
  if (waiting.empty() && running.empty()) {
    return kIdlePoll;
  }
  auto sleep = heldForDescriptors ? kDescriptorPoll : kLongestPoll;
  const auto now = Clock::now();
  for (const auto& t : waiting) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(t->deadline - now, Clock::duration::zero()));
    sleep = std::min(sleep, left);
  }
  return sleep;
}

void HttpClient::Worker::keep(curl_socket_t sock, std::uint64_t session) {
  curl_socket_t earlier = CURL_SOCKET_BAD;
  if (const auto mine = keptFor.find(session); mine != keptFor.end()) {
    earlier = mine->second;
  }
  std::uint64_t owner = 0;
  if (const auto c = connections.find(sock); c != connections.end()) {
    owner = c->second;
  }
  connections[sock] = session;
  keptFor[session] = sock;
  if (earlier == sock) {
    return;
  }
  // The session used another connection than it was owed: it is owed this
  // one now. If another live session was owed this one, that session is
  // owed the earlier one instead, or a free one, so nobody loses out to
  // whichever idle connection the transport picked; else the earlier one
  // is free.
  if (owner != 0 && owner != session) {
    curl_socket_t instead = earlier;
    if (instead == CURL_SOCKET_BAD) {
      const auto free =
          std::find_if(connections.begin(), connections.end(),
                       [](const auto& c) { return c.second == 0; });
      if (free != connections.end()) {
        instead = free->first;
      }
    }
    if (instead != CURL_SOCKET_BAD) {
      connections[instead] = owner;
      keptFor[owner] = instead;
    } else {
      keptFor.erase(owner);
    }
  } else if (earlier != CURL_SOCKET_BAD) {
    connections[earlier] = 0;
  }
}

void HttpClient::Worker::forget(curl_socket_t sock) {
  const auto c = connections.find(sock);
  if (c == connections.end()) {
    return;
  }
  if (c->second != 0) {
    keptFor.erase(c->second);
  }
  connections.erase(c);
}

void HttpClient::Worker::release(std::uint64_t session) {
  const auto mine = keptFor.find(session);
  if (mine == keptFor.end()) {
    return;
  }
  if (const auto c = connections.find(mine->second); c != connections.end()) {
    c->second = 0;
  }
  keptFor.erase(mine);
}

bool HttpClient::Worker::anyFreeConnection() const {
  return std::any_of(connections.begin(), connections.end(),
                     [](const auto& c) { return c.second == 0; });
}

namespace {

// Hands t to the transfer thread and completes with its Outcome on the
// awaiting coroutine's loop.
template <class Token>
auto send(HttpClient::Worker& w, std::unique_ptr<Transfer> request,
          Token&& token) {
  return asio::async_initiate<Token, void(Outcome)>(
      [&w](auto handler, std::unique_ptr<Transfer> t) {
        asio::cancellation_slot slot =
            asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&w, id = t->id](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) {
              w.cancel(id);
            }
          });
        }
        t->completion =
            std::make_unique<CompletionOf<decltype(handler), Outcome>>(
                std::move(handler), slot);
        w.submit(std::move(t));
      },
      token, std::move(request));
}

}  // namespace

HttpClient::HttpClient(HttpLimits limits)
    : HttpClient(limits, environmentTrust()) {}

HttpClient::HttpClient(HttpLimits limits, HttpTrust trust)
    : worker_(std::make_unique<Worker>(limits, std::move(trust))) {
  httpGlobalInit();
}

HttpClient::~HttpClient() = default;

HttpClient::Session HttpClient::session(Clock::time_point start) {
  return Session(worker_.get(), worker_->newId(),
                 start + worker_->limits.total);
}

Async<void> HttpClient::closeIdle() {
  Worker& w = *worker_;
  auto closed = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&w](auto handler) {
        w.closeIdle(std::make_unique<CompletionOf<decltype(handler)>>(
            std::move(handler), asio::cancellation_slot()));
      },
      asio::use_awaitable);
  co_await std::move(closed);
}

void HttpClient::releaseIdle() { worker_->closeIdleSoon(); }

Async<Result<HttpResponse>> HttpClient::get(std::string url) {
  Session s = session();
  co_return co_await s.get(std::move(url));
}

HttpClient::Session::Session(Worker* worker, std::uint64_t id,
                             Clock::time_point deadline)
    : worker_(worker), id_(id), deadline_(deadline) {}

HttpClient::Session::Session(Session&& other) noexcept
    : worker_(std::exchange(other.worker_, nullptr)),
      id_(other.id_),
      sent_(other.sent_),
      deadline_(other.deadline_) {}

HttpClient::Session& HttpClient::Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    end();
    worker_ = std::exchange(other.worker_, nullptr);
    id_ = other.id_;
    sent_ = other.sent_;
    deadline_ = other.deadline_;
  }
  return *this;
}

HttpClient::Session::~Session() { end(); }

void HttpClient::Session::end() {
  if (worker_ != nullptr && sent_) {
    worker_->sessionEnded(id_);
  }
  worker_ = nullptr;
}

Async<Result<HttpResponse>> HttpClient::Session::get(std::string url) {
  const std::string what = "GET " + url + ": ";
  if (worker_ == nullptr) {
    co_return Error{what + "the session was moved from"};
  }
  Worker& w = *worker_;
  const Executor ex = co_await asio::this_coro::executor;
  RoomWait& room = roomWait(ex);
  sent_ = true;
  std::string target = std::move(url);
  bool retried = false;  // the last transfer was a retry after a shortage
  for (long hops = 0;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - Clock::now());
    if (left.count() <= 0) {
      co_return Error{what + outOfTime(w.limits)};
    }
    auto t = std::make_unique<Transfer>();
    t->worker = &w;
    t->id = w.newId();
    t->session = id_;
    t->url = target;
    t->deadline = deadline_;
    auto sending = send(w, std::move(t), asio::use_awaitable);
    Outcome out = co_await std::move(sending);
    if (out.shortage != 0) {
      // A shortage of ours passes as other work ends: idle connections are
      // closed, and the same request is tried again when the loop's
      // RoomWait gives it a turn. The wait is for this machine, not for the
      // service, so the session's time stands still meanwhile: a shortage
      // never becomes the user's apology. A refused transfer gave nothing
      // back, so it wakes no other waiter: that would only hand the
      // refusal around.
      w.closeIdleSoon();
      const Clock::time_point waitFrom = Clock::now();
      auto waiting = room.wait();
      (void)co_await std::move(waiting);
      deadline_ += Clock::now() - waitFrom;
      retried = true;
      continue;
    }
    // The transfer ran and is over: what it held is free again.
    room.ended();
    if (retried) {
      room.gotRoom();
      retried = false;
    }
    if (!out.answered) {
      co_return Error{what + out.cause};
    }
    if (!out.location) {
      co_return HttpResponse{out.status, std::move(out.body)};
    }
    if (hops == kMaxRedirects) {
      co_return Error{what + "more than " + std::to_string(kMaxRedirects) +
                      " redirects"};
    }
    if (!isHttps(*out.location)) {
      co_return Error{what + "redirect to " + *out.location +
                      " refused: only https addresses are followed"};
    }
    target = std::move(*out.location);
    ++hops;
  }
}

}  // namespace lib
