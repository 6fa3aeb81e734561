#pragma once

// The bot's log: standard error, one entry per call.

#include <ctime>
#include <string>
#include <string_view>

namespace lib {

// Writes one log entry to standard error: the local time as
// "YYYY/MM/DD HH:MM:SS ", then text, then a line feed unless text already
// ends with one. A text of several lines carries the time on its first line
// only. Each entry goes out in a single write(2) (repeated only for what the
// kernel did not take), under one lock, so entries of concurrent threads
// never mix. Write failures are ignored. Thread-safe.
void log(std::string_view text);

// The entry log() writes for text at the broken-down time t.
std::string formatLogEntry(const std::tm& t, std::string_view text);

// Writes text to standard error as it is, with no time and no line feed
// added, in one write like log(). For the flag parser's messages and usage.
void writeStderr(std::string_view text);

}  // namespace lib
