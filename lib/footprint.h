#pragma once

// What a piece of work holds of the machine while it runs, or what is held
// now: one record for every such count, from a client run's or a meeting
// request's cost to what this process and its children hold.

#include <algorithm>
#include <cstddef>

namespace lib {

struct Footprint {
  std::size_t tasks = 0;        // threads, of a process and its children
  std::size_t descriptors = 0;  // open descriptors
  std::size_t bytes = 0;        // memory
  friend bool operator==(const Footprint&, const Footprint&) = default;
};

// Both at once.
constexpr Footprint operator+(const Footprint& a, const Footprint& b) {
  return {.tasks = a.tasks + b.tasks,
          .descriptors = a.descriptors + b.descriptors,
          .bytes = a.bytes + b.bytes};
}

// Each count at the larger of the two: for work that does one, then the
// other.
constexpr Footprint costlier(const Footprint& a, const Footprint& b) {
  return {.tasks = std::max(a.tasks, b.tasks),
          .descriptors = std::max(a.descriptors, b.descriptors),
          .bytes = std::max(a.bytes, b.bytes)};
}

}  // namespace lib
