#pragma once

// Changing the test process's own environment for one test.

#include <map>
#include <optional>
#include <string>

#include <stdlib.h>

namespace testsupport {

// Sets name to value, or removes it when value is nullopt. Only while the
// test runs no threads of its own.
inline void putEnv(const std::string& name,
                   const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  } else {
    unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  }
}

// Sets or removes environment variables and puts the old values back when
// destroyed. Used only while the test runs no threads of its own.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      putEnv(name, value);
    }
  }

  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
      saved_[name] =
          old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    putEnv(name, value);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testsupport
