// Working storage that a thread keeps from one call to the next, up to a
// bound. Every store a thread keeps beyond the item that uses it is a
// KeptScratch: it joins its thread's registry when the thread first uses it,
// and what the thread holds beyond kKeptScratchBytes is given back where the
// thread's part of a call ends: a worker at the end of each region it ran,
// the calling thread when the call returns. Only the owning thread ever
// touches a registry or its stores, so no lock is taken and a fork at any
// instant finds none held. Stored values are recomputed alike after a
// release, so no result depends on what was kept.
#pragma once

#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace kelvane {

// Bytes of working storage a thread keeps for its next call; the largest
// stores are released until it holds no more.
inline constexpr size_t kKeptScratchBytes = size_t{64} << 20;

namespace kept_scratch_detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_unordered_map : std::false_type {};
template <class K, class V, class H, class E, class A>
struct is_unordered_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};

}  // namespace kept_scratch_detail

// Heap bytes behind a value: a vector's capacity and what its elements hold,
// a map's buckets and nodes, a type's own held_bytes() where it has one,
// nothing for a plain value.
template <class T>
size_t heap_bytes_of(const T& value) {
    if constexpr (requires { value.held_bytes(); }) {
        return value.held_bytes();
    } else if constexpr (kept_scratch_detail::is_vector<T>::value) {
        using Element = typename T::value_type;
        size_t bytes = value.capacity() * sizeof(Element);
        if constexpr (!std::is_trivially_copyable_v<Element>) {
            for (const Element& element : value) bytes += heap_bytes_of(element);
        }
        return bytes;
    } else if constexpr (kept_scratch_detail::is_unordered_map<T>::value) {
        // A node: its link, its cached hash and its value.
        size_t bytes = value.bucket_count() * sizeof(void*) +
                       value.size() * (2 * sizeof(void*) + sizeof(typename T::value_type));
        for (const auto& entry : value) bytes += heap_bytes_of(entry.second);
        return bytes;
    } else {
        static_assert(std::is_trivially_copyable_v<T>, "a kept store must tell the heap bytes it holds");
        return 0;
    }
}

// The sum over several values, for a store's held_bytes().
template <class... T>
size_t heap_bytes(const T&... values) {
    return (size_t{0} + ... + heap_bytes_of(values));
}

// Replaces `value` by an empty one when it holds more than `bytes`, giving
// its storage back. Returns whether it did.
template <class T>
bool release_beyond(T& value, size_t bytes) {
    if (heap_bytes_of(value) <= bytes) return false;
    value = T();
    return true;
}

// One store in its thread's registry.
class KeptScratchBase {
public:
    KeptScratchBase(const KeptScratchBase&) = delete;
    KeptScratchBase& operator=(const KeptScratchBase&) = delete;

    virtual size_t held_bytes() const = 0;
    virtual void release() = 0;

protected:
    KeptScratchBase() noexcept;
    // At the thread's end: leaves the registry, so that no store outlives
    // its entry.
    ~KeptScratchBase();

private:
    friend class KeptScratchRegistry;
    KeptScratchBase* next_ = nullptr;
};

// A thread_local store of type T (default-constructible; its empty value
// holds nothing): `thread_local KeptScratch<T> store; T& value = *store;`.
template <class T>
class KeptScratch final : public KeptScratchBase {
public:
    KeptScratch() = default;
    T& operator*() noexcept { return value_; }
    T* operator->() noexcept { return &value_; }
    size_t held_bytes() const override { return heap_bytes_of(value_); }
    void release() override { value_ = T(); }

private:
    T value_{};
};

// Gives back, largest store first, what the calling thread holds beyond
// kKeptScratchBytes.
void trim_kept_scratch() noexcept;

// At the end of a parallel region, on each of its threads: a worker of a
// region opened outside any other trims its stores, which nothing reads
// after the region; the opening thread keeps its own (they may serve the
// rest of its call) until its call returns.
inline void trim_kept_scratch_of_worker() noexcept {
    if (omp_get_thread_num() != 0 && omp_get_level() == 1) trim_kept_scratch();
}

// Trims on leaving its scope: the calling thread's at the end of a call, a
// worker's at the end of a region.
struct KeptScratchTrim {
    KeptScratchTrim() = default;
    KeptScratchTrim(const KeptScratchTrim&) = delete;
    KeptScratchTrim& operator=(const KeptScratchTrim&) = delete;
    ~KeptScratchTrim() { trim_kept_scratch(); }
};

struct KeptScratchTrimOfWorker {
    KeptScratchTrimOfWorker() = default;
    KeptScratchTrimOfWorker(const KeptScratchTrimOfWorker&) = delete;
    KeptScratchTrimOfWorker& operator=(const KeptScratchTrimOfWorker&) = delete;
    ~KeptScratchTrimOfWorker() { trim_kept_scratch_of_worker(); }
};

// What the calling thread's stores hold now, and how many of them it has
// released since it started: for tests.
size_t kept_scratch_bytes() noexcept;
uint64_t kept_scratch_releases() noexcept;

}  // namespace kelvane
