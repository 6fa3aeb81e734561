/*
 * Reads processes' state from Linux's /proc, and holds small file, program and waiting checks for
 * tests. One helper lists the numeric entries of /proc and another parses one stat line; the child
 * and per-user scans go through that list and read each process in turn. Nothing freezes the
 * system between those reads, so a process that ends midway is skipped or counts for nothing. The
 * zombie check repeats the child scan through pollUntil, and PeakSampler repeats status reads on
 * its own thread until it is stopped.
 */
#include "tests/support/process_watch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <thread>

#include "lib/procfs.h"
#include "tests/support/files.h"

namespace testsupport {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The fields of text that blanks separate.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) {
      ++i;
    }
    if (i > start) {
      out.push_back(text.substr(start, i - start));
    }
  }
  return out;
}

// Reads the leading digits of s. Text without any, or a value too large for T, leaves v at 0, so a
// bad field reads as zero and not as an error.
template <class T>
T number(std::string_view s) {
  T v{};
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// A snapshot: a process listed here may be gone before the caller reads its files. An unreadable
// /proc gives an empty list.
std::vector<int> allPids() {
  std::vector<int> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) {
    return pids;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): d is this call's alone
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The empty check is needed because find_first_not_of returns npos for an empty name too.
    if (!name.empty() &&
        name.find_first_not_of("0123456789") == std::string_view::npos) {
      pids.push_back(number<int>(name));
    }
  }
  ::closedir(d);
  return pids;
}

}  // namespace

long procStatus(int pid, std::string_view key) {
  const std::optional<std::uint64_t> v =
      lib::statusField(lib::processStatus(pid), key);
  return v ? static_cast<long>(*v) : -1;
}

std::optional<ProcStat> procStat(int pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name, in parentheses, may hold spaces and parentheses; the
  // fields after its last ")" are plain.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  const std::vector<std::string_view> f =
      fields(std::string_view{text}.substr(close + 1));
  // f[0] is field 3 (state); field N is f[N - 3].
  if (f.size() < 18) {
    // f[17], field 20, is the last one read below, so 18 entries are enough.
    return std::nullopt;
  }
  ProcStat st;
  st.state = f[0].front();
  st.ppid = number<int>(f[1]);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const auto used = number<unsigned long long>(f[11]) +  // utime
                    number<unsigned long long>(f[12]);   // stime
  // Multiplying before dividing keeps the part below a second: 7 ticks at 100 per second give 7000
  // / 100 = 70 ms, where 7 / 100 first would give 0.
  st.cpu = std::chrono::milliseconds(used * 1000 /
                                     static_cast<unsigned long long>(ticks));
  st.threads = number<long>(f[17]);
  return st;
}

// A zombie still has a status file but no memory lines in it, so it gives nullopt as well. A
// missing RssAnon alone reads as 0.
std::optional<ProcMemory> procMemory(int pid) {
  const std::string status = lib::processStatus(pid);
  const std::optional<std::uint64_t> rss = lib::statusField(status, "VmRSS");
  const std::optional<std::uint64_t> peak = lib::statusField(status, "VmHWM");
  if (!rss || !peak) {
    return std::nullopt;
  }
  return ProcMemory{.rssKib = static_cast<long>(*rss),
                    .peakKib = static_cast<long>(*peak),
                    .anonKib = static_cast<long>(
                        lib::statusField(status, "RssAnon").value_or(0))};
}

std::vector<ChildProcess> childrenOf(int pid) {
  std::vector<ChildProcess> out;
  for (const int p : allPids()) {
    const std::optional<ProcStat> st = procStat(p);
    if (!st || st->ppid != pid) {
      continue;
    }
    // The kernel ends each argument with a NUL, so "a\0b\0" becomes "a b " and then "a b". A
    // zombie's command line is empty, and so is its command here.
    std::string cmd = readFile("/proc/" + std::to_string(p) + "/cmdline");
    for (char& c : cmd) {
      if (c == '\0') {
        c = ' ';
      }
    }
    while (!cmd.empty() && cmd.back() == ' ') {
      cmd.pop_back();
    }
    out.push_back({p, st->state, std::move(cmd)});
  }
  return out;
}

std::vector<ChildProcess> zombiesLeft(int pid,
                                      std::chrono::milliseconds timeout) {
  std::vector<ChildProcess> zombies;
  (void)pollUntil(
      [&] {
        // Each round starts afresh, so the result is what the last look found, not a collection
        // over time. That is also why pollUntil's own result can be ignored.
        zombies.clear();
        for (ChildProcess& c : childrenOf(pid)) {
          if (c.state == 'Z') {
            zombies.push_back(std::move(c));
          }
        }
        return zombies.empty();
      },
      timeout);
  return zombies;
}

// Each peak is raised on its own, so the values may come from different moments. A process that is
// gone leaves the peaks for threads and memory as they were.
void Peaks::sample(int pid, bool countChildren) {
  if (const std::optional<ProcStat> st = procStat(pid)) {
    threads = std::max(threads, st->threads);
  }
  if (const std::optional<ProcMemory> m = procMemory(pid)) {
    rssKib = std::max(rssKib, m->rssKib);
  }
  if (countChildren) {
    children = std::max(children, childrenOf(pid).size());
  }
}

std::size_t tasksOfUser(int uid) {
  std::size_t n = 0;
  for (const int p : allPids()) {
    const std::string status = lib::processStatus(p);
    // "Uid:\treal\teffective\tsaved\tfs"
    const std::optional<std::uint64_t> real = lib::statusField(status, "Uid");
    if (!real || *real != static_cast<std::uint64_t>(uid)) {
      continue;
    }
    // Adds threads, not processes: two processes with 3 and 1 threads count as 4. One without a
    // Threads entry adds 0.
    n += static_cast<std::size_t>(
        lib::statusField(status, "Threads").value_or(0));
  }
  return n;
}

// Text after the last line feed is not counted: "a\nb" gives 1.
std::size_t countLines(const std::string& path) {
  std::size_t n = 0;
  for (const char c : readFile(path)) {
    n += c == '\n' ? 1 : 0;
  }
  return n;
}

std::vector<std::string> readLines(const std::string& path) {
  return splitCompleteLines(readFile(path));
}

bool pollUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline is, so done runs at least once even with a zero timeout, and
    // once more after a sleep that crossed the deadline. The call can therefore last longer than
    // timeout by one sleep and one check.
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> systemProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) {
      return p;
    }
  }
  return std::nullopt;
}

bool runnableByOthers(const std::string& path) {
  std::error_code ec;
  // Made absolute so that the walk below reaches the root; a relative path would run out at its
  // first component and leave the directories above it unchecked.
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  struct stat st {};
  if (ec || ::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
    return false;
  }
  for (p = p.parent_path(); !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      return false;
    }
    // The root's parent is the root itself, so without this break the loop would not end.
    if (p == p.root_path()) {
      break;
    }
  }
  return true;
}

// thread_ is the last member declared, so the flag and both peaks are initialized before run()
// starts to use them. Keep it last.
PeakSampler::PeakSampler(int pid) : pid_(pid), thread_([this] { run(); }) {}

// The joinable check lets the destructor call this again after an explicit stop. Once the thread
// is joined, the peaks no longer change.
void PeakSampler::stop() {
  done_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
}

// Only this thread writes the peaks, so a separate load and store lose no update. A process that
// is gone reads as -1, which cannot lower a peak that started at 0. A rise shorter than the sleep
// can go unseen.
void PeakSampler::run() {
  while (!done_) {
    peakThreads_ = std::max(peakThreads_.load(), procStatus(pid_, "Threads"));
    peakRss_ = std::max(peakRss_.load(), procStatus(pid_, "VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace testsupport
