#pragma once

// Owned file descriptors.

#include <utility>

namespace lib {

// Owns one file descriptor and closes it when destroyed. Move-only. An Fd
// that holds nothing has get() == -1.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held (if anything) and takes fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace lib
