#pragma once

// How much work the bot takes on at once: the handler budget and what it
// counts, as the README's "How it waits" tells (the budget, and room found
// where it runs out). Each layer states its own costs: a client run in
// keybaseclient/client.h, a meeting request in jitsi.h.

#include <algorithm>
#include <cstddef>

#include "keybaseclient/events.h"
#include "lib/footprint.h"
#include "lib/room.h"
#include "lib/shortage.h"

namespace botcore {

// The most private memory the event stream's client was seen holding at
// work: what each run of the client holds of the machine, besides what the
// bot holds for it (keybaseclient::kClientRunCost). The largest seen is
// kept; nothing is known before the first run is at work.
class clientAtWork {
 public:
  void note(std::size_t bytes) { bytes_ = std::max(bytes_, bytes); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

// What one handler may hold at once at most: its coroutine frames and its
// record, and the costlier of a meeting request and a client run, which it
// makes one after the other.
lib::Footprint handlerCost(const clientAtWork& client);

// What the bot holds besides its handlers: the descriptors it holds at
// start and those of the stream, its memory at start and the stream's
// client; each with some slack for what runs between (the log, the notify
// socket, reading /proc).
lib::Footprint fixedCost(const lib::Footprint& atStart,
                         const clientAtWork& client);

// The most handlers at once even where the machine sets no limit: each
// waiting handler holds a few kilobytes and its client or connection, so
// a burst of tens of thousands of events would otherwise hold hundreds of
// megabytes at its peak, with nothing gained (the clients' starts and the
// meeting service's connections go a few at a time anyway). Events beyond
// wait in the queues and in the client's pipe.
inline constexpr std::size_t kMostHandlers = 2048;

// budget, or kMostHandlers if that is less.
std::size_t limitedBudget(std::size_t budget);

// How many handlers fit at once: under each limit in force, what room
// leaves once fixed is taken, divided by each; at least 1, and SIZE_MAX
// when nothing is limited.
std::size_t handlerBudget(const lib::Room& room, const lib::Footprint& each,
                          const lib::Footprint& fixed);

// Fills the listener's budget (measured anew each time it is asked, with
// the stream's client as last seen at work) and its memory return (idle
// meeting-service connections closed and freed heap memory given back once the
// stream has been quiet).
void applyResourcePolicy(keybaseclient::ListenOptions& opts);

// Lets the loop's waits for room take back what the bot holds idle: the
// meeting service's idle connections are closed when descriptors run out.
void releaseIdleWhenShort(lib::RoomWait& room);

}  // namespace botcore
