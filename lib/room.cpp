#include "lib/room.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cgroup.h"
#include "lib/procfs.h"

namespace lib {
namespace {

// What we and our children hold, from /proc/self and our children's
// entries.
struct Census {
  std::uint64_t ownTasks = 0;  // ours and our children's
  std::uint64_t ownBytes = 0;  // our resident memory, our children's private
};

// The threads of a process from its status text; a zombie still counts as
// the one task it holds until it is reaped.
std::uint64_t threadsOf(std::string_view status) {
  return std::max<std::uint64_t>(statusField(status, "Threads").value_or(0), 1);
}

// Counts a child of ours: its threads and its private memory.
void addChild(Census& c, std::string_view status) {
  c.ownTasks += threadsOf(status);
  c.ownBytes += statusField(status, "RssAnon").value_or(0) * 1024;
}

// Adds our children's threads and memory from the kernel's lists of each
// thread's children, which cost what we hold, not what the machine runs.
// false when the kernel keeps no such lists.
bool addChildren(Census& c) {
  const std::string mine =
      "/proc/self/task/" + std::to_string(::gettid()) + "/children";
  if (::access(mine.c_str(), R_OK) != 0) {
    return false;
  }
  return forEachNumbered("/proc/self/task", [&](std::string_view tid) {
    // Empty for a thread that ended meanwhile.
    const std::string pids =
        readSmallFile("/proc/self/task/" + std::string(tid) + "/children");
    std::string_view rest = pids;
    while (!rest.empty()) {
      const std::size_t sp = std::min(rest.find(' '), rest.size());
      if (sp > 0) {
        addChild(c, readSmallFile("/proc/" + std::string(rest.substr(0, sp)) +
                                  "/status"));
      }
      rest.remove_prefix(std::min(sp + 1, rest.size()));
    }
  });
}

// What we hold: our own resident memory and threads, and our children's,
// from the kernel's lists of each of our threads' children, which cost what
// we hold, not what the machine runs. Without such lists (a kernel built
// without them), our own alone.
Census takeCensus() {
  Census c;
  const std::string self = readSmallFile("/proc/self/status");
  c.ownTasks = threadsOf(self);
  c.ownBytes = statusField(self, "VmRSS").value_or(0) * 1024;
  Census children = c;
  if (addChildren(children)) {
    return children;
  }
  return c;
}

}  // namespace

Room measureRoom() {
  Room room;
  const std::vector<CgroupLimit> memory = memoryLimits(systemCgroupFiles());
  if (!memory.empty()) {
    room.bytes = memoryLeft(memory, takeCensus().ownBytes);
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    room.descriptors = static_cast<std::size_t>(rl.rlim_cur);
  }
  return room;
}

Footprint measureHolding() {
  const Census c = takeCensus();
  return {.tasks = static_cast<std::size_t>(c.ownTasks),
          .descriptors = openDescriptors().value_or(0),
          .bytes = static_cast<std::size_t>(c.ownBytes)};
}

}  // namespace lib
