#include "lib/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory_resource>
#include <new>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::size_t pageSize() {
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Whether every page of [p, p + n) is mapped in this process: mincore(2)
// fails with ENOMEM for a range with a page that is not.
bool mapped(const void* p, std::size_t n) {
  std::vector<unsigned char> pages((n + pageSize() - 1) / pageSize());
  return ::mincore(const_cast<void*>(p), n, pages.data()) == 0;
}

TEST(PageMemory, EachBlockIsWholePagesOfItsOwnUntilDeallocated) {
  lib::PageMemory memory;
  const std::size_t page = pageSize();
  const struct {
    std::size_t bytes;
    std::size_t pages;  // mapped for it
  } cases[] = {
      {1, 1}, {page - 1, 1}, {page, 1}, {page + 1, 2}, {10 * page, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    void* p = memory.allocate(c.bytes, alignof(std::max_align_t));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % page, 0u);
    // Zeroed, writable to its last byte and on to the end of its last page.
    const auto* bytes = static_cast<const unsigned char*>(p);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[c.bytes - 1], 0);
    std::memset(p, 0xA5, c.pages * page);
    EXPECT_TRUE(mapped(p, c.pages * page));
    memory.deallocate(p, c.bytes, alignof(std::max_align_t));
    EXPECT_FALSE(mapped(p, page)) << "still mapped after deallocate";
    EXPECT_EQ(errno, ENOMEM);
  }
}

TEST(PageMemory, AlignsToItsPagesAndEqualsOnlyItself) {
  lib::PageMemory memory;
  lib::PageMemory other;
  void* p = memory.allocate(64, 256);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);
  memory.deallocate(p, 64, 256);
  EXPECT_TRUE(memory.is_equal(memory));
  EXPECT_FALSE(memory.is_equal(other));
  EXPECT_FALSE(memory.is_equal(*std::pmr::new_delete_resource()));
}

// Passes a pool's requests on to a PageMemory and keeps what is out.
class Watched final : public std::pmr::memory_resource {
 public:
  std::map<void*, std::size_t> live;                 // block and its size
  std::vector<std::pair<void*, std::size_t>> given;  // every block given

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    void* p = pages_.allocate(bytes, alignment);
    live[p] = bytes;
    given.emplace_back(p, bytes);
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes,
                     std::size_t alignment) override {
    live.erase(p);
    pages_.deallocate(p, bytes, alignment);
  }
  bool do_is_equal(
      const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
  lib::PageMemory pages_;
};

TEST(PageMemory, ServesAPoolAndTakesItsChunksBackWhole) {
  Watched upstream;
  {
    std::pmr::unsynchronized_pool_resource pool(&upstream);
    std::pmr::vector<std::pmr::vector<int>> lists(&pool);
    for (int i = 0; i < 1000; ++i) {
      lists.emplace_back().assign(static_cast<std::size_t>(i % 50), i);
    }
    for (std::size_t i = 0; i < lists.size(); ++i) {
      ASSERT_EQ(lists[i].size(), i % 50);
      ASSERT_TRUE(lists[i].empty() || lists[i].front() == static_cast<int>(i));
    }
    ASSERT_FALSE(upstream.live.empty());
    for (const auto& [p, bytes] : upstream.live) {
      EXPECT_TRUE(mapped(p, bytes));
    }
  }
  // The pool gave back every chunk, and each one's pages are gone.
  EXPECT_TRUE(upstream.live.empty());
  for (const auto& [p, bytes] : upstream.given) {
    EXPECT_FALSE(mapped(p, bytes)) << p;
  }
}

TEST(PageMemory, ThrowsBadAllocWhenTheSystemHasNoRoom) {
  lib::PageMemory memory;
  // More than any address space holds.
  EXPECT_THROW((void)memory.allocate(std::size_t{1} << 62, 8), std::bad_alloc);
}

}  // namespace
