/*
 * Works out how much memory the cgroup limits leave a process. Directory lists are built from the
 * text of /proc/self/cgroup, then a limit file and a usage file are read in each directory, and
 * the resulting pairs are reduced to one figure by plain arithmetic. The steps share no state and
 * reach files only through the CgroupFiles passed in. A limit that cannot be read arrives as empty
 * text, fails to parse and is skipped, so it never counts as a limit of 0.
 */
#include "lib/cgroup.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "lib/procfs.h"

namespace lib {
namespace {

// The decimal number that is all of text but blanks before and a line end
// or blanks after; nullopt for anything else (so also for "max").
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
  // Empty text and "max" fail in from_chars, as does a value too big for 64 bits; "12 34" parses
  // but stops at the blank, short of the end.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

// Every limit between a limit file and a usage file in dirs; values from
// noLimitFrom on mean none.
void addLimits(const CgroupFiles& files, const std::vector<std::string>& dirs,
               const char* limitFile, const char* usageFile,
               std::uint64_t noLimitFrom, std::vector<CgroupLimit>& out) {
  for (const std::string& dir : dirs) {
    const auto limit = number(files.read(dir + "/" + limitFile));
    if (!limit || *limit >= noLimitFrom) {
      continue;
    }
    out.push_back(
        {*limit, number(files.read(dir + "/" + usageFile)).value_or(0)});
  }
}

}  // namespace

CgroupFiles systemCgroupFiles() {
  return {.read = [](const std::string& path) { return readSmallFile(path); },
          .exists =
              [](const std::string& path) {
                return ::access(path.c_str(), F_OK) == 0;
              }};
}

std::vector<std::string> cgroupDirs(const CgroupFiles& files,
                                    std::string_view controller) {
  std::vector<std::string> dirs;
  const std::string all = files.read("/proc/self/cgroup");
  std::string_view lines = all;
  while (!lines.empty()) {
    const std::size_t lf = std::min(lines.find('\n'), lines.size());
    const std::string_view line = lines.substr(0, lf);
    // The last line may have no line feed; lf + 1 would then pass the end, which remove_prefix
    // does not allow.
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
      // Compares whole names: in "cpu,memory" at goes 0, 4, then 11, past the size of 10, which
      // ends the loop.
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
      if (!files.exists(root + path)) {
        continue;
      }
      // The kernel writes absolute paths; a path without "/" stands alone.
      for (std::string p = path;; p = p.substr(0, p.rfind('/'))) {
        // For "/a/b" this adds root + "/a/b", root + "/a" and root itself, p being empty by then.
        dirs.push_back(root + p);
        if (p.empty() || p == "/" || p.find('/') == std::string::npos) {
          break;
        }
      }
      return dirs;
    }
  }
  return dirs;
}

std::vector<CgroupLimit> memoryLimits(const CgroupFiles& files) {
  std::vector<CgroupLimit> out;
  // A v1 memory limit reads as a huge number when there is none.
  addLimits(files, cgroupDirs(files, "memory"), "memory.limit_in_bytes",
            "memory.usage_in_bytes", std::uint64_t{1} << 60, out);
  // number() already rejects "max", so the threshold matters little here.
  addLimits(files, cgroupDirs(files, ""), "memory.max", "memory.current",
            std::numeric_limits<std::uint64_t>::max(), out);
  return out;
}

std::optional<std::size_t> memoryLeft(const std::vector<CgroupLimit>& limits,
                                      std::uint64_t ours) {
  std::optional<std::size_t> left;
  for (const CgroupLimit& l : limits) {
    // Clamped because the subtraction is unsigned and usage can be below ours, for instance when
    // it was unreadable and counts as 0.
    const std::uint64_t others = l.used > ours ? l.used - ours : 0;
    const auto here =
        static_cast<std::size_t>(l.limit > others ? l.limit - others : 0);
    // With ours 200, a limit of 1000 with 700 used leaves 500 and one of 600 with 250 used leaves
    // 550, so the result is 500.
    left = left ? std::min(*left, here) : here;
  }
  return left;
}

}  // namespace lib
