#pragma once

// Reading files and splitting what was read into lines, for tests,
// benchmarks and test doubles alike: only the standard library and the
// system, so that a test double can compile it in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The content of the file at path; nullopt when it cannot be opened.
std::optional<std::string> readFileIfPresent(const std::string& path);

// The content of the file at path, or the empty text when it cannot be read.
std::string readFile(const std::string& path);

// Writes all of data to fd, again after EINTR and short writes; false on
// an error.
bool writeAll(int fd, std::string_view data);

// Writes content to the file at path, created with mode 0644 when missing,
// emptied first or, with append, added at its end; false on an error.
bool storeFile(const std::string& path, std::string_view content,
               bool append = false);

// The lines of text that end in a line feed, each without it (a carriage
// return stays). Bytes after the last line feed, such as a line still being
// written to a file, are left out.
std::vector<std::string> splitCompleteLines(std::string_view text);

// The lines of the file at path that begin with prefix, without their line
// feeds, in order.
std::vector<std::string> linesStartingWith(const std::string& path,
                                           std::string_view prefix);

}  // namespace testsupport
