/*
 * Moves whole files and byte ranges through raw descriptors and cuts text into lines. The two file
 * readers and the line filter all rest on readFileIfPresent, and storeFile rests on writeAll. No
 * state is kept between calls, and failures come back as values, not exceptions.
 */
#include "tests/support/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace testsupport {

std::optional<std::string> readFileIfPresent(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of file and a real read error both stop here, so what was read before an error is
      // still returned.
      break;
    }
  }
  ::close(fd);
  return out;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write that takes nothing counts as a failure, since repeating it could loop forever.
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool storeFile(const std::string& path, std::string_view content, bool append) {
  const int fd = ::open(
      path.c_str(),
      O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) {
    return false;
  }
  const bool ok = writeAll(fd, content);
  // close comes first in the condition so that the descriptor is released even when the write
  // failed.
  return ::close(fd) == 0 && ok;
}

std::string readFile(const std::string& path) {
  return readFileIfPresent(path).value_or("");
}

std::vector<std::string> splitCompleteLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\nb\nc" gives "a" and "b"; "c" has no line feed yet and is dropped.
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
       lf = text.find('\n', start)) {
    lines.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string> linesStartingWith(const std::string& path,
                                           std::string_view prefix) {
  std::vector<std::string> out;
  for (std::string& line : splitCompleteLines(readFile(path))) {
    if (line.starts_with(prefix)) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace testsupport
