#include "lib/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/fd.h"
#include "lib/shortage.h"

namespace lib {

namespace {

// Idle handles kept beyond this are closed when their Session ends; a burst
// of concurrent meetings makes more handles than a quiet bot needs later.
constexpr std::size_t kMaxIdleHandles = 16;

constexpr long kMaxRedirects = 10;

HttpTrust gEnvironmentTrust;  // Written once under gInitOnce, then only read.
std::once_flag gInitOnce;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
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

// What a client's handles have in common: the settings, the share of name
// lookups and TLS sessions with its locks, and the idle handles.
struct HttpClient::Pool {
  Pool(HttpLimits l, HttpTrust t) : limits(l), trust(std::move(t)) {
    share.reset(curl_share_init());
    if (share) {
      (void)curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Pool::lock);
      (void)curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
      (void)curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      // Connections are deliberately not shared: the share interface cannot
      // hand them between concurrent threads safely. Each idle handle keeps
      // its own instead.
      (void)curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      (void)curl_share_setopt(share.get(), CURLSHOPT_SHARE,
                              CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  // The handles refer to the share, so they go first.
  ~Pool() {
    idle.clear();
    share.reset();
  }

  static void lock(CURL* /*easy*/, curl_lock_data data,
                   curl_lock_access /*access*/, void* userp) {
    static_cast<Pool*>(userp)->locks[index(data)].lock();
  }
  static void unlock(CURL* /*easy*/, curl_lock_data data, void* userp) {
    static_cast<Pool*>(userp)->locks[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  const HttpLimits limits;
  const HttpTrust trust;
  SharePtr share;
  // One lock per kind of shared data, as the share interface expects.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Closes the idle handles' connections.
  void closeIdle() {
    std::vector<std::unique_ptr<Session::Handle>> gone;
    std::scoped_lock lock(mu);
    gone.swap(idle);
  }

  std::mutex mu;
  std::vector<std::unique_ptr<Session::Handle>> idle;  // Guarded by mu.
};

struct HttpClient::Session::Handle {
  EasyPtr easy;
  std::array<char, CURL_ERROR_SIZE> errors{};
  BodyBuffer body;
  int socketErrno = 0;  // why the last socket could not be opened
};

namespace {

// Opens the transfer's sockets close-on-exec, and notes why one cannot be
// opened, so a shortage of ours is told apart from a failure of the server.
curl_socket_t openSocket(void* clientp, curlsocktype /*purpose*/,
                         curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC,
                          address->protocol);
  if (fd < 0) {
    static_cast<HttpClient::Session::Handle*>(clientp)->socketErrno = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// The shortage (lib/shortage.h) a failed transfer met here, as an error
// number, or 0 when it failed for anything about the service. errnoAfter is
// errno as the transfer left it.
int shortageOf(CURLcode code, const HttpClient::Session::Handle& h,
               int errnoAfter) {
  if (isLocalShortage(h.socketErrno)) {
    return h.socketErrno;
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
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_FAILED_INIT:
      if (isLocalShortage(errnoAfter)) {
        return errnoAfter;
      }
      return descriptorShortage(kRequestDescriptors);
    default:
      return 0;
  }
}

// Sets every option on a clean handle for a GET of url within left, so
// nothing of an earlier request carries over. A reset keeps the handle's
// open connections.
CURLcode prepare(HttpClient::Session::Handle& h, const HttpClient::Pool& pool,
                 const std::string& url, std::chrono::milliseconds left) {
  CURL* easy = h.easy.get();
  curl_easy_reset(easy);
  h.errors[0] = '\0';
  h.body.text.clear();
  h.body.max = pool.limits.maxBody;
  h.body.overflow = false;
  h.socketErrno = 0;
  CURLcode code = CURLE_OK;
  auto set = [&code, easy](CURLoption option, auto value) {
    if (code == CURLE_OK) {
      code = curl_easy_setopt(easy, option, value);
    }
  };
  set(CURLOPT_ERRORBUFFER, h.errors.data());
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the caller, not by the transport, which would
  // follow a Location on any 3xx status and to cleartext addresses.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl would otherwise ignore SIGPIPE around its calls and use signals
  // for name lookup time-outs, neither of which is safe in threads.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!pool.trust.caFile.empty()) {
    set(CURLOPT_CAINFO, pool.trust.caFile.c_str());
  }
  if (!pool.trust.caDir.empty()) {
    set(CURLOPT_CAPATH, pool.trust.caDir.c_str());
  }
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::min(pool.limits.connect, left).count()));
  set(CURLOPT_TIMEOUT_MS,
      static_cast<long>(
          std::max<std::chrono::milliseconds::rep>(left.count(), 1)));
  set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&h));
  set(CURLOPT_WRITEFUNCTION, &appendBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&h.body));
  if (pool.share) {
    set(CURLOPT_SHARE, pool.share.get());
  }
  return code;
}

}  // namespace

HttpClient::HttpClient(HttpLimits limits)
    : HttpClient(limits, environmentTrust()) {}

HttpClient::HttpClient(HttpLimits limits, HttpTrust trust)
    : pool_(std::make_unique<Pool>(limits, std::move(trust))) {
  httpGlobalInit();
}

HttpClient::~HttpClient() = default;

HttpClient::Session HttpClient::session(
    std::chrono::steady_clock::time_point start) {
  const auto deadline = start + pool_->limits.total;
  {
    std::scoped_lock lock(pool_->mu);
    if (!pool_->idle.empty()) {
      // The most recently used handle is the likeliest to hold a connection
      // the server has not yet closed.
      std::unique_ptr<Session::Handle> handle = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return Session(pool_.get(), std::move(handle), deadline);
    }
  }
  auto handle = std::make_unique<Session::Handle>();
  handle->easy.reset(curl_easy_init());
  return Session(pool_.get(), std::move(handle), deadline);
}

Result<HttpResponse> HttpClient::get(const std::string& url) {
  return session().get(url);
}

HttpClient::Session::Session(Pool* pool, std::unique_ptr<Handle> handle,
                             std::chrono::steady_clock::time_point deadline)
    : pool_(pool), handle_(std::move(handle)), deadline_(deadline) {}

HttpClient::Session::Session(Session&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      handle_(std::move(other.handle_)),
      deadline_(other.deadline_) {}

HttpClient::Session& HttpClient::Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    Session old(std::move(*this));
    pool_ = std::exchange(other.pool_, nullptr);
    handle_ = std::move(other.handle_);
    deadline_ = other.deadline_;
  }
  return *this;
}

HttpClient::Session::~Session() {
  if (pool_ == nullptr) {
    return;
  }
  if (handle_) {
    handle_->body.text = std::string();
  }
  {
    std::scoped_lock lock(pool_->mu);
    if (handle_ && handle_->easy && pool_->idle.size() < kMaxIdleHandles) {
      pool_->idle.push_back(std::move(handle_));
    }
  }
  // Otherwise handle_ closes its connections here.
}

void HttpClient::closeIdle() { pool_->closeIdle(); }

Result<HttpResponse> HttpClient::Session::get(const std::string& url) {
  const std::string what = "GET " + url + ": ";
  if (!handle_) {
    return Error{what + "the session was moved from"};
  }
  if (!handle_->easy) {
    return Error{what + "cannot create a transfer handle"};
  }
  CURL* easy = handle_->easy.get();
  Pool& pool = *pool_;
  BodyBuffer& body = handle_->body;
  auto fail = [&](std::string text) {
    body.text = std::string();
    return Error{what + std::move(text)};
  };

  std::string target = url;
  // A shortage of ours passes as other requests end: idle connections are
  // closed, and the same request is tried again after a pause, until the
  // session's time is up.
  ShortageWait shortage(deadline_);
  for (long hops = 0;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return fail(describe(CURLE_OPERATION_TIMEDOUT, "") + " (after " +
                  std::to_string(pool.limits.total.count()) + " ms)");
    }
    const CURLcode setup = prepare(*handle_, pool, target, left);
    if (setup != CURLE_OK) {
      return fail("setting up the request: " +
                  describe(setup, handle_->errors.data()));
    }
    errno = 0;
    const CURLcode code = curl_easy_perform(easy);
    const int errnoAfter = errno;
    if (code != CURLE_OK && !body.overflow) {
      if (const int short_ = shortageOf(code, *handle_, errnoAfter);
          short_ != 0) {
        pool.closeIdle();
        if (shortage.pause()) {
          continue;  // the same request again
        }
        return fail(
            "Timeout was reached while this machine was short of "
            "resources (" +
            errnoText(short_) + "): " + describe(code, handle_->errors.data()));
      }
    }
    if (body.overflow) {
      return fail("the response body is longer than " +
                  std::to_string(body.max) + " bytes");
    }
    if (code != CURLE_OK) {
      return fail(describe(code, handle_->errors.data()));
    }
    long status = 0;  // the transport's type
    (void)curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The Location made absolute against the address that answered; null
    // when the answer has none, which makes it an answer like any other.
    char* next = nullptr;
    if (isRedirect(status)) {
      (void)curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
    }
    if (next == nullptr) {
      return HttpResponse{status, std::exchange(body.text, std::string())};
    }
    if (hops == kMaxRedirects) {
      return fail("more than " + std::to_string(kMaxRedirects) + " redirects");
    }
    if (!isHttps(next)) {
      return fail("redirect to " + std::string(next) +
                  " refused: only https addresses are followed");
    }
    target = next;
    ++hops;
    shortage.reset();
  }
}

}  // namespace lib
