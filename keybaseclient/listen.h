#pragma once

// The client's event stream: "chat api-listen" is run and read, every line
// it writes is decoded into its record, and each record's handler is run,
// on a thread of its own whenever handlers block.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "keybaseclient/client.h"
#include "keybaseclient/events.h"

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

// A running event stream, dispatched through a lib::WorkQueue. The stream
// is the queue's source: a handler thread runs the client k.path with
// listenArgs(handlers, opts) (again and again), reads a batch of lines,
// decodes each into a record of its own (one queue of
// queueCapacity(opts.capacity) places per kind; a full queue makes reading
// wait) and then runs the handlers of those records itself, oldest first
// over all kinds, before it reads on. A handler that blocks does not hold up
// the others: after the queue's grace another thread takes the reading and
// the records behind it. A record whose slot is empty is dropped. At most
// opts.handlerBudget() handlers run at once. dispatch() runs the queue's
// monitor on the calling thread.
class Listener {
 public:
  Listener(const KeybaseClient& k, const EventHandlers& handlers,
           const ListenOptions& opts, const RestartPolicy& policy = {});
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // stop(), then waits for the reading to end. Handlers still running go
  // on; they hold what they need.
  ~Listener();

  // Dispatches records until stop().
  void dispatch();

  // Ends dispatch() and the reading, and kills the running client. Records
  // still queued are dropped. Thread-safe.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs the event stream of k for good, with the default restart policy: the
// calling thread becomes the dispatcher. Does not return.
void listen(const KeybaseClient& k, const EventHandlers& handlers,
            const ListenOptions& opts);

}  // namespace keybaseclient
