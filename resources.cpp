#include "resources.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "jitsi.h"
#include "keybaseclient/client.h"

#include <malloc.h>

namespace botcore {
namespace {

// What a handler's thread holds besides its work's own cost: the stack it
// touches and the thread's state, rounded up from what is measured (about
// 16 KiB of stack at the deepest, tests/handler_stack_test.cpp; about
// 21 KiB in all for a handler waiting in a chat request, bot_bench's
// BM_InFlightHandlers).
constexpr std::size_t kThreadBytes = std::size_t{64} * 1024;

// Slack beside what the bot holds at start: descriptors for the stream's
// pipe and its exit watch, the notify socket, reading /proc and the log;
// memory for the heap the bot's own tables and the stream need.
constexpr std::size_t kSlackDescriptors = 8;
constexpr std::size_t kSlackBytes = std::size_t{16} << 20;
// The dispatcher, and the thread that reads the stream.
constexpr std::size_t kOwnThreads = 2;

}  // namespace

Cost handlerCost() {
  const keybaseclient::ClientRunCost run = keybaseclient::clientRunCost();
  return {
      .tasks = 1 + std::max(run.tasks, kMeetingCost.tasks),
      .descriptors = std::max(run.descriptors, kMeetingCost.descriptors),
      .bytes = kThreadBytes + std::max(run.bytes, kMeetingCost.bytes),
      .tasksKnown = run.measured,
  };
}

Cost fixedCost(const lib::Holding& atStart) {
  const keybaseclient::ClientRunCost stream = keybaseclient::clientRunCost();
  return {
      .tasks = kOwnThreads + stream.tasks,
      .descriptors = atStart.descriptors + kSlackDescriptors,
      .bytes = atStart.bytes + stream.bytes + kSlackBytes,
  };
}

std::size_t handlerBudget(const lib::Room& room, const Cost& each,
                          const Cost& fixed) {
  // Until the client has been seen at work for sure (the event stream's,
  // once its first event comes: the start-up queries may be looked at
  // before they start their threads, or after they ended), a handler's
  // tasks are a guess: under a limit on them, handlers that each held more
  // than guessed would take tasks their own client runs then cannot have,
  // and those runs would fail.
  if (room.tasks && !each.tasksKnown) {
    return 1;
  }
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  const auto fit = [&](std::optional<std::size_t> have, std::size_t taken,
                       std::size_t cost) {
    if (have && cost > 0) {
      budget = std::min(budget, *have > taken ? (*have - taken) / cost : 0);
    }
  };
  fit(room.tasks, fixed.tasks, each.tasks);
  fit(room.descriptors, fixed.descriptors, each.descriptors);
  fit(room.bytes, fixed.bytes, each.bytes);
  return std::max<std::size_t>(budget, 1);
}

void applyResourcePolicy(keybaseclient::ListenOptions& opts) {
  // The policy in one place. Each limit the machine sets (the user's
  // process limit, a cgroup's pids.max and memory limit, the descriptor
  // limit) is shared between the bot and everything else under it;
  // lib::measureRoom tells how much of it the bot and its children may
  // hold, others' share taken off. The bot needs some of that for itself
  // (fixedCost: measured at start); the rest is divided among handlers,
  // each counted at the most it can hold at once (handlerCost: its thread,
  // and a client run or a meeting request, whichever costs more, as
  // measured or stated by the layer that runs it). So handlers never take
  // the room their own client runs and lookups need, and a burst beyond
  // the budget waits in the queues instead of failing. The budget is
  // measured again every time the listener asks (every second while
  // handlers run), so a limit changed while the bot runs is followed, and
  // so is a client that turns out to cost more than the runs seen before.
  // Waits for a shortage that happens anyway (another process took the
  // room) are bounded by each request's own time limit (lib/shortage.h).
  const lib::Holding atStart = lib::measureHolding();
  opts.handlerBudget = [atStart] {
    return handlerBudget(lib::measureRoom(), handlerCost(), fixedCost(atStart));
  };
  opts.handlerStack = kHandlerStack;
  // After a burst: idle connections to the meeting service close (their
  // TLS state is the largest part of what a quiet bot would keep), and the
  // heap gives its free pages back.
  opts.onQuiet = [] {
    meetingHttpClient().closeIdle();
    (void)::malloc_trim(0);
  };
}

}  // namespace botcore
