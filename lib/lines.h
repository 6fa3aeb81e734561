#pragma once

// Lines from a file descriptor, typically the read end of a child's pipe,
// read by the LineReader itself or handed to it by a caller that reads
// without blocking.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/fd.h"
#include "lib/result.h"

namespace lib {

// Splits what is read from a descriptor into lines. A line ends at a line
// feed; one carriage return just before the line feed is dropped; the last
// bytes before end of file count as a line even without a line feed. A line
// whose bytes, line feed included, exceed maxLine is dropped whole: reading
// goes on at the next line and memory stays bounded. A last line without a
// line feed is measured as if it had one, so it is dropped from maxLine
// bytes on. Reads in chunks of 64 KiB. Not thread-safe; one reader per
// descriptor.
class LineReader {
 public:
  // Reads fd, which must outlive the reader and is not closed by it.
  LineReader(const Fd& fd, std::size_t maxLine);
  // Lines the caller reads in: space() is where the next read goes,
  // commit() counts what it wrote, end() marks the end of the input.
  explicit LineReader(std::size_t maxLine);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line end, or nullopt at end of file. The view
  // stays valid until the next call. A read error (EINTR is retried) is an
  // Error; calling again after it reads on.
  Result<std::optional<std::string_view>> next();

  // Where the caller reads into (at least 64 KiB), and how much it read.
  std::span<char> space();
  void commit(std::size_t n) { end_ += n; }
  void end() { eof_ = true; }

  // The next line among what was read, over-long ones dropped, without
  // reading: nullopt when none is whole yet, or at the end of the input
  // (atEnd()).
  std::optional<std::string_view> take();
  bool atEnd() const { return eof_ && begin_ == end_; }

  // Whether next() can return without reading: a whole line, or the end of
  // the input, is already here.
  bool ready();

  // How many over-long lines were dropped so far.
  std::uint64_t droppedLines() const { return dropped_; }

 private:
  Result<bool> fill();  // false at end of file

  int fd_;
  std::size_t maxLine_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;    // first unconsumed byte
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // bytes from begin_ known to hold no line feed
  bool skipping_ = false;    // inside an over-long line, until its line feed
  bool eof_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace lib
