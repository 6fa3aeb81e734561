#pragma once

// The client's event stream: one listener thread runs "chat api-listen",
// decodes every line it writes and queues the record; a dispatcher takes
// the records and runs each one's handler on a thread of its own.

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

// The stack of each handler thread. The deepest handler work, a meeting
// request (HTTPS lookups through libcurl and OpenSSL, the first with a full
// TLS handshake, and a client process for the reply), was measured at about
// 16 KiB in a debug build, so this leaves ample room; only touched pages
// cost memory, so ten thousand concurrent handlers still cost little. glibc
// keeps the stacks of ended threads up to 40 MiB in all, each with some
// pages resident: larger stacks mean fewer of them (measured after a burst
// of 2,200 replies: 3 MiB of the bot's own memory left above idle, against
// 4.5 MiB with 256 KiB stacks).
inline constexpr std::size_t kHandlerStackSize = std::size_t{1024} * 1024;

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
struct RestartPolicy {
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds maxPause{30000};
  std::chrono::milliseconds shortRun{5000};
};

// A running event stream. The constructor starts the listener thread, which
// runs the client k.path with listenArgs(handlers, opts) again and again;
// dispatch() runs the dispatcher on the calling thread. Records are queued
// (one queue of queueCapacity(opts.capacity) places per kind; a full queue
// makes the listener wait) and handed, oldest first over all kinds, each to
// its handler on a thread of its own (lib/work_queue.h: threads are reused,
// and a record waits at most about 50 us for one while handlers block); a
// record whose slot is empty is dropped. The dispatcher never waits for a
// handler. Handler threads are held to handlerBudget(), which leaves each
// room for its client run under the limits in force.
class Listener {
 public:
  Listener(const KeybaseClient& k, const EventHandlers& handlers,
           const ListenOptions& opts, const RestartPolicy& policy = {});
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // stop(), then waits for the listener thread. Handlers still running go
  // on; they hold copies of what they need.
  ~Listener();

  // Dispatches records until stop().
  void dispatch();

  // Ends dispatch() and the listener thread, and kills the running client.
  // Records still queued are dropped. Thread-safe.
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
