#include "keybaseclient/listen.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "keybaseclient/client.h"
#include "lib/admission.h"
#include "lib/json_writer.h"
#include "lib/lines.h"
#include "lib/log.h"
#include "lib/process.h"
#include "lib/shortage.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

namespace keybaseclient {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kDefaultCapacity = 100;
constexpr std::size_t kKinds = 4;  // one queue per EventKind

// How often the budget is asked while handlers run.
constexpr milliseconds kBudgetEvery{1000};
// How long the stream is quiet before onQuiet.
constexpr milliseconds kQuietTime{2000};

// The handler slot for records of type E.
template <class E>
const Handler<E>& slotFor(const EventHandlers& h) {
  if constexpr (std::is_same_v<E, ChatMessage>) {
    return h.chat;
  } else if constexpr (std::is_same_v<E, ConversationSummary>) {
    return h.conversation;
  } else if constexpr (std::is_same_v<E, PaymentNotification>) {
    return h.payment;
  } else {
    return h.error;
  }
}

// One event that gets a handler, kept until the handler has finished: just
// its own record, however large the others are.
struct Record {
  Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  virtual ~Record() = default;
  // The handler's coroutine for the event, not yet started.
  virtual lib::Async<void> handle(const EventHandlers& h) const = 0;
};
template <class E>
struct RecordOf final : Record {
  explicit RecordOf(E&& e) : event(std::move(e)) {}
  lib::Async<void> handle(const EventHandlers& h) const override {
    return slotFor<E>(h)(event);
  }
  E event;
};
using RecordPtr = std::unique_ptr<Record>;

RecordPtr recordOf(DecodedLine& line) {
  RecordPtr r;
  line.visitToMove([&](auto&& e) {
    using E = std::decay_t<decltype(e)>;
    r = std::make_unique<RecordOf<E>>(std::forward<decltype(e)>(e));
  });
  return r;
}

bool slotFilled(const EventHandlers& h, EventKind kind) {
  switch (kind) {
    case EventKind::Chat:
      return static_cast<bool>(h.chat);
    case EventKind::Conversation:
      return static_cast<bool>(h.conversation);
    case EventKind::Payment:
      return static_cast<bool>(h.payment);
    case EventKind::Error:
      return static_cast<bool>(h.error);
  }
  return false;
}

}  // namespace

std::vector<std::string> listenArgs(const EventHandlers& handlers,
                                    const ListenOptions& opts) {
  std::vector<std::string> args = {"chat", "api-listen"};
  if (handlers.payment) {
    args.emplace_back("--wallet");
  }
  if (handlers.conversation) {
    args.emplace_back("--convs");
  }
  if (opts.local) {
    args.emplace_back("--local");
  }
  if (opts.hideExploding) {
    args.emplace_back("--hide-exploding");
  }
  if (opts.dev) {
    args.emplace_back("--dev");
  }
  if (!opts.filterChannels.empty()) {
    lib::json::Writer w;
    w.beginArray();
    for (const ChannelRef& c : opts.filterChannels) {
      writeChannelRef(w, c);
    }
    w.endArray();
    args.emplace_back("--filter-channels");
    args.push_back(w.take());
  }
  if (!opts.filterChannel.name.empty()) {
    lib::json::Writer w;
    writeChannelRef(w, opts.filterChannel);
    args.emplace_back("--filter-channel");
    args.push_back(w.take());
  }
  return args;
}

std::size_t queueCapacity(int capacity) {
  return capacity < 1 ? kDefaultCapacity : static_cast<std::size_t>(capacity);
}

struct Listener::State {
  State(const KeybaseClient& k, const EventHandlers& h, const ListenOptions& o,
        const RestartPolicy& p)
      : handlers(h),
        opts(o),
        policy(p),
        argv(commandLine(k, h, o)),
        admission(kKinds, queueCapacity(o.capacity)),
        pause(p.firstPause) {}

  static std::vector<std::string> commandLine(const KeybaseClient& k,
                                              const EventHandlers& h,
                                              const ListenOptions& opts) {
    std::vector<std::string> argv = {k.path};
    std::vector<std::string> args = listenArgs(h, opts);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  lib::Async<void> run();
  lib::Async<void> readRun(lib::LoopChild& child);
  lib::Async<void> finishRun(lib::LoopChild& child,
                             lib::Clock::time_point started);
  lib::Async<bool> pauseFor(milliseconds d);
  void startRecord(std::size_t kind, RecordPtr r);
  void handlerEnded(std::size_t kind, const std::exception_ptr& e);
  lib::Async<void> keepTime();
  void admit();
  void askBudget();
  // Whether the chat handler wants line (a chat record).
  bool wanted(const DecodedLine& line) const {
    bool want = true;
    if (handlers.chatWanted) {
      line.visit([&](const auto& m) {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, ChatMessage>) {
          want = handlers.chatWanted(m);
        }
      });
    }
    return want;
  }
  void report(const StreamState& state) {
    if (opts.onStreamState && !stopping) {
      opts.onStreamState(state);
    }
  }

  const EventHandlers handlers;
  const ListenOptions opts;
  const RestartPolicy policy;
  const std::vector<std::string> argv;
  lib::Admission<RecordPtr> admission;
  lib::Executor ex;
  bool stopping = false;
  lib::LoopChild* child = nullptr;  // the client being read, if any
  // Signalled when handlers finish (a queue may have room), the room a
  // waiter wanted came, or the stream stops.
  std::optional<lib::Signal> changed;
  std::optional<lib::Signal> stopped;
  // A record read that found its queue full, held until there is room.
  std::optional<std::pair<std::size_t, RecordPtr>> held;
  bool wrote = false;
  milliseconds pause;
  lib::Clock::time_point lastBudget{};
  lib::Clock::time_point lastActivity{};
  bool ranSinceQuiet = false;
  std::size_t handlersAlive = 0;
  bool keepingTime = false;
};

// Hands out what the budget, the shares and the room allow.
void Listener::State::admit() {
  if (stopping) {
    return;
  }
  if (admission.running() > 0 &&
      lib::Clock::now() - lastBudget >= kBudgetEvery) {
    askBudget();
  }
  // While anything waits for room, nothing new is taken on: what waits
  // gets the room first, and reading waits with it.
  while (lib::roomWait(ex).waiting() == 0) {
    std::optional<std::pair<std::size_t, RecordPtr>> next = admission.next();
    if (!next) {
      break;
    }
    startRecord(next->first, std::move(next->second));
  }
}

void Listener::State::askBudget() {
  lastBudget = lib::Clock::now();
  if (opts.handlerBudget) {
    admission.setBudget(opts.handlerBudget());
  }
}

// Starts r's handler. The record is kept by what runs once the handler
// has ended, so that the handler's own coroutine is all that waits.
void Listener::State::startRecord(std::size_t kind, RecordPtr r) {
  ++handlersAlive;
  ranSinceQuiet = true;
  lastActivity = lib::Clock::now();
  std::optional<lib::Async<void>> run;
  try {
    // A handler may do some of its work as it is made (no memory for it,
    // say): that ends it as an exception thrown while it runs would.
    run.emplace(r->handle(handlers));
  } catch (...) {
    // admit(), which called this, goes on with the next record.
    r.reset();
    handlerEnded(kind, std::current_exception());
    return;
  }
  asio::co_spawn(
      ex, std::move(*run),
      [this, kind, r = std::move(r)](const std::exception_ptr& e) mutable {
        r.reset();
        handlerEnded(kind, e);
        admit();
      });
}

// After a handler ended, with the exception that ended it, if any: logged,
// and its place given back.
void Listener::State::handlerEnded(std::size_t kind,
                                   const std::exception_ptr& e) {
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      lib::log(std::string("event handler: ") + x.what());
    } catch (...) {
      lib::log("event handler: unknown exception");
    }
  }
  admission.finished(kind);
  --handlersAlive;
  lastActivity = lib::Clock::now();
  changed->notifyAll();
}

// Waits d, or less if stopped. Returns false when stopped.
lib::Async<bool> Listener::State::pauseFor(milliseconds d) {
  if (stopping) {
    co_return false;
  }
  (void)co_await stopped->wait(lib::Clock::now() + d);
  co_return !stopping;
}

// The budget every second while handlers run, the quiet-time call and the
// watchdog's beats.
lib::Async<void> Listener::State::keepTime() {
  const milliseconds tick = opts.beatEvery > milliseconds{0}
                                ? std::min(opts.beatEvery, milliseconds{500})
                                : milliseconds{500};
  lib::Clock::time_point lastBeat = lib::Clock::now();
  keepingTime = true;
  while (!stopping) {
    (void)co_await stopped->wait(lib::Clock::now() + tick);
    if (stopping) {
      break;
    }
    const auto now = lib::Clock::now();
    if (admission.running() > 0 && now - lastBudget >= kBudgetEvery) {
      askBudget();
    }
    admit();
    if (opts.onBeat && opts.beatEvery > milliseconds{0} &&
        now - lastBeat >= opts.beatEvery) {
      lastBeat = now;
      opts.onBeat();
    }
    if (opts.onQuiet && ranSinceQuiet && admission.running() == 0 &&
        now - lastActivity >= kQuietTime) {
      ranSinceQuiet = false;
      co_await opts.onQuiet();
    }
  }
  keepingTime = false;
  changed->notifyAll();
}

lib::Async<void> Listener::State::run() {
  ex = co_await asio::this_coro::executor;
  changed.emplace();
  stopped.emplace();
  askBudget();
  lib::spawnDetached(ex, keepTime());
  while (!stopping) {
    const lib::Clock::time_point started = lib::Clock::now();
    wrote = false;
    auto starting = lib::startReader(argv);
    lib::Result<lib::LoopChild> c = co_await std::move(starting);
    if (stopping) {
      break;
    }
    if (!c) {
      report({.phase = StreamState::Phase::CannotStart,
              .error = c.error(),
              .nextTry = pause});
      const milliseconds wait = pause;
      pause = std::min(pause * 2, policy.maxPause);
      (void)co_await pauseFor(wait);
      continue;
    }
    child = &*c;
    report({.phase = StreamState::Phase::Running});
    co_await readRun(*c);
    co_await finishRun(*c, started);
    child = nullptr;
  }
  admission.clear();
  held.reset();
  // Handlers still running finish with what they hold.
  while (handlersAlive > 0 || keepingTime) {
    (void)co_await changed->wait();
  }
}

// Reads the run's lines until its output ends. Every record of a read is
// queued, and the handlers it allows started, before the next read.
lib::Async<void> Listener::State::readRun(lib::LoopChild& c) {
  lib::LineReader lines(kMaxEventLine);
  for (;;) {
    // The records read so far go to their queues, waiting for room there.
    for (;;) {
      if (held) {
        while (!stopping && (admission.full(held->first) ||
                             lib::roomWait(ex).waiting() > 0)) {
          admit();
          if (!admission.full(held->first) &&
              lib::roomWait(ex).waiting() == 0) {
            break;
          }
          (void)co_await changed->wait(lib::Clock::now() + milliseconds{100});
        }
        if (stopping) {
          co_return;
        }
        (void)admission.offer(held->first, held->second);
        held.reset();
      }
      std::optional<std::string_view> line = lines.take();
      if (!line) {
        break;
      }
      if (!wrote) {
        // The client is at work, and stays so: what it holds now is what
        // a run of it costs.
        if (opts.onClientAtWork) {
          opts.onClientAtWork(lib::usageOf(c.pid()).bytes);
        }
      }
      wrote = true;
      DecodedLine decoded;
      const std::optional<EventKind> kind = decoded.decode(*line);
      if (!kind || !slotFilled(handlers, *kind) ||
          (*kind == EventKind::Chat && !wanted(decoded))) {
        continue;
      }
      RecordPtr r = recordOf(decoded);
      const auto k = static_cast<std::size_t>(*kind);
      if (!admission.offer(k, r)) {
        held.emplace(k, std::move(r));
      }
    }
    admit();
    if (lines.atEnd() || stopping) {
      co_return;
    }
    // The handlers just started, and whatever else waits, get their turn
    // before the next read, which a client that writes fast would
    // otherwise always find ready.
    co_await asio::post(ex, asio::use_awaitable);
    const std::span<char> space = lines.space();
    lib::Result<std::size_t> n = co_await c.read(space.data(), space.size());
    if (!n || *n == 0) {
      // End of output; a read error counts as the end.
      wrote = wrote || lines.droppedLines() > 0;
      lines.end();
    } else {
      lines.commit(*n);
    }
  }
}

// After the output ended: waits for the client (killing it when it
// lingers), reports how it ended and decides when to start again.
lib::Async<void> Listener::State::finishRun(lib::LoopChild& c,
                                            lib::Clock::time_point started) {
  // Closing our end first means a client we stopped reading (after a read
  // error) fails its next write instead of blocking.
  c.closeOutput();
  StreamState state{.phase = StreamState::Phase::Ended};
  std::optional<lib::Status> exit;
  if (!stopping) {
    exit = co_await c.waitWithin(policy.exitGrace);
  }
  if (stopping) {
    co_return;  // ~LoopChild kills and reaps it
  }
  if (!exit) {
    state.error =
        lib::Error{"its output ended, but it did not exit within " +
                   std::to_string(policy.exitGrace.count()) + " ms; killed"};
    c.kill();
  } else if (!*exit) {
    state.error = exit->error();
  }
  state.wroteLines = wrote;
  // A client that writes nothing and ends at once (logged out, broken) is
  // treated like one that cannot be started, so it is not restarted in a
  // busy loop.
  if (wrote || lib::Clock::now() - started >= policy.shortRun) {
    pause = policy.firstPause;
    report(state);
    co_return;
  }
  state.nextTry = pause;
  report(state);
  const milliseconds wait = pause;
  pause = std::min(pause * 2, policy.maxPause);
  (void)co_await pauseFor(wait);
}

Listener::Listener(const KeybaseClient& k, const EventHandlers& handlers,
                   const ListenOptions& opts, const RestartPolicy& policy)
    : state_(std::make_unique<State>(k, handlers, opts, policy)) {}

Listener::~Listener() = default;

lib::Async<void> Listener::run() { co_await state_->run(); }

void Listener::stop() {
  State& s = *state_;
  s.stopping = true;
  if (s.child != nullptr) {
    s.child->kill();
  }
  if (s.changed) {
    s.changed->notifyAll();
  }
  if (s.stopped) {
    s.stopped->notifyAll();
  }
}

lib::Async<void> listen(const KeybaseClient& k, const EventHandlers& handlers,
                        const ListenOptions& opts) {
  Listener listener(k, handlers, opts);
  co_await listener.run();  // nothing stops it
}

}  // namespace keybaseclient
