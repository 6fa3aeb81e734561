#pragma once

// The Keybase client double's record of its event stream, listen.log in its
// script directory: a line "start N NANOS" when its Nth api-listen starts
// and "end N NANOS" when that one ends on its own, NANOS read from
// CLOCK_MONOTONIC. For tests and benchmarks alike: no test framework.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ListenEvent {
  bool start = false;  // false: the run ended on its own
  int n = 0;           // which start
  std::int64_t monotonicNanos = 0;
};

// The events of a listen.log text, in order, and the complete lines that
// are neither (a line still being written is left out).
struct ListenLog {
  std::vector<ListenEvent> events;
  std::vector<std::string> bad;
};
ListenLog parseListenLog(std::string_view text);

// The listen.log of the double whose script directory is dir.
ListenLog readListenLog(const std::string& dir);

// When the first api-listen of the double whose script directory is dir
// started (CLOCK_MONOTONIC, in ns); 0 before it has.
std::int64_t firstListenStart(const std::string& dir);

}  // namespace testsupport
