#include "lib/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace lib {
namespace {

std::size_t pages(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* PageMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
  // A mapping is aligned to its page, which is more than any alignment a
  // pool asks for.
  (void)alignment;
  void* p = ::mmap(nullptr, pages(bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    throw std::bad_alloc();
  }
  return p;
}

void PageMemory::do_deallocate(void* p, std::size_t bytes,
                               std::size_t /*alignment*/) {
  ::munmap(p, pages(bytes));
}

}  // namespace lib
