// Allocation failures with a message that names what could not be stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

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

}  // namespace kelvane
