#pragma once

// Our cgroups' memory limits as their files tell them: which directories
// hold the limits above us (the lines of /proc/self/cgroup, for cgroup v1
// and v2), the limits and usage those directories hold, and what the
// limits leave us. The files are reached through CgroupFiles, so the rules
// hold for any layout given as text; systemCgroupFiles() reads the real
// ones.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// How the cgroup files are reached.
struct CgroupFiles {
  // The whole text of the file at path; "" when it cannot be read.
  std::function<std::string(const std::string& path)> read;
  // Whether there is a directory (or anything) at path.
  std::function<bool(const std::string& path)> exists;
};

// /proc/self/cgroup and the hierarchies under /sys/fs/cgroup.
CgroupFiles systemCgroupFiles();

// The directories of our cgroup for a controller, innermost first, up to
// the hierarchy's root, from the "ID:CONTROLLERS:PATH" lines of
// /proc/self/cgroup: cgroup v2 ("0::PATH", at /sys/fs/cgroup, or at
// /sys/fs/cgroup/unified beside v1) when controller is empty, else the v1
// hierarchy that lists that controller. The first root that holds our path
// is taken; none when no root does.
std::vector<std::string> cgroupDirs(const CgroupFiles& files,
                                    std::string_view controller);

// One memory limit above us: its value and what is used under it, in bytes.
struct CgroupLimit {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
};

// Every memory limit above us: v1 (memory.limit_in_bytes beside
// memory.usage_in_bytes, where a value of 2^60 or more means none) and v2
// (memory.max beside memory.current, where "max" means none). A usage that
// cannot be read counts as 0.
std::vector<CgroupLimit> memoryLimits(const CgroupFiles& files);

// What limits leave a process that holds ours of what is used under each:
// the least of each limit less what others hold under it (what is used less
// ours, at least 0). nullopt without limits.
std::optional<std::size_t> memoryLeft(const std::vector<CgroupLimit>& limits,
                                      std::uint64_t ours);

}  // namespace lib
