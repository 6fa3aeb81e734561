/*
 * Gives a test its own directory and deletes the whole tree when the object goes. The constructor
 * stores the path from which file() builds names for write() and read(). Errors while creating or
 * writing are recorded as test failures, not thrown.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <ftw.h>
#include <stdio.h>

namespace testsupport {
namespace {

int removeEntry(const char* p, const struct stat*, int, struct FTW*) {
  (void)::remove(p);
  // Zero keeps nftw walking, so one entry that cannot be removed does not keep the others from
  // being tried.
  return 0;
}

}  // namespace

TempDir::TempDir() {
  const char* base =
      std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): test set-up
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/meetingbot-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so it needs a writable buffer with its own terminator.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": "
                  << std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  // FTW_DEPTH visits a directory after its contents, as only an empty one can be removed. FTW_PHYS
  // does not follow symbolic links, so what they point to stays.
  if (!path_.empty()) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test is done with it
    (void)::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

std::string TempDir::file(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void TempDir::write(std::string_view name, std::string_view content) const {
  writeFile(file(name), content);
}

std::string TempDir::read(std::string_view name) const {
  return readFile(file(name));
}

void writeFile(const std::string& path, std::string_view content) {
  // Written under another name and renamed, so a reader (such as the Keybase
  // client test double) never sees half a file.
  const std::string tmp = path + ".tmp";
  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "open " << tmp << ": "
                  << std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
    return;
  }
  // One write may take only part of the text: if 4 of 10 bytes go out, the next round writes the
  // other 6.
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      ADD_FAILURE() << "write " << tmp << ": "
                    << std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ADD_FAILURE() << "rename " << tmp << ": "
                  << std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
  }
}

}  // namespace testsupport
