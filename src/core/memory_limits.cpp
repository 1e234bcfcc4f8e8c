#include "core/memory_limits.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace kelvane {

namespace {

// Read when the library is loaded: workers ask for it, and a function-local
// static first read by a worker would be built under a guard that a fork at
// that moment leaves taken in the child.
const double machine_bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 1e15;
    return static_cast<double>(pages) * static_cast<double>(page_size);
}();

const size_t page_bytes = [] {
    const long size = sysconf(_SC_PAGE_SIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
}();

// Below this a buffer holds too few huge pages to be worth the advice.
constexpr size_t kLeastHugePageBuffer = size_t{4} << 20;

}  // namespace

void advise_huge_pages(const void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (bytes < kLeastHugePageBuffer) return;
    const auto start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t begin = (start + page_bytes - 1) & ~(uintptr_t{page_bytes} - 1);
    const uintptr_t end = (start + bytes) & ~(uintptr_t{page_bytes} - 1);
    // A refusal (no transparent huge pages) leaves ordinary pages.
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

double physical_memory_bytes() { return machine_bytes; }

void throw_not_enough_memory(const char* what, double bytes) {
    char size[64];
    std::snprintf(size, sizeof size, "%.3g", bytes / 1e9);
    throw OutOfMemoryError(std::string("not enough memory for ") + what + " (" + size + " GB)");
}

void require_memory(double bytes, const char* what) {
    if (!(bytes <= physical_memory_bytes())) throw_not_enough_memory(what, bytes);
}

}  // namespace kelvane
