/*
 * Tests how the memory limits of the process's control groups are found and what they leave to
 * use, without touching the machine's own files. A layout held in memory stands in for the file
 * system and is handed to the library as two functions, one to read a file and one to ask whether
 * a path exists. The tests follow the library's stages: from the text of /proc/self/cgroup to
 * directories, from directories to pairs of limit and usage, and from those to the room left.
 */
#include "lib/cgroup.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A cgroup layout given as text: the files and their content, and the
// directories that exist (the files' own directories among them).
struct Layout {
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;

  // Both functions keep a pointer to this layout, so it must outlive what is returned and must not
  // be moved while that is in use.
  lib::CgroupFiles reach() const {
    return {.read =
                [this](const std::string& path) {
                  const auto it = files.find(path);
                  // A missing file reads as empty text, so read() alone cannot tell it from an
                  // empty one.
                  return it == files.end() ? std::string() : it->second;
                },
            .exists =
                [this](const std::string& path) {
                  // Paths are compared as text, not normalised: "/sys/fs/cgroup/" and
                  // "/sys/fs/cgroup" are two different entries.
                  if (dirs.contains(path) || files.contains(path)) {
                    return true;
                  }
                  // A directory also exists when some file lies below it. The added slash keeps
                  // "/a" from being found through "/ab/memory.max".
                  for (const auto& [file, text] : files) {
                    if (file.starts_with(path + "/")) {
                      return true;
                    }
                  }
                  return false;
                }};
  }
};

using Dirs = std::vector<std::string>;

// The directories come innermost first and end at the mount point. In the hybrid case "/u" does
// not exist directly under /sys/fs/cgroup, so the v2 path is found under unified.
TEST(CgroupDirs, FollowsOurPathUpEachHierarchy) {
  const struct {
    const char* name;
    std::string self;  // /proc/self/cgroup
    // Mostly just the innermost directory is listed. Its parents are expected in the result
    // although exists() denies them, so the lookup must not demand that each parent exist.
    std::set<std::string> dirs;
    Dirs v2;      // controller ""
    Dirs memory;  // controller "memory"
  } cases[] = {
      {"v2 alone",
       "0::/user.slice/session-3.scope\n",
       {"/sys/fs/cgroup/user.slice/session-3.scope"},
       {"/sys/fs/cgroup/user.slice/session-3.scope",
        "/sys/fs/cgroup/user.slice", "/sys/fs/cgroup"},
       {}},
      {"v2 at its root",
       "0::/\n",
       {"/sys/fs/cgroup/"},
       {"/sys/fs/cgroup/"},
       {}},
      {"v1 memory, no v2",
       "12:pids:/a\n4:memory:/system.slice/bot.service\n1:name=systemd:/a\n",
       {"/sys/fs/cgroup/memory/system.slice/bot.service"},
       {},
       {"/sys/fs/cgroup/memory/system.slice/bot.service",
        "/sys/fs/cgroup/memory/system.slice", "/sys/fs/cgroup/memory"}},
      {"v1 memory among others on its line",
       "3:cpu,cpuacct:/c\n5:blkio,memory:/m\n",
       {"/sys/fs/cgroup/memory/m"},
       {},
       {"/sys/fs/cgroup/memory/m", "/sys/fs/cgroup/memory"}},
      {"a controller whose name only begins with memory is another",
       "5:memory_extra:/m\n",
       {"/sys/fs/cgroup/memory/m"},
       {},
       {}},
      {"hybrid: v2 beside v1 at unified",
       "4:memory:/m\n0::/u\n",
       {"/sys/fs/cgroup/memory/m", "/sys/fs/cgroup/unified/u"},
       {"/sys/fs/cgroup/unified/u", "/sys/fs/cgroup/unified"},
       {"/sys/fs/cgroup/memory/m", "/sys/fs/cgroup/memory"}},
      {"our path not mounted here (another namespace's)",
       "0::/elsewhere\n4:memory:/elsewhere\n",
       {"/sys/fs/cgroup/mine"},
       {},
       {}},
      {"lines without two colons are passed over",
       "garbage\n0:/x\n\n0::/x",
       {"/sys/fs/cgroup/x"},
       {"/sys/fs/cgroup/x", "/sys/fs/cgroup"},
       {}},
      {"a path without a slash stands alone",
       "0::x\n",
       {"/sys/fs/cgroupx"},
       {"/sys/fs/cgroupx"},
       {}},
      {"no /proc/self/cgroup", "", {"/sys/fs/cgroup"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where self is empty the file is there but has no text, which read() answers just as it would
    // a missing file.
    Layout layout{.files = {{"/proc/self/cgroup", c.self}}, .dirs = c.dirs};
    // Both lookups use the same text, so a line taken for the wrong hierarchy shows up in one of
    // the two.
    EXPECT_EQ(lib::cgroupDirs(layout.reach(), ""), c.v2);
    EXPECT_EQ(lib::cgroupDirs(layout.reach(), "memory"), c.memory);
  }
}

// A directory without a readable limit gives no entry, even if its usage is known: in the first
// case the root has only memory.current, so its 9999 does not appear. An unreadable usage, by
// contrast, keeps the entry and counts as 0.
TEST(MemoryLimits, ReadsEveryLimitAboveUsAndPassesOverNone) {
  const std::string v1 = "/sys/fs/cgroup/memory";
  const std::string v2 = "/sys/fs/cgroup";
  using Limits = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const struct {
    const char* name;
    std::string self;
    std::map<std::string, std::string> files;
    Limits limits;  // limit and usage, innermost first, v1 before v2
  } cases[] = {
      {"v2: a limit on our group and one above it",
       "0::/a/b\n",
       {{v2 + "/a/b/memory.max", "1000\n"},
        {v2 + "/a/b/memory.current", "600\n"},
        {v2 + "/a/memory.max", "5000\n"},
        {v2 + "/a/memory.current", "4000\n"},
        {v2 + "/memory.current", "9999\n"}},
       {{1000, 600}, {5000, 4000}}},
      {"v2: max is no limit",
       "0::/a\n",
       {{v2 + "/a/memory.max", "max\n"}, {v2 + "/a/memory.current", "600\n"}},
       {}},
      {"v2: a usage that cannot be read counts as 0",
       "0::/a\n",
       {{v2 + "/a/memory.max", "1000\n"}},
       {{1000, 0}}},
      {"v1: a huge value is no limit",
       "4:memory:/s\n",
       {{v1 + "/s/memory.limit_in_bytes", "9223372036854771712\n"},
        {v1 + "/s/memory.usage_in_bytes", "600\n"},
        {v1 + "/memory.limit_in_bytes", "2048\n"},
        {v1 + "/memory.usage_in_bytes", "1024\n"}},
       {{2048, 1024}}},
      {"v1 and v2 together",
       "4:memory:/s\n0::/u\n",
       {{v1 + "/s/memory.limit_in_bytes", "300\n"},
        {v1 + "/s/memory.usage_in_bytes", "100\n"},
        {v2 + "/unified/u/memory.max", "700\n"},
        {v2 + "/unified/u/memory.current", "200\n"}},
       {{300, 100}, {700, 200}}},
      {"numbers with blanks around them, and text that is none",
       "0::/a/b\n",
       {{v2 + "/a/b/memory.max", "  1000 \n"},
        {v2 + "/a/b/memory.current", "\t5\n"},
        {v2 + "/a/memory.max", "12x\n"},
        {v2 + "/a/memory.current", "1\n"},
        {v2 + "/memory.max", "\n"}},
       {{1000, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No directories are listed, since those needed follow from the paths of the files.
    Layout layout{.files = c.files, .dirs = {}};
    layout.files["/proc/self/cgroup"] = c.self;
    // Limit and usage are copied into plain pairs, which gtest can compare and print.
    Limits got;
    for (const lib::CgroupLimit& l : lib::memoryLimits(layout.reach())) {
      got.emplace_back(l.limit, l.used);
    }
    EXPECT_EQ(got, c.limits);
  }
}

// What others hold is the usage less ours, and not below 0. For a limit of 1000 with 600 used, 100
// of it ours, others hold 500 and 500 is left; if we count 900, others hold 0 and the whole 1000
// is left, not more.
TEST(MemoryLeft, IsTheLeastLimitLessWhatOthersHoldUnderIt) {
  using L = lib::CgroupLimit;
  const struct {
    const char* name;
    std::vector<L> limits;
    std::uint64_t ours;
    // No value means that nothing limits us, which differs from 0, where others already hold the
    // limit or more: 1500 used less our 100 is 1400, above 1000, and the result stops at 0 instead
    // of wrapping round.
    std::optional<std::size_t> left;
  } cases[] = {
      {"no limit", {}, 100, std::nullopt},
      {"others hold what is used beyond ours", {{1000, 600}}, 100, 500},
      {"we hold all that is used", {{1000, 600}}, 600, 1000},
      {"we count more than is used", {{1000, 600}}, 900, 1000},
      {"others hold more than the limit", {{1000, 1500}}, 100, 0},
      {"the least of several", {{1000, 600}, {5000, 4700}}, 100, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With several limits the least remainder counts, not the least limit: 1000 - (600 - 100) =
    // 500, but 5000 - (4700 - 100) = 400, so the larger limit decides.
    EXPECT_EQ(lib::memoryLeft(c.limits, c.ours), c.left);
  }
}

}  // namespace
