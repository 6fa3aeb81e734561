#include "keybaseclient/listen.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "keybaseclient/client.h"
#include "lib/json_writer.h"
#include "lib/lines.h"
#include "lib/log.h"
#include "lib/process.h"
#include "lib/work_queue.h"

namespace keybaseclient {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kDefaultCapacity = 100;

// Lines decoded before they are offered to the queues together.
constexpr std::size_t kBatch = 16;

// Lines one turn of the reading takes at most, while more are ready and the
// queues have room: one batch, whose handlers then run one after another on
// the reading thread (unless they block), or, while the handlers that run
// all block, kTurn, so that the threads the queue then adds for the records
// waiting find enough of them.
constexpr std::size_t kTurn = 256;

constexpr std::size_t kKinds = 4;  // one queue per EventKind

// One decoded line and the handlers. The handlers belong to the stream,
// which the work queue owns until its last worker has ended, so they outlive
// every job.
class RecordJob final : public lib::WorkQueue::Job {
 public:
  explicit RecordJob(const EventHandlers& handlers) : handlers_(handlers) {}

  DecodedLine& line() { return line_; }

  void run() override {
    line_.visit([this](const auto& r) { call(r); });
  }

 private:
  void call(const ChatMessage& r) const { handlers_.chat(r); }
  void call(const ConversationSummary& r) const { handlers_.conversation(r); }
  void call(const PaymentNotification& r) const { handlers_.payment(r); }
  void call(const DecodeError& r) const { handlers_.error(r); }

  const EventHandlers& handlers_;
  DecodedLine line_;
};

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

// What the listener and the stream share: whether it stops, and the client
// being read, so that stopping can end it.
struct Control {
  std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;        // Guarded by mu.
  lib::Child* child = nullptr;  // Guarded by mu.

  // Waits d, or less if stopped. Returns false when stopped.
  bool pauseFor(milliseconds d) {
    std::unique_lock lock(mu);
    return !stopped.wait_for(lock, d, [&] { return stopping; });
  }
  bool isStopping() {
    std::scoped_lock lock(mu);
    return stopping;
  }
};

// The client's event stream as the work queue's source: each feed() reads
// one batch of lines (starting the client first when none runs) and offers
// their records.
class Stream final : public lib::WorkQueue::Source {
 public:
  Stream(std::vector<std::string> argv, const RestartPolicy& policy,
         std::shared_ptr<const EventHandlers> handlers,
         std::function<void(const StreamState&)> observer,
         std::shared_ptr<Control> control)
      : argv_(std::move(argv)),
        policy_(policy),
        handlers_(std::move(handlers)),
        observer_(std::move(observer)),
        control_(std::move(control)),
        pause_(policy.firstPause) {
    batch_.reserve(kBatch);
  }

  bool feed(lib::WorkQueue::Feeder& feeder) override {
    try {
      return feedOnce(feeder);
    } catch (const std::exception& e) {
      lib::log(std::string("event listener: ") + e.what());
    } catch (...) {
      lib::log("event listener: unknown exception");
    }
    // Whatever it was, the client starts again after a pause.
    endRun();
    return control_->pauseFor(policy_.firstPause);
  }

 private:
  bool feedOnce(lib::WorkQueue::Feeder& feeder);
  bool start();
  void readBatch();
  bool finishRun();
  void endRun();
  void report(const StreamState& state);

  const std::vector<std::string> argv_;
  const RestartPolicy policy_;
  const std::shared_ptr<const EventHandlers> handlers_;
  const std::function<void(const StreamState&)> observer_;
  const std::shared_ptr<Control> control_;

  // The run being read, if any.
  std::optional<lib::Child> child_;
  std::optional<lib::LineReader> reader_;
  Clock::time_point started_{};
  bool wrote_ = false;
  bool ended_ = false;  // the output of this run has ended
  milliseconds pause_;  // the pause after the next quick quiet run
  // Records read, not yet taken by the queue (it was full).
  std::vector<std::unique_ptr<lib::WorkQueue::Job>> batch_;
};

bool Stream::feedOnce(lib::WorkQueue::Feeder& feeder) {
  if (!batch_.empty()) {
    if (!feeder.offer(batch_)) {
      return true;  // still no room: again once there is
    }
  }
  if (control_->isStopping()) {
    endRun();
    return false;
  }
  if (!child_ && !start()) {
    return !control_->isStopping();
  }
  const std::size_t turn = feeder.jobsBlock() ? kTurn : kBatch;
  for (std::size_t read = 0; !ended_ && batch_.empty() && read < turn;
       read += kBatch) {
    // The first batch waits for input; the others take only what is here.
    if (read > 0 && !reader_->ready()) {
      break;
    }
    readBatch();
    (void)feeder.offer(batch_);
  }
  if (ended_ && batch_.empty()) {
    return finishRun();
  }
  return true;
}

// Starts the client. false when it cannot be started (after the pause that
// follows) or the stream stops.
bool Stream::start() {
  started_ = Clock::now();
  wrote_ = false;
  ended_ = false;
  auto c = lib::spawnReader(argv_);
  if (!c) {
    StreamState state{.phase = StreamState::Phase::CannotStart,
                      .error = c.error(),
                      .nextTry = pause_};
    report(state);
    const milliseconds pause = pause_;
    pause_ = std::min(pause_ * 2, policy_.maxPause);
    (void)control_->pauseFor(pause);
    return false;
  }
  child_.emplace(std::move(*c));
  {
    std::scoped_lock lock(control_->mu);
    if (control_->stopping) {
      child_.reset();  // ~Child kills and reaps it
      return false;
    }
    control_->child = &*child_;
  }
  reader_.emplace(child_->output(), kMaxEventLine);
  report({.phase = StreamState::Phase::Running});
  return true;
}

// Reads up to a batch of lines, waiting for the first only, and decodes
// them into batch_.
void Stream::readBatch() {
  for (std::size_t n = 0; n < kBatch; ++n) {
    if (n > 0 && !reader_->ready()) {
      return;  // the records read so far go first, before the next read
    }
    auto line = reader_->next();
    if (!line || !*line) {
      ended_ = true;  // end of output; a read error counts as the end
      wrote_ = wrote_ || reader_->droppedLines() > 0;
      return;
    }
    if (!wrote_) {
      // The client is at work, and stays so: what it holds now is what a
      // run of it costs, seen surely, where a short run may be looked at
      // before it started its threads or after it ended.
      noteClientRun(lib::usageOf(child_->pid()), true);
    }
    wrote_ = true;
    // The record is decoded where it stays until its handler has run.
    auto job = std::make_unique<RecordJob>(*handlers_);
    const std::optional<EventKind> kind = job->line().decode(**line);
    if (!kind || !slotFilled(*handlers_, *kind)) {
      continue;
    }
    job->setKind(static_cast<std::size_t>(*kind));
    batch_.push_back(std::move(job));
  }
}

// After the output ended and every record went to the queue: waits for the
// client (killing it when it lingers), reports how it ended and decides
// when to start again. Returns false when stopped.
bool Stream::finishRun() {
  {
    std::scoped_lock lock(control_->mu);
    control_->child = nullptr;
  }
  reader_.reset();
  // Closing our end first means a client we stopped reading (after a read
  // error) fails its next write instead of blocking.
  child_->output().reset();
  StreamState state{.phase = StreamState::Phase::Ended};
  // The client gets its grace to exit, in slices, so that stopping the
  // stream meanwhile need not wait for all of it.
  std::optional<lib::Status> exit;
  for (auto waited = milliseconds{0};
       !exit && waited < policy_.exitGrace && !control_->isStopping();) {
    const milliseconds slice =
        std::min(milliseconds{100}, policy_.exitGrace - waited);
    exit = child_->waitWithin(slice);
    waited += slice;
  }
  if (!exit) {
    state.error =
        lib::Error{"its output ended, but it did not exit within " +
                   std::to_string(policy_.exitGrace.count()) + " ms; killed"};
  } else if (!*exit) {
    state.error = exit->error();
  }
  child_.reset();  // kills and reaps a client that did not exit
  state.wroteLines = wrote_;
  if (control_->isStopping()) {
    return false;
  }
  // A client that writes nothing and ends at once (logged out, broken) is
  // treated like one that cannot be started, so it is not restarted in a
  // busy loop.
  if (wrote_ || Clock::now() - started_ >= policy_.shortRun) {
    pause_ = policy_.firstPause;
    report(state);
    return true;
  }
  state.nextTry = pause_;
  report(state);
  const milliseconds pause = pause_;
  pause_ = std::min(pause_ * 2, policy_.maxPause);
  return control_->pauseFor(pause);
}

// Drops the run being read, if any: the client is killed and reaped.
void Stream::endRun() {
  {
    std::scoped_lock lock(control_->mu);
    control_->child = nullptr;
  }
  reader_.reset();
  child_.reset();
  batch_.clear();
}

// Tells the observer, if any, unless the stream is being stopped.
void Stream::report(const StreamState& state) {
  if (observer_ && !control_->isStopping()) {
    observer_(state);
  }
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
  State(const KeybaseClient& k, const EventHandlers& h,
        const ListenOptions& opts, const RestartPolicy& p)
      : control(std::make_shared<Control>()),
        work(options(opts),
             std::make_unique<Stream>(commandLine(k, h, opts), p,
                                      std::make_shared<const EventHandlers>(h),
                                      opts.onStreamState, control)) {}

  static lib::WorkQueue::Options options(const ListenOptions& opts) {
    lib::WorkQueue::Options o{.kinds = kKinds,
                              .capacity = queueCapacity(opts.capacity)};
    if (opts.handlerStack > 0) {
      o.stackSize = opts.handlerStack;
    }
    if (opts.handlerBudget) {
      o.budget = opts.handlerBudget;
    }
    o.onQuiet = opts.onQuiet;
    o.beatEvery = opts.beatEvery;
    o.onBeat = opts.onBeat;
    return o;
  }

  static std::vector<std::string> commandLine(const KeybaseClient& k,
                                              const EventHandlers& h,
                                              const ListenOptions& opts) {
    std::vector<std::string> argv = {k.path};
    std::vector<std::string> args = listenArgs(h, opts);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  void stop() {
    {
      std::scoped_lock lock(control->mu);
      control->stopping = true;
      if (control->child != nullptr) {
        control->child->signal(SIGKILL);
      }
    }
    control->stopped.notify_all();
    work.close();
  }

  const std::shared_ptr<Control> control;
  lib::WorkQueue work;
};

Listener::Listener(const KeybaseClient& k, const EventHandlers& handlers,
                   const ListenOptions& opts, const RestartPolicy& policy)
    : state_(std::make_unique<State>(k, handlers, opts, policy)) {}

Listener::~Listener() { state_->stop(); }

void Listener::dispatch() { state_->work.run(); }

void Listener::stop() { state_->stop(); }

void listen(const KeybaseClient& k, const EventHandlers& handlers,
            const ListenOptions& opts) {
  Listener listener(k, handlers, opts);
  listener.dispatch();  // nothing stops it
}

}  // namespace keybaseclient
