#include "registry/huge_page_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace json = boost::json;

namespace {

// The size of a transparent huge page on x86-64 and on 4 KiB-page arm64.
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

// Maps `length` bytes (whole pages) starting at a huge-page boundary: a huge
// page more than needed, then the unaligned ends are given back. Memory past
// the last whole huge page stays in ordinary pages.
void* map_aligned(std::size_t length) {
  void* mapped = mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* const start = static_cast<char*>(mapped);
  char* const end = start + length + HUGE_PAGE;
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
  char* const aligned = start + (round_up(address, HUGE_PAGE) - address);
  if (aligned > start) munmap(start, static_cast<std::size_t>(aligned - start));
  if (end > aligned + length) munmap(aligned + length, static_cast<std::size_t>(end - (aligned + length)));
  return aligned;
}

class HugePageMemory final : public json::memory_resource {
  void* do_allocate(std::size_t size, std::size_t alignment) override {
    if (size < HUGE_PAGE) return ::operator new(size, std::align_val_t(alignment));
    const std::size_t length = round_up(size, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    void* block = map_aligned(length);
    // Only advice: without huge pages the block works in ordinary ones.
    madvise(block, length, MADV_HUGEPAGE);
    mapped_.push_back({block, length});
    return block;
  }

  // The length to unmap is looked up rather than taken from the caller:
  // Boost.JSON 1.81's monotonic_resource gives its blocks back with a
  // smaller size than it asked for.
  void do_deallocate(void* block, std::size_t, std::size_t alignment) override {
    const auto found = std::find_if(mapped_.begin(), mapped_.end(),
                                    [block](const MappedBlock& mapped) { return mapped.start == block; });
    if (found == mapped_.end()) {
      ::operator delete(block, std::align_val_t(alignment));
      return;
    }
    munmap(found->start, found->length);
    mapped_.erase(found);
  }

  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  struct MappedBlock {
    void* start;
    std::size_t length;
  };
  std::vector<MappedBlock> mapped_;  // a handful: block sizes double
};

}  // namespace

json::memory_resource* huge_page_memory() {
  static HugePageMemory memory;
  return &memory;
}
