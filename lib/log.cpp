#include "lib/log.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace lib {
namespace {

// Serialises the writes to standard error. A function-local static, so it
// is ready even for entries written while other statics are being built.
std::mutex& stderrMutex() {
  static std::mutex mu;
  return mu;
}

// REQUIRES: stderrMutex() held.
void writeAll(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // Nowhere left to report a failing log.
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string formatLogEntry(const std::tm& t, std::string_view text) {
  char stamp[64];
  const int n = std::snprintf(
      stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string entry;
  entry.reserve(static_cast<std::size_t>(n) + text.size() + 1);
  entry.append(stamp, static_cast<std::size_t>(n));
  entry.append(text);
  if (text.empty() || text.back() != '\n') {
    entry.push_back('\n');
  }
  return entry;
}

void log(std::string_view text) {
  std::scoped_lock lock(stderrMutex());
  // The clock is read under the lock, so the times in the log never go
  // backwards.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  writeAll(formatLogEntry(local, text));
}

void writeStderr(std::string_view text) {
  std::scoped_lock lock(stderrMutex());
  writeAll(text);
}

}  // namespace lib
