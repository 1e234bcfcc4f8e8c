// Allocation failures with a message that names what could not be stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace kelvane {

// Reaches Python as MemoryError carrying its message.
class OutOfMemoryError : public std::bad_alloc {
public:
    explicit OutOfMemoryError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The machine's physical memory in bytes (a large default when unknown).
double physical_memory_bytes();

[[noreturn]] void throw_not_enough_memory(const char* what, double bytes);

// Asks for huge pages behind a large buffer not yet written: its first touch
// then faults once per 2 MiB instead of once per page, which is most of the
// cost of filling a fresh result. Only advice; small buffers are left alone.
void advise_huge_pages(const void* data, size_t bytes);

// Refuses, before anything is allocated, storage of `bytes` that the machine
// could never provide: "not enough memory for <what> (<size> GB)".
void require_memory(double bytes, const char* what);

// The `count` largest of value(0) ... value(n - 1), in no order: what `count`
// threads hold at once when each keeps the largest item it ran. Holds at most
// `count` values, whatever n.
template <class Value>
std::vector<double> largest_values(int64_t n, int64_t count, Value&& value) {
    std::vector<double> top;  // a min-heap of the largest seen
    if (count <= 0) return top;
    top.reserve(static_cast<size_t>(std::min(n, count)));
    for (int64_t i = 0; i < n; ++i) {
        const double v = value(i);
        if (static_cast<int64_t>(top.size()) < count) {
            top.push_back(v);
            std::push_heap(top.begin(), top.end(), std::greater<>());
        } else if (v > top.front()) {
            std::pop_heap(top.begin(), top.end(), std::greater<>());
            top.back() = v;
            std::push_heap(top.begin(), top.end(), std::greater<>());
        }
    }
    return top;
}

}  // namespace kelvane
