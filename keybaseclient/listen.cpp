#include "keybaseclient/listen.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "keybaseclient/budget.h"
#include "lib/json_writer.h"
#include "lib/lines.h"
#include "lib/log.h"
#include "lib/process.h"
#include "lib/work_queue.h"

#include <malloc.h>

namespace keybaseclient {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kDefaultCapacity = 100;

// Records decoded from one read of the client's output go to the queues
// together, up to this many.
constexpr std::size_t kBatch = 64;

// One record and the handlers, which it shares with the stream: handler
// threads may outlive the listener. Its kind is its index in Event.
class RecordJob final : public lib::WorkQueue::Job {
 public:
  RecordJob(std::shared_ptr<const EventHandlers> handlers, Event&& record)
      : Job(record.index()),
        handlers_(std::move(handlers)),
        record_(std::move(record)) {}

  void run() override {
    std::visit([this](const auto& r) { call(r); }, record_);
  }

 private:
  void call(const ChatMessage& r) const { handlers_->chat(r); }
  void call(const ConversationSummary& r) const { handlers_->conversation(r); }
  void call(const PaymentNotification& r) const { handlers_->payment(r); }
  void call(const DecodeError& r) const { handlers_->error(r); }

  std::shared_ptr<const EventHandlers> handlers_;
  Event record_;
};

bool slotFilled(const EventHandlers& h, std::size_t kind) {
  switch (kind) {
    case 0:
      return static_cast<bool>(h.chat);
    case 1:
      return static_cast<bool>(h.conversation);
    case 2:
      return static_cast<bool>(h.payment);
    default:
      return static_cast<bool>(h.error);
  }
}

// Gives memory freed by a burst of handlers back to the system.
void trimMemory() { (void)::malloc_trim(0); }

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
        work(lib::WorkQueue::Options{
            .kinds = std::variant_size_v<Event>,
            .capacity = queueCapacity(opts.capacity),
            .stackSize = kHandlerStackSize,
            .budget = [] { return handlerBudget(measureRoom()); },
            .onQuiet = trimMemory}),
        onStreamState(opts.onStreamState) {
    argv.push_back(k.path);
    std::vector<std::string> args = listenArgs(h, opts);
    argv.insert(argv.end(), args.begin(), args.end());
    batch.reserve(kBatch);
  }

  // The listener thread.
  void listenForever();
  void listenLoop();
  bool readClient(lib::Child& child, std::string& exit);
  void report(const StreamState& state);
  bool flush();
  bool pauseFor(milliseconds d);

  void stop();

  std::vector<std::string> argv;
  const RestartPolicy policy;
  // Shared with the handler threads, which may outlive the listener.
  const std::shared_ptr<const EventHandlers> handlers;
  // The four queues, one per kind of record, and the handler threads.
  lib::WorkQueue work;
  std::vector<std::unique_ptr<lib::WorkQueue::Job>> batch;  // the listener's
  const std::function<void(const StreamState&)> onStreamState;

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
    StreamState state{.phase = StreamState::Phase::ended};
    if (auto c = lib::spawnReader(argv)) {
      report({.phase = StreamState::Phase::running});
      wrote = readClient(*c, state.reason);
    } else {
      state = {.phase = StreamState::Phase::cannotStart,
               .reason = c.error().text};
    }
    state.wroteLines = wrote;
    // A client that writes nothing and ends at once (logged out, broken) is
    // treated like one that cannot be started, so it is not restarted in a
    // busy loop.
    if (wrote || Clock::now() - started >= policy.shortRun) {
      pause = policy.firstPause;
      report(state);
      continue;
    }
    state.nextTry = pause;
    report(state);
    if (!pauseFor(pause)) {
      return;
    }
    pause = std::min(pause * 2, policy.maxPause);
  }
}

// Tells the observer, if any, unless the stream is being stopped.
void Listener::State::report(const StreamState& state) {
  if (onStreamState && !stopFlag.load()) {
    onStreamState(state);
  }
}

// Reads the client's output to its end and reaps it. Returns whether it
// wrote a line; exit tells how it ended (empty for status 0).
bool Listener::State::readClient(lib::Child& c, std::string& exit) {
  {
    std::scoped_lock lock(mu);
    if (stopping) {
      return false;  // ~Child kills and reaps it
    }
    child = &c;
  }
  bool wrote = false;
  {
    lib::LineReader reader(c.output(), kMaxEventLine);
    for (;;) {
      auto line = reader.next();
      if (!line || !*line) {
        break;  // end of output; a read error counts as the end
      }
      wrote = true;
      if (auto event = decodeEvent(**line);
          event && slotFilled(*handlers, event->index())) {
        batch.push_back(
            std::make_unique<RecordJob>(handlers, std::move(*event)));
      }
      // The records of one read go together, before the next read waits.
      if ((batch.size() >= kBatch || !reader.ready()) && !flush()) {
        break;  // stopped
      }
    }
    (void)flush();  // the last lines, at the end of the output
    wrote = wrote || reader.droppedLines() > 0;
  }
  {
    std::scoped_lock lock(mu);
    child = nullptr;
  }
  // Closing our end first means a client we stopped reading (after a read
  // error) fails its next write instead of blocking us here for ever.
  c.output().reset();
  if (lib::Status s = c.wait(); !s) {
    exit = s.error().text;  // only the observer looks at it
  }
  return wrote;
}

// Queues the batch; false once stopped.
bool Listener::State::flush() { return batch.empty() || work.push(batch); }

// Waits d, or less if stopped. Returns false when stopped.
bool Listener::State::pauseFor(milliseconds d) {
  std::unique_lock lock(mu);
  return !stopped.wait_for(lock, d, [&] { return stopping; });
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
  work.close();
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

void Listener::dispatch() { state_->work.run(); }

void Listener::stop() { state_->stop(); }

void listen(const KeybaseClient& k, const EventHandlers& handlers,
            const ListenOptions& opts) {
  Listener listener(k, handlers, opts);
  listener.dispatch();  // nothing stops it
}

}  // namespace keybaseclient
