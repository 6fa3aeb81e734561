#include "lib/lines.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "lib/result.h"

namespace lib {
namespace {

constexpr std::size_t kChunk = std::size_t{64} * 1024;

}  // namespace

// The buffer holds one line of the longest allowed length plus a chunk, so
// after moving a partial line to the front there is always a chunk of room.
LineReader::LineReader(const Fd& fd, std::size_t maxLine)
    : fd_(fd.get()),
      maxLine_(std::max<std::size_t>(maxLine, 1)),
      buf_(maxLine_ + kChunk) {}

LineReader::LineReader(std::size_t maxLine) : LineReader(Fd(), maxLine) {}

std::span<char> LineReader::space() {
  if (buf_.size() - end_ < kChunk) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

Result<bool> LineReader::fill() {
  const std::span<char> room = space();
  for (;;) {
    const ssize_t n = ::read(fd_, room.data(), room.size());
    if (n > 0) {
      commit(static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      return false;
    }
    if (errno != EINTR) {
      return Error{"read: " + errnoText(errno)};
    }
  }
}

std::optional<std::string_view> LineReader::take() {
  for (;;) {
    char* start = buf_.data() + begin_;
    const std::size_t held = end_ - begin_;
    const void* lf = std::memchr(start + scanned_, '\n', held - scanned_);
    if (lf != nullptr) {
      std::size_t len =
          static_cast<std::size_t>(static_cast<const char*>(lf) - start);
      begin_ += len + 1;
      scanned_ = 0;
      if (skipping_) {
        // The end of a line already counted as dropped.
        skipping_ = false;
        continue;
      }
      if (len + 1 > maxLine_) {
        ++dropped_;
        continue;
      }
      if (len > 0 && start[len - 1] == '\r') {
        --len;
      }
      return std::string_view(start, len);
    }

    scanned_ = held;
    if (skipping_) {
      // Still inside an over-long line: forget what was read of it.
      begin_ = end_ = scanned_ = 0;
    } else if (held >= maxLine_) {
      // Even with its line feed still to come, this line is too long.
      ++dropped_;
      skipping_ = true;
      begin_ = end_ = scanned_ = 0;
    }

    if (!eof_ || end_ == begin_) {
      skipping_ = skipping_ && !eof_;
      return std::nullopt;
    }
    skipping_ = false;
    // The last line, without a line feed.
    std::size_t len = end_ - begin_;
    begin_ = end_;
    scanned_ = 0;
    if (start[len - 1] == '\r') {
      --len;
    }
    return std::string_view(start, len);
  }
}

Result<std::optional<std::string_view>> LineReader::next() {
  for (;;) {
    if (std::optional<std::string_view> line = take()) {
      return line;
    }
    if (eof_) {
      return std::optional<std::string_view>();
    }
    auto more = fill();
    if (!more) {
      return more.error();
    }
    if (!*more) {
      eof_ = true;
    }
  }
}

bool LineReader::ready() {
  if (eof_) {
    return true;
  }
  const std::size_t held = end_ - begin_;
  if (std::memchr(buf_.data() + begin_ + scanned_, '\n', held - scanned_) !=
      nullptr) {
    return true;
  }
  scanned_ = held;
  return false;
}

}  // namespace lib
