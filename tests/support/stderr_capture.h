#pragma once

// Collects what this process writes to standard error (the bot's log) while
// a test calls bot code in-process.

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fd.h"

#include <stdio.h>
#include <stdlib.h>

namespace testsupport {

class StderrCapture {
 public:
  // From here on, fd 2 goes to a private temporary file.
  StderrCapture() {
    char name[] = "/tmp/meetingbot-stderr-XXXXXX";
    file_ = lib::Fd(::mkostemp(name, O_CLOEXEC));
    if (!file_.valid()) {
      ADD_FAILURE() << "mkostemp failed";
      return;
    }
    ::unlink(name);
    saved_ = lib::Fd(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    if (!saved_.valid() || ::dup2(file_.get(), 2) < 0) {
      ADD_FAILURE() << "cannot redirect standard error";
    }
  }
  ~StderrCapture() { (void)stop(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Puts fd 2 back and returns everything written meanwhile.
  std::string stop() {
    if (saved_.valid()) {
      ::dup2(saved_.get(), 2);
      saved_ = lib::Fd();
      text_.clear();
      char buf[4096];
      for (off_t at = 0;;) {
        const ssize_t n = ::pread(file_.get(), buf, sizeof buf, at);
        if (n <= 0) {
          break;
        }
        text_.append(buf, static_cast<std::size_t>(n));
        at += n;
      }
    }
    return text_;
  }

 private:
  lib::Fd file_;
  lib::Fd saved_;
  std::string text_;
};

// Splits a log into its entries' texts: an entry starts with a line that
// begins "YYYY/MM/DD HH:MM:SS "; lines that do not continue the entry before.
// The time and the final line feed are dropped.
inline std::vector<std::string> logEntries(std::string_view log) {
  auto stamped = [](std::string_view line) {
    static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) {
      return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      if (shape[i] == 'd' ? !std::isdigit(c) : line[i] != shape[i]) {
        return false;
      }
    }
    return true;
  };
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    end = end == std::string_view::npos ? log.size() : end + 1;
    const std::string_view line = log.substr(start, end - start);
    if (stamped(line) || entries.empty()) {
      entries.emplace_back(stamped(line) ? line.substr(20) : line);
    } else {
      entries.back() += line;
    }
    start = end;
  }
  for (std::string& e : entries) {
    if (!e.empty() && e.back() == '\n') {
      e.pop_back();
    }
  }
  return entries;
}

}  // namespace testsupport
