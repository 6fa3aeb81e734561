#include "keybaseclient/listen.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "lib/bounded_queue.h"
#include "lib/json.h"
#include "lib/lines.h"
#include "lib/log.h"
#include "lib/process.h"
#include "lib/threads.h"

namespace keybaseclient {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kDefaultCapacity = 100;

// The kinds of record, one queue each, in the order the dispatcher visits
// them.
constexpr std::size_t kKinds = 4;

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
  State(const KeybaseClient& k, const EventHandlers& h,
        const ListenOptions& opts, const RestartPolicy& p)
      : policy(p),
        handlers(std::make_shared<const EventHandlers>(h)),
        chats(queueCapacity(opts.capacity), &notifier),
        convs(queueCapacity(opts.capacity), &notifier),
        payments(queueCapacity(opts.capacity), &notifier),
        errors(queueCapacity(opts.capacity), &notifier),
        threads(lib::ThreadCache::Options{.stackSize = kHandlerStackSize}) {
    argv.push_back(k.path);
    std::vector<std::string> args = listenArgs(h, opts);
    argv.insert(argv.end(), args.begin(), args.end());
  }

  // The listener thread.
  void listenForever();
  void listenLoop();
  bool readClient(lib::Child& child);
  bool queue(Event&& event);
  bool pauseFor(milliseconds d);

  // The dispatcher.
  void dispatchLoop();
  bool takeOne(std::size_t kind);
  template <class T, class Slot>
  bool handOut(lib::BoundedQueue<T>& queue, Slot EventHandlers::*slot);

  void stop();

  std::vector<std::string> argv;
  const RestartPolicy policy;
  // Shared with the handler threads, which may outlive the listener.
  const std::shared_ptr<const EventHandlers> handlers;

  lib::Notifier notifier;
  lib::BoundedQueue<ChatMessage> chats;
  lib::BoundedQueue<ConversationSummary> convs;
  lib::BoundedQueue<PaymentNotification> payments;
  lib::BoundedQueue<DecodeError> errors;
  lib::ThreadCache threads;

  std::atomic<bool> stopFlag{false};
  std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;        // Guarded by mu.
  lib::Child* child = nullptr;  // Guarded by mu. The client being read.

  std::thread listener;
};

void Listener::State::listenForever() {
  for (;;) {
    try {
      listenLoop();
      return;
    } catch (const std::exception& e) {
      lib::log(std::string("event listener: ") + e.what());
    } catch (...) {
      lib::log("event listener: unknown exception");
    }
    if (!pauseFor(policy.firstPause)) {
      return;
    }
  }
}

void Listener::State::listenLoop() {
  milliseconds pause = policy.firstPause;
  while (!stopFlag.load()) {
    const Clock::time_point started = Clock::now();
    bool wrote = false;
    if (auto c = lib::spawnReader(argv)) {
      wrote = readClient(*c);
    }
    // A client that writes nothing and ends at once (logged out, broken) is
    // treated like one that cannot be started, so it is not restarted in a
    // busy loop.
    if (wrote || Clock::now() - started >= policy.shortRun) {
      pause = policy.firstPause;
      continue;
    }
    if (!pauseFor(pause)) {
      return;
    }
    pause = std::min(pause * 2, policy.maxPause);
  }
}

// Reads the client's output to its end and reaps it. Returns whether it
// wrote a line.
bool Listener::State::readClient(lib::Child& c) {
  {
    std::scoped_lock lock(mu);
    if (stopping) {
      return false;  // ~Child kills and reaps it
    }
    child = &c;
  }
  bool wrote = false;
  {
    lib::LineReader reader(c.output(), lib::LineReader::kMaxEventLine);
    for (;;) {
      auto line = reader.next();
      if (!line || !*line) {
        break;  // end of output; a read error counts as the end
      }
      wrote = true;
      if (auto event = decodeEvent(**line)) {
        if (!queue(std::move(*event))) {
          break;  // stopped
        }
      }
    }
    wrote = wrote || reader.droppedLines() > 0;
  }
  {
    std::scoped_lock lock(mu);
    child = nullptr;
  }
  // Closing our end first means a client we stopped reading (after a read
  // error) fails its next write instead of blocking us here for ever.
  c.output().reset();
  (void)c.wait();  // the exit status does not matter
  return wrote;
}

bool Listener::State::queue(Event&& event) {
  if (auto* m = std::get_if<ChatMessage>(&event)) {
    return chats.push(std::move(*m));
  }
  if (auto* s = std::get_if<ConversationSummary>(&event)) {
    return convs.push(std::move(*s));
  }
  if (auto* n = std::get_if<PaymentNotification>(&event)) {
    return payments.push(std::move(*n));
  }
  return errors.push(std::move(std::get<DecodeError>(event)));
}

// Waits d, or less if stopped. Returns false when stopped.
bool Listener::State::pauseFor(milliseconds d) {
  std::unique_lock lock(mu);
  return !stopped.wait_for(lock, d, [&] { return stopping; });
}

void Listener::State::dispatchLoop() {
  std::size_t first = 0;  // visited first next time, so no kind starves
  while (!stopFlag.load()) {
    const std::uint64_t seen = notifier.epoch();
    bool took = false;
    for (std::size_t i = 0; i < kKinds && !took; ++i) {
      const std::size_t kind = (first + i) % kKinds;
      try {
        took = takeOne(kind);
      } catch (const std::exception& e) {
        // Out of memory for this record; the next ones may fare better.
        lib::log(std::string("event dispatcher: ") + e.what());
        took = true;
      } catch (...) {
        lib::log("event dispatcher: unknown exception");
        took = true;
      }
      if (took) {
        first = (kind + 1) % kKinds;
      }
    }
    // Sleeps until the listener queues a record; the listener wakes it only
    // when it really sleeps, so a steady stream costs no system call here.
    if (!took && !notifier.wait(seen)) {
      return;
    }
  }
}

bool Listener::State::takeOne(std::size_t kind) {
  switch (kind) {
    case 0:
      return handOut(chats, &EventHandlers::chat);
    case 1:
      return handOut(convs, &EventHandlers::conversation);
    case 2:
      return handOut(payments, &EventHandlers::payment);
    default:
      return handOut(errors, &EventHandlers::error);
  }
}

// Takes the oldest record of queue, if any, and starts its handler. Returns
// whether a record was taken.
template <class T, class Slot>
bool Listener::State::handOut(lib::BoundedQueue<T>& q,
                              Slot EventHandlers::*slot) {
  std::optional<T> record = q.tryPop();
  if (!record) {
    return false;
  }
  if (!((*handlers).*slot)) {
    return true;  // nobody takes this kind
  }
  lib::Status started = threads.run(
      [h = handlers, slot, r = std::move(*record)] { ((*h).*slot)(r); });
  if (!started) {
    lib::log("event dispatcher: " + started.error().text);
  }
  return true;
}

void Listener::State::stop() {
  {
    std::scoped_lock lock(mu);
    stopping = true;
    stopFlag.store(true);
    if (child != nullptr) {
      child->signal(SIGKILL);
    }
  }
  stopped.notify_all();
  notifier.close();
  chats.close();
  convs.close();
  payments.close();
  errors.close();
}

Listener::Listener(const KeybaseClient& k, const EventHandlers& handlers,
                   const ListenOptions& opts, const RestartPolicy& policy)
    : state_(std::make_unique<State>(k, handlers, opts, policy)) {
  // The bot cannot work without this thread, so a refusal is waited out.
  for (milliseconds pause{1};; pause = std::min(pause * 2, milliseconds{100})) {
    try {
      state_->listener =
          std::thread([s = state_.get()] { s->listenForever(); });
      return;
    } catch (const std::system_error& e) {
      lib::log(std::string("cannot start the event listener: ") + e.what());
    }
    std::this_thread::sleep_for(pause);
  }
}

Listener::~Listener() {
  state_->stop();
  state_->listener.join();
}

void Listener::dispatch() { state_->dispatchLoop(); }

void Listener::stop() { state_->stop(); }

void listen(const KeybaseClient& k, const EventHandlers& handlers,
            const ListenOptions& opts) {
  Listener listener(k, handlers, opts);
  listener.dispatch();  // nothing stops it
}

}  // namespace keybaseclient
