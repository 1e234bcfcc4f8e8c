#include "core/memory_limits.hpp"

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

}  // namespace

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
