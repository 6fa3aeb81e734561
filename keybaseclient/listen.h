#pragma once

// The client's event stream: "chat api-listen" is run and read on the
// event loop, every line it writes is decoded into its record, and each
// record's handler runs as a coroutine of the loop.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "keybaseclient/client.h"
#include "keybaseclient/events.h"
#include "lib/loop.h"

namespace keybaseclient {

// The client's arguments for the event stream (without the program):
// "chat", "api-listen", then "--wallet" if the payment slot is filled,
// "--convs" if the conversation slot is filled, "--local",
// "--hide-exploding" and "--dev" as set, "--filter-channels" with the
// channels as a JSON array when there are any, and "--filter-channel" with
// the channel as a JSON object when it has a name.
std::vector<std::string> listenArgs(const EventHandlers& handlers,
                                    const ListenOptions& opts);

// The longest line of the event stream, line feed included; longer lines are
// dropped.
inline constexpr std::size_t kMaxEventLine = 65536;

// The places in each event queue for ListenOptions::capacity: values below
// 1 mean 100.
std::size_t queueCapacity(int capacity);

// When the client is started again. A client that wrote lines and ended is
// started again at once. A failed start, and a run shorter than shortRun
// that wrote no line (what a logged-out client does), are followed by a
// pause: firstPause, doubling with each such run up to maxPause, and back to
// firstPause after a run that wrote a line or lasted at least shortRun.
// A client whose output has ended gets exitGrace to exit; one still running
// then is killed and reaped, so a client that closes its output and lingers
// cannot keep the stream from starting again.
struct RestartPolicy {
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds maxPause{30000};
  std::chrono::milliseconds shortRun{5000};
  std::chrono::milliseconds exitGrace{5000};
};

// The event stream on the caller's loop. run() starts the client k.path
// with listenArgs(handlers, opts), again and again, reads what it writes
// and decodes each line into a record of its own, queued by kind (one queue
// of queueCapacity(opts.capacity) places per kind: lib/admission.h) and
// handed to its handler, oldest first over all kinds, as soon as the budget
// (opts.handlerBudget, asked at start and every second while handlers run)
// and the kind's share allow. A record whose slot is empty is dropped.
// Every record read is queued before the next read; while a queue is full,
// or while anything of the loop waits for room (lib/shortage.h), no more
// records are taken on and reading waits, so the client's output waits in
// its pipe and nothing is lost.
class Listener {
 public:
  Listener(const KeybaseClient& k, const EventHandlers& handlers,
           const ListenOptions& opts, const RestartPolicy& policy = {});
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Reads records and starts their handlers until stop(); handlers still
  // running then go on with what they hold, and run() returns once they all
  // finished.
  lib::Async<void> run();

  // Ends run(): kills the running client and drops the records still
  // queued. On the loop's thread.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs the event stream of k for good, with the default restart policy.
lib::Async<void> listen(const KeybaseClient& k, const EventHandlers& handlers,
                        const ListenOptions& opts);

}  // namespace keybaseclient
