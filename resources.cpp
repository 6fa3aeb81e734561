#include "resources.h"

#include <malloc.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "jitsi.h"
#include "keybaseclient/client.h"

namespace botcore {
namespace {

// What a waiting handler holds besides its work's own cost: its coroutine
// frames and its record, with room to spare over what bench/bot_bench's
// in-flight handlers measure.
constexpr std::size_t kHandlerBytes = std::size_t{16} * 1024;

// Slack beside what the bot holds at start: descriptors for the stream's
// pipe and pidfd, the notify socket, reading /proc and the log; memory for
// the heap the bot's own tables and the stream need.
constexpr std::size_t kSlackDescriptors = 8;
constexpr std::size_t kSlackBytes = std::size_t{16} << 20;

}  // namespace

std::size_t limitedBudget(std::size_t budget) {
  return std::min(budget, kMostHandlers);
}

namespace {

// A run of the client: what the bot holds for it, and what it holds.
lib::Footprint clientRun(const clientAtWork& client) {
  return keybaseclient::kClientRunCost +
         lib::Footprint{.bytes = client.bytes()};
}

}  // namespace

lib::Footprint handlerCost(const clientAtWork& client) {
  const lib::Footprint work = lib::costlier(clientRun(client), kMeetingCost);
  return {.descriptors = work.descriptors, .bytes = kHandlerBytes + work.bytes};
}

lib::Footprint fixedCost(const lib::Footprint& atStart,
                         const clientAtWork& client) {
  return {
      .descriptors = atStart.descriptors + kSlackDescriptors,
      .bytes = atStart.bytes + clientRun(client).bytes + kSlackBytes,
  };
}

std::size_t handlerBudget(const lib::Room& room, const lib::Footprint& each,
                          const lib::Footprint& fixed) {
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  const auto fit = [&](std::optional<std::size_t> have, std::size_t taken,
                       std::size_t cost) {
    if (have && cost > 0) {
      budget = std::min(budget, *have > taken ? (*have - taken) / cost : 0);
    }
  };
  fit(room.descriptors, fixed.descriptors, each.descriptors);
  fit(room.bytes, fixed.bytes, each.bytes);
  return std::max<std::size_t>(budget, 1);
}

void releaseIdleWhenShort(lib::RoomWait& room) {
  room.addReleaser([] { meetingHttpClient().releaseIdle(); });
}

void applyResourcePolicy(keybaseclient::ListenOptions& opts) {
  const lib::Footprint atStart = lib::measureHolding();
  // Both run on the listener's loop.
  auto client = std::make_shared<clientAtWork>();
  opts.onClientAtWork = [client](std::size_t bytes) { client->note(bytes); };
  opts.handlerBudget = [atStart, client] {
    lib::Room room = lib::measureRoom();
    // Only memory is counted ahead; descriptors, like tasks, are answered
    // where they run out (the README's "How it waits").
    room.descriptors.reset();
    return limitedBudget(
        handlerBudget(room, handlerCost(*client), fixedCost(atStart, *client)));
  };
  // After a burst: idle connections to the meeting service close (their
  // TLS state is the largest part of what a quiet bot would keep), and the
  // heap gives its free pages back.
  opts.onQuiet = []() -> lib::Async<void> {
    co_await meetingHttpClient().closeIdle();
    // After the connections' memory was freed, or there is little to trim.
    (void)::malloc_trim(0);
  };
}

}  // namespace botcore
