/*
 * Reads small kernel text files whole and picks single fields out of them, and walks directories
 * whose entries are named by numbers. A status text is fetched once by the caller and then passed
 * to the field lookups, which share one line search and allocate nothing. Nothing is cached
 * between calls, so each answer is a snapshot.
 */
#include "lib/procfs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "lib/fd.h"
#include "lib/result.h"

namespace lib {

std::string readSmallFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  if (!fd.valid()) {
    return out;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of file and failures other than an interrupted call both stop here, with whatever was
      // gathered so far.
      return out;
    }
  }
}

std::string processStatus(pid_t pid) {
  return readSmallFile("/proc/" + std::to_string(pid) + "/status");
}

namespace {

// What follows "Key:" on its line, or nullopt when no line starts so.
std::optional<std::string_view> statusValue(std::string_view status,
                                            std::string_view key) {
  // A match inside a longer key is passed over: "Pid" is also found in "PPid:", where the byte
  // before it is no newline, and "Cpus_allowed" in "Cpus_allowed_list:", where no colon follows.
  for (std::size_t at = status.find(key); at != std::string_view::npos;
       at = status.find(key, at + 1)) {
    const std::size_t colon = at + key.size();
    if ((at == 0 || status[at - 1] == '\n') && colon < status.size() &&
        status[colon] == ':') {
      std::string_view rest = status.substr(colon + 1);
      return rest.substr(0, rest.find('\n'));
    }
  }
  return std::nullopt;
}

std::string_view skipBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // A start of npos would make substr throw, so text of blanks alone yields an empty view.
  return text.substr(first == std::string_view::npos ? text.size() : first);
}

}  // namespace

std::optional<std::uint64_t> statusField(std::string_view status,
                                         std::string_view key) {
  const std::optional<std::string_view> value = statusValue(status, key);
  if (!value) {
    return std::nullopt;
  }
  const std::string_view text = skipBlanks(*value);
  std::uint64_t v = 0;
  // from_chars skips no blanks itself and stops at the first non-digit, so "1234 kB" gives 1234; a
  // number too big for 64 bits gives nullopt.
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc()) {
    return std::nullopt;
  }
  return v;
}

std::optional<char> statusState(std::string_view status) {
  const std::optional<std::string_view> value = statusValue(status, "State");
  if (!value) {
    return std::nullopt;
  }
  const std::string_view text = skipBlanks(*value);
  if (text.empty()) {
    return std::nullopt;
  }
  return text.front();
}

bool forEachNumbered(const std::string& path,
                     const std::function<void(std::string_view)>& each) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    return false;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of this call's own
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
      // The view points into the directory stream's entry, so the callback must copy a name it
      // wants to keep.
      each(std::string_view(e->d_name));
    }
  }
  ::closedir(d);
  return true;
}

Result<std::size_t> openDescriptors() {
  std::size_t n = 0;
  if (!forEachNumbered("/proc/self/fd", [&](std::string_view) { ++n; })) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    return Error{"cannot read /proc/self/fd: " + errnoText(err), err};
  }
  // The directory's own descriptor is among those counted, and is closed.
  return n > 0 ? n - 1 : 0;
}

}  // namespace lib
