#pragma once

// What an operator can see of a running process in /proc: its CPU time, its
// children and whether any of them is a zombie, and its threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// A process's line in /proc/PID/stat, the fields used here.
struct ProcStat {
  char state = '?';  // 'R', 'S', 'Z', ...
  int ppid = 0;
  // CPU time of all its threads so far, user and system together.
  std::chrono::milliseconds cpu{0};
  long threads = 0;  // the kernel's field
};

// nullopt when the process is gone (or was never there).
std::optional<ProcStat> procStat(int pid);

// A process's memory from /proc/PID/status, in KiB.
struct ProcMemory {
  long rssKib = 0;   // VmRSS, resident now
  long peakKib = 0;  // VmHWM, the most resident
  // RssAnon: resident memory of its own, not pages of the files it maps
  // (such as its libraries), which it cannot give back.
  long anonKib = 0;
};

// nullopt when the process is gone.
std::optional<ProcMemory> procMemory(int pid);

// A number of /proc/PID/status, by its key ("Threads", "VmRSS"), in the
// file's own unit (kB for memory); -1 when the process or the key is not
// there.
long procStatus(int pid, std::string_view key);

// Samples a process's threads and resident memory every 2 ms on a thread of
// its own until stopped (or destroyed), keeping the peaks.
class PeakSampler {
 public:
  explicit PeakSampler(int pid);
  ~PeakSampler() { stop(); }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  void stop();
  long peakThreads() const { return peakThreads_; }
  long peakRssKb() const { return peakRss_; }

 private:
  void run();
  int pid_;
  std::atomic<bool> done_{false};
  std::atomic<long> peakThreads_{0};
  std::atomic<long> peakRss_{0};
  std::thread thread_;
};

// The processes whose parent is pid, with their states.
struct ChildProcess {
  int pid = 0;
  char state = '?';
  std::string command;  // /proc/PID/cmdline, arguments joined by spaces
};
std::vector<ChildProcess> childrenOf(int pid);

// Waits until pid has no zombie child, that is, until it has reaped every
// child that ended. A child that has just ended is a zombie for a moment, so
// only one that stays one until the deadline counts. Returns the zombies
// left at the deadline (empty on success).
std::vector<ChildProcess> zombiesLeft(
    int pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The most seen at once of a process's threads, children and resident
// memory, over the samples taken.
struct Peaks {
  long threads = 0;
  std::size_t children = 0;
  long rssKib = 0;
  // Looks at pid now. Counting children scans all of /proc, so it is done
  // only when asked.
  void sample(int pid, bool countChildren = false);
};

// How many tasks (threads of all processes) run under the real user ID
// uid: what RLIMIT_NPROC counts.
std::size_t tasksOfUser(int uid);

// The number of line feeds in the file at path (0 if it does not exist).
std::size_t countLines(const std::string& path);
// The complete lines of the file at path, without their line feeds.
std::vector<std::string> readLines(const std::string& path);

// Checks done every 20 ms until it holds; false if the deadline passes
// first. For conditions nothing announces, such as the state of another
// process.
bool pollUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout);

// The full path of the first program called name in /usr/bin, /bin,
// /usr/sbin or /sbin, or nullopt.
std::optional<std::string> systemProgram(const std::string& name);

// Whether users other than the owner may run the program at path: it has
// the others' execute bit, and so has every directory on the way to it (a
// build inside a 0700 home hides it).
bool runnableByOthers(const std::string& path);

}  // namespace testsupport
