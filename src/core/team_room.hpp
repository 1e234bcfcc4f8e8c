// Room in the address space for the workers a parallel region starts. Under an
// address-space limit (RLIMIT_AS, as job schedulers set it) the OpenMP runtime
// ends the process when it cannot map a worker's stack ("Thread creation
// failed"), and the C library aborts it when a worker's thread-local storage
// cannot be allocated; neither can be caught. So a region that would start
// workers first checks that their stacks, thread-local storage and heaps fit
// below the limit, and runs on the workers that fit: no result depends on the
// thread count.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvane {

namespace team_room_detail {

// The runtime keeps the workers of the last team of more than one thread that
// an OS thread opened, for that thread's next region: a smaller team lets the
// surplus go, a larger one starts the missing workers. `size` is that team as
// this thread last opened it; `releases` the count below when it was noted.
struct KeptTeam {
    int size = 1;
    uint32_t releases = 0;
};
inline thread_local KeptTeam kept_team;

// Bumped before every fork, whose forking thread may give its workers back.
extern std::atomic<uint32_t> worker_releases;

int team_that_fits(int threads);

}  // namespace team_room_detail

// The threads a region of `threads` threads, opened on the calling thread,
// is to run on: `threads`, or fewer when the workers it would start do not fit
// in the address space left under RLIMIT_AS. A team no larger than the one
// the runtime keeps for this thread starts none and is not checked, so
// repeated calls cost a thread-local read; nor is a team of one thread.
inline int team_with_room(int threads) {
    if (threads < 2) return threads;
    team_room_detail::KeptTeam& kept = team_room_detail::kept_team;
    if (threads <= kept.size &&
        kept.releases == team_room_detail::worker_releases.load(std::memory_order_relaxed)) {
        kept.size = threads;
        return threads;
    }
    return team_room_detail::team_that_fits(threads);
}

// Allocates the calling thread's block of this module's thread-local storage
// if it has none yet. Every thread of a region does so as it starts, while the
// room checked for it is there: a worker that first touched it later, when a
// computation has taken the address space, would abort the process.
inline void claim_thread_storage() {
    const void* block = &team_room_detail::kept_team;
    asm volatile("" : : "r"(block));
}

}  // namespace kelvane
