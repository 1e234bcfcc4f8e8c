// Storage that shares no cache line with any other allocation: for tables
// that every thread of a team reads in its inner loop, so that writes of one
// thread to memory beside them do not keep evicting them from the others'
// caches.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace kelvane {

inline constexpr std::size_t kCacheLineBytes = 64;

template <class T>
struct CacheLineAllocator {
    using value_type = T;
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
    // Whole lines from a line boundary; the vector has checked n against its max_size.
    T* allocate(std::size_t n) {
        const std::size_t bytes = (n * sizeof(T) + kCacheLineBytes - 1) / kCacheLineBytes * kCacheLineBytes;
        return static_cast<T*>(::operator new(bytes, std::align_val_t{kCacheLineBytes}));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{kCacheLineBytes}); }
    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using CacheLineVector = std::vector<T, CacheLineAllocator<T>>;

}  // namespace kelvane
