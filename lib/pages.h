#pragma once

// Memory straight from the system, in whole pages, for data that lives as
// long as the program: kept apart from the heap that short-lived work
// allocates from and frees, it cannot pin that heap's freed pages in place
// (a few live bytes in each would keep every such page resident), so the
// heap can give them back after a burst.

#include <cstddef>
#include <memory_resource>

namespace lib {

// A memory resource whose every block is a mapping of its own, rounded up
// to whole pages and unmapped when deallocated. Meant as the upstream of a
// pool (std::pmr::unsynchronized_pool_resource), which asks for large
// chunks and hands out small pieces of them. Thread-safe. Throws
// std::bad_alloc when the system has no memory left, as allocators do.
class PageMemory final : public std::pmr::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes,
                     std::size_t alignment) override;
  bool do_is_equal(
      const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace lib
