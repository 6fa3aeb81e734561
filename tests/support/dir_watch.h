#pragma once

// Waiting for a condition that files in a directory show, such as what the
// Keybase client double records in its script directory: the condition is
// checked again whenever a file there is created, written, closed or moved
// in. For tests and benchmarks alike: no test framework.

#include <chrono>
#include <functional>
#include <string>

#include "lib/fd.h"

namespace testsupport {

class DirWatch {
 public:
  // Watches dir from now on: a change made after this returns wakes the
  // next waitUntil, even one that begins later.
  explicit DirWatch(const std::string& dir);

  // Whether changes are seen; false when inotify could not watch dir (then
  // waitUntil checks only as often as its recheck says).
  bool armed() const { return armed_; }
  // Why armed() is false.
  const std::string& error() const { return error_; }

  // Checks done() at once, after every change in the directory and at least
  // every recheck; true once it holds, false when timeout passes first.
  // done() may look at more than files (such as whether a process still
  // runs): a recheck bounds how late that is seen.
  bool waitUntil(
      const std::function<bool()>& done, std::chrono::milliseconds timeout,
      std::chrono::milliseconds recheck = std::chrono::milliseconds::max());

 private:
  lib::Fd in_;
  bool armed_ = false;
  std::string error_;
};

}  // namespace testsupport
