/*
 * Turns the text of listen.log into start and end events in file order, setting aside complete
 * lines that begin with neither word.
 */
#include "tests/support/listen_log.h"

#include <charconv>

#include "tests/support/files.h"

namespace testsupport {

ListenLog parseListenLog(std::string_view text) {
  ListenLog out;
  for (const std::string& line : splitCompleteLines(text)) {
    ListenEvent e;
    std::string_view rest = line;
    if (rest.starts_with("start ")) {
      e.start = true;
      rest.remove_prefix(6);
    } else if (rest.starts_with("end ")) {
      rest.remove_prefix(4);
    } else {
      out.bad.push_back(line);
      continue;
    }
    const char* end = rest.data() + rest.size();
    auto r = std::from_chars(rest.data(), end, e.n);
    // For "start 2 5000", r.ptr stops at the space after 2 and parsing resumes one past it. A
    // number that does not parse leaves its field at 0, and the event is still kept.
    if (r.ec == std::errc() && r.ptr != end) {
      std::from_chars(r.ptr + 1, end, e.monotonicNanos);
    }
    out.events.push_back(e);
  }
  return out;
}

ListenLog readListenLog(const std::string& dir) {
  return parseListenLog(readFile(dir + "/listen.log"));
}

std::int64_t firstListenStart(const std::string& dir) {
  for (const ListenEvent& e : readListenLog(dir).events) {
    if (e.start) {
      return e.monotonicNanos;
    }
  }
  return 0;
}

}  // namespace testsupport
