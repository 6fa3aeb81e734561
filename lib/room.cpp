#include "lib/room.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "lib/procfs.h"

namespace lib {
namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The first decimal number of text, after any blanks; nullopt when there is
// none or when it runs into anything but a line end (so also for "max").
std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  std::uint64_t v = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

// Who holds what, from one walk of /proc.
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

std::optional<std::size_t> least(std::optional<std::size_t> a,
                                 std::optional<std::size_t> b) {
  if (!a) {
    return b;
  }
  if (!b) {
    return a;
  }
  return std::min(*a, *b);
}

// What a limit leaves us: the limit less what others hold under it, which is
// what is used less what we hold.
std::size_t leftFor(std::uint64_t limit, std::uint64_t used,
                    std::uint64_t ours) {
  const std::uint64_t others = used > ours ? used - ours : 0;
  return static_cast<std::size_t>(limit > others ? limit - others : 0);
}

// The directories of our cgroup for a controller, innermost first, up to
// the hierarchy's root: cgroup v2 (at /sys/fs/cgroup, or /sys/fs/cgroup/
// unified beside v1) when controller is empty, else the v1 hierarchy of
// that controller.
std::vector<std::string> cgroupDirs(std::string_view controller) {
  std::vector<std::string> dirs;
  const std::string all = readSmallFile("/proc/self/cgroup");
  std::string_view lines = all;
  while (!lines.empty()) {
    const std::size_t lf = std::min(lines.find('\n'), lines.size());
    const std::string_view line = lines.substr(0, lf);
    lines.remove_prefix(std::min(lf + 1, lines.size()));
    const std::size_t a = line.find(':');
    const std::size_t b = line.find(':', a + 1);
    if (a == std::string_view::npos || b == std::string_view::npos) {
      continue;
    }
    const std::string_view list = line.substr(a + 1, b - a - 1);
    const std::string path(line.substr(b + 1));
    std::vector<std::string> roots;
    if (controller.empty() && list.empty()) {
      roots = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
    } else if (!controller.empty()) {
      bool has = false;
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        has = has || list.substr(at, comma - at) == controller;
        at = comma + 1;
      }
      if (has) {
        roots = {"/sys/fs/cgroup/" + std::string(controller)};
      }
    }
    for (const std::string& root : roots) {
      if (::access((root + path).c_str(), F_OK) != 0) {
        continue;
      }
      for (std::string p = path;; p = p.substr(0, p.rfind('/'))) {
        dirs.push_back(root + p);
        if (p.empty() || p == "/") {
          break;
        }
      }
      return dirs;
    }
  }
  return dirs;
}

// One cgroup limit above us: its value and what is used under it.
struct CgroupLimit {
  std::uint64_t limit;
  std::uint64_t used;
};

// Every limit between a limit file and a usage file in dirs; values from
// noLimitFrom on mean none.
std::vector<CgroupLimit> cgroupLimits(const std::vector<std::string>& dirs,
                                      const char* limitFile,
                                      const char* usageFile,
                                      std::uint64_t noLimitFrom) {
  std::vector<CgroupLimit> out;
  for (const std::string& dir : dirs) {
    const auto limit = number(readSmallFile(dir + "/" + limitFile));
    if (!limit || *limit >= noLimitFrom) {
      continue;
    }
    out.push_back(
        {*limit, number(readSmallFile(dir + "/" + usageFile)).value_or(0)});
  }
  return out;
}

}  // namespace

Room measureRoom() {
  Room room;
  // A v1 memory limit reads as a huge number when there is none.
  std::vector<CgroupLimit> memory =
      cgroupLimits(cgroupDirs("memory"), "memory.limit_in_bytes",
                   "memory.usage_in_bytes", std::uint64_t{1} << 60);
  const auto v2 =
      cgroupLimits(cgroupDirs(""), "memory.max", "memory.current", kUnlimited);
  memory.insert(memory.end(), v2.begin(), v2.end());
  if (!memory.empty()) {
    const Census c = takeCensus();
    for (const CgroupLimit& l : memory) {
      room.bytes = least(room.bytes, leftFor(l.limit, l.used, c.ownBytes));
    }
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    room.descriptors = static_cast<std::size_t>(rl.rlim_cur);
  }
  return room;
}

Holding measureHolding() {
  const Census c = takeCensus();
  return {.tasks = static_cast<std::size_t>(c.ownTasks),
          .descriptors = openDescriptors().value_or(0),
          .bytes = static_cast<std::size_t>(c.ownBytes)};
}

}  // namespace lib
