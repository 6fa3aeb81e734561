/*
 * Turns the kernel's limits and current usage, read from getrlimit, /proc and the cgroup file
 * system, into a number of handler threads. measureRoom subtracts usage from each limit and keeps
 * the tightest result per resource; handlerBudget then divides that by the cost of one handler.
 * Throughout, an absent value means no known limit, while 0 means a limit that is used up, so the
 * two must not be merged. A file that cannot be read yields empty text and then an absent number,
 * not an error.
 */
#include "keybaseclient/budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

#include <dirent.h>

namespace keybaseclient {
namespace {

// The whole text must be one decimal number once trailing line feeds and spaces are gone: "512\n"
// gives 512, while empty text, "12 kB" or an overflowing value gives nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  std::uint64_t v = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;  // also "max"
  }
  return v;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Calls f(pid directory name) for every process in /proc.
template <class F>
void forEachProcess(F f) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) {
    return;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of this call's own
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
      f(std::string_view(e->d_name));
    }
  }
  ::closedir(d);
}

// The tasks that RLIMIT_NPROC counts against our real user: its threads in
// every process.
std::size_t tasksOfUser(uid_t uid) {
  std::size_t tasks = 0;
  forEachProcess([&](std::string_view pid) {
    // A process may exit between the directory listing and this open; getline then fails at once
    // and the process adds nothing.
    std::ifstream in("/proc/" + std::string(pid) + "/status");
    std::string line;
    bool mine = false;
    while (std::getline(in, line)) {
      if (line.starts_with("Uid:")) {
        std::istringstream fields(line.substr(4));
        uid_t real = 0;
        // The first of the IDs on the Uid line is the real one. That line precedes Threads in the
        // status file, so mine is settled before the count is reached.
        mine = (fields >> real) && real == uid;
        if (!mine) {
          return;
        }
      } else if (mine && line.starts_with("Threads:")) {
        const std::size_t at = line.find_first_not_of(" \t", 8);
        tasks += at == std::string::npos
                     ? 1
                     : number(std::string_view{line}.substr(at)).value_or(1);
        return;
      }
    }
  });
  return tasks;
}

std::optional<std::size_t> roomUnder(std::optional<std::uint64_t> limit,
                                     std::uint64_t used) {
  if (!limit) {
    return std::nullopt;
  }
  // The comparison keeps the unsigned subtraction from wrapping: limit 100 with 130 in use gives
  // 0, not a huge room.
  return *limit > used ? static_cast<std::size_t>(*limit - used) : 0;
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

// The directories of our cgroup for a controller, innermost first, up to
// the hierarchy's root: cgroup v2 (at /sys/fs/cgroup, or /sys/fs/cgroup/
// unified beside v1) when controller is empty, else the v1 hierarchy of
// that controller.
std::vector<std::string> cgroupDirs(std::string_view controller) {
  std::vector<std::string> dirs;
  std::istringstream lines(readAll("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    // Each line reads "number:controllers:path". Without a first colon, a + 1 wraps to 0, which is
    // harmless because the check below drops the line.
    const std::size_t a = line.find(':');
    const std::size_t b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      continue;
    }
    const std::string_view list =
        std::string_view{line}.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    std::vector<std::string> roots;
    // The v2 entry is the one whose controller list is empty, as in "0::/user.slice".
    if (controller.empty() && list.empty()) {
      roots = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
    } else if (!controller.empty()) {
      bool has = false;
      // Whole names are compared, so "cpu" does not match "cpuacct". For "cpu,cpuacct" at goes 0,
      // 4, 12 and the loop ends past the length of 11.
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
      // "/a/b" yields the directories for "/a/b", "/a" and "", the last being the root itself; a
      // path of "/" yields just one.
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

// The least room, over our cgroup and its ancestors, between a limit file
// and a usage file.
std::optional<std::size_t> cgroupRoom(const std::vector<std::string>& dirs,
                                      const char* limitFile,
                                      const char* usageFile,
                                      std::uint64_t noLimitFrom) {
  std::optional<std::size_t> room;
  for (const std::string& dir : dirs) {
    const auto limit = number(readAll(dir + "/" + limitFile));
    // A level without a limit is skipped, but its ancestors still count, since a limit there binds
    // the whole subtree.
    if (!limit || *limit >= noLimitFrom) {
      continue;
    }
    const auto used = number(readAll(dir + "/" + usageFile));
    // Unreadable usage counts as 0, so the full limit is taken as room.
    room = least(room, roomUnder(limit, used.value_or(0)));
  }
  return room;
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of this call's own
    while (const dirent* e = ::readdir(d)) {
      n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(d);
    n = n > 0 ? n - 1 : 0;  // the directory's own descriptor
  }
  return n;
}

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

}  // namespace

Room measureRoom() {
  Room room;
  rlimit rl{};
  // The superuser is not held to RLIMIT_NPROC.
  if (::getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      ::geteuid() != 0) {
    room.tasks = roomUnder(rl.rlim_cur, tasksOfUser(::getuid()));
  }
  // Both v1 and v2 are asked; a hierarchy that is not found gives no directories, and least then
  // keeps the other's answer.
  for (const auto& dirs : {cgroupDirs("pids"), cgroupDirs("")}) {
    room.tasks = least(
        room.tasks, cgroupRoom(dirs, "pids.max", "pids.current", kUnlimited));
  }
  // A v1 memory limit reads as a huge number when there is none.
  room.bytes = cgroupRoom(cgroupDirs("memory"), "memory.limit_in_bytes",
                          "memory.usage_in_bytes", std::uint64_t{1} << 60);
  room.bytes = least(room.bytes, cgroupRoom(cgroupDirs(""), "memory.max",
                                            "memory.current", kUnlimited));
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    room.descriptors = roomUnder(rl.rlim_cur, openDescriptors());
  }
  return room;
}

// With room for 104 tasks, 68 descriptors and 116 MiB, the quotients are 50, 20 and 100, so the
// budget is 20.
std::size_t handlerBudget(const Room& room) {
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  const auto fit = [&](std::optional<std::size_t> have, std::size_t reserved,
                       std::size_t each) {
    if (have) {
      budget =
          std::min(budget, *have > reserved ? (*have - reserved) / each : 0);
    }
  };
  fit(room.tasks, kReservedTasks, kTasksPerHandler);
  fit(room.descriptors, kReservedDescriptors, kDescriptorsPerHandler);
  fit(room.bytes, kReservedBytes, kBytesPerHandler);
  // Even with no room left one handler is allowed, since a budget of 0 would let none run.
  return std::max<std::size_t>(budget, 1);
}

}  // namespace keybaseclient
