#pragma once

// A private temporary directory for one test.

#include <string>
#include <string_view>

#include "tests/support/files.h"

namespace testsupport {

// Creates a fresh directory under $TMPDIR (or /tmp) and removes it, with
// everything in it, when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string file(std::string_view name) const;
  // Writes content to path()/name, replacing the file (records a test
  // failure if it cannot).
  void write(std::string_view name, std::string_view content) const;
  // The content of path()/name, or the empty text if there is no such file.
  std::string read(std::string_view name) const;

 private:
  std::string path_;
};

// Writes content to path, replacing the file; records a test failure if it
// cannot.
void writeFile(const std::string& path, std::string_view content);

}  // namespace testsupport
