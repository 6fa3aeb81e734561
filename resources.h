#pragma once

// How much work the bot takes on at once: from what the machine leaves it
// (lib/room.h) and what each piece of work costs, as each layer states it
// (a client run in keybaseclient/client.h, a meeting request in jitsi.h,
// an HTTPS request in lib/http.h), the bot composes here the listener's
// handler budget, the stack of its handler threads and the return of
// memory after a burst.

#include <cstddef>

#include "keybaseclient/events.h"
#include "lib/room.h"

namespace botcore {

// The stack of each handler thread. The deepest handler work, a meeting
// request (HTTPS lookups through libcurl and OpenSSL, the first with a full
// TLS handshake, and a client process for the reply), touches a small
// fraction of it (tests/handler_stack_test.cpp measures it), and only
// touched pages cost memory. glibc keeps the stacks of ended threads for
// reuse up to 40 MiB in all, each with some pages resident: larger stacks
// mean fewer of them kept, which the benchmarks' memory after a burst
// shows.
inline constexpr std::size_t kHandlerStack = std::size_t{1024} * 1024;

// What the machine must hold for one thing the bot does at once.
// tasksKnown is false while tasks is only a guess: the client has not yet
// been seen at work for sure (keybaseclient::ClientRunCost::measured).
struct Cost {
  std::size_t tasks = 0;
  std::size_t descriptors = 0;
  std::size_t bytes = 0;
  bool tasksKnown = true;
};

// What one handler may hold at once at most: its thread and stack, and the
// costlier of a meeting request and a client run, which it makes one after
// the other. The client run's tasks and memory are measured as the bot runs,
// so this grows when the client turns out to cost more than was seen.
Cost handlerCost();

// What the bot holds besides its handlers: its own threads (the dispatcher
// and the stream's reader) and the client of the event stream, the
// descriptors it holds at start and those of the stream, its memory at
// start; each with some slack for what runs between (the log, the notify
// socket, reading /proc).
Cost fixedCost(const lib::Holding& atStart);

// How many handlers fit at once: under each limit in force, what room
// leaves once fixed is taken, divided by each; at least 1, and SIZE_MAX
// when nothing is limited. Under a limit on tasks while each's tasks are
// not known, 1: one handler at a time until the client has been seen.
std::size_t handlerBudget(const lib::Room& room, const Cost& each,
                          const Cost& fixed);

// Fills the listener's budget (measured anew each time it is asked), its
// handler stack and its memory return (idle meeting-service connections
// closed and freed heap memory given back once the stream has been quiet).
void applyResourcePolicy(keybaseclient::ListenOptions& opts);

}  // namespace botcore
