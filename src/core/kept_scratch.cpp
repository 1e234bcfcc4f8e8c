/*
 * Keeps, for each thread, its KeptScratch stores on a singly linked list threaded through the
 * stores themselves. A store joins at construction and leaves at destruction. trim_kept_scratch
 * releases the largest stores one at a time until the thread holds no more than kKeptScratchBytes.
 */
#include "core/kept_scratch.hpp"

namespace kelvane {

// The calling thread's stores, linked through the stores themselves: plain
// values, so a thread's registry needs no construction, no allocation and
// no guard.
class KeptScratchRegistry {
public:
    static void add(KeptScratchBase* store) noexcept {
        store->next_ = head_;
        head_ = store;
    }
    static void remove(KeptScratchBase* store) noexcept {
        // Walks the addresses of the links, so the head and later stores are unlinked alike; a
        // store not on the list is ignored.
        for (KeptScratchBase** link = &head_; *link != nullptr; link = &(*link)->next_) {
            if (*link == store) {
                *link = store->next_;
                return;
            }
        }
    }
    static size_t bytes() noexcept {
        size_t total = 0;
        for (const KeptScratchBase* s = head_; s != nullptr; s = s->next_) total += s->held_bytes();
        return total;
    }
    // Stores of 50, 30 and 10 MiB total 90 MiB: releasing the 50 leaves 40, within 64, so the loop
    // stops.
    static void trim() noexcept {
        size_t total = bytes();
        while (total > kKeptScratchBytes) {
            KeptScratchBase* largest = nullptr;
            size_t most = 0;
            for (KeptScratchBase* s = head_; s != nullptr; s = s->next_) {
                const size_t held = s->held_bytes();
                if (held > most) {
                    most = held;
                    largest = s;
                }
            }
            // All stores hold nothing, so no release can lower the total.
            if (largest == nullptr) return;
            largest->release();
            ++releases_;
            // A released store holds its empty value, counted as nothing.
            total -= most;
        }
    }
    static uint64_t releases() noexcept { return releases_; }

private:
    static thread_local KeptScratchBase* head_;
    static thread_local uint64_t releases_;
};

thread_local KeptScratchBase* KeptScratchRegistry::head_ = nullptr;
thread_local uint64_t KeptScratchRegistry::releases_ = 0;

KeptScratchBase::KeptScratchBase() noexcept { KeptScratchRegistry::add(this); }

KeptScratchBase::~KeptScratchBase() { KeptScratchRegistry::remove(this); }

void trim_kept_scratch() noexcept { KeptScratchRegistry::trim(); }

size_t kept_scratch_bytes() noexcept { return KeptScratchRegistry::bytes(); }

uint64_t kept_scratch_releases() noexcept { return KeptScratchRegistry::releases(); }

}  // namespace kelvane
