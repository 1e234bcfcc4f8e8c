// OpenMP worker threads do not survive fork(), and the runtime is one per
// process, shared with every other library that uses it: a child whose forking
// thread still owned idle workers would wait for ever in its first region.
// Before every fork the forking thread gives its idle workers back (OpenMP's
// soft pause), so the child starts new ones and keeps all threads. Where that
// is refused (the forking thread is inside a region), or not asked because the
// thread may hold a record of workers an earlier fork left behind, the child,
// and every descendant of it, runs each region on its calling thread instead;
// results do not depend on the thread count. Locks held by threads that did
// not survive are told apart by the fork generation in which they were taken.
#pragma once

#include <omp.h>

#include <cstdint>

#include "core/team_room.hpp"

namespace kelvane {

// 0 in the process that loaded this module; one more in each fork() child
// than in its parent.
uint32_t fork_generation();

// True in a fork() child whose forking thread did not give back its OpenMP
// workers, and in every descendant of such a child.
bool single_threaded_after_fork();

// Records on the calling thread that its OpenMP workers exist, whatever the
// process was forked from.
void note_workers_alive_on_this_thread();

// Called once by every thread at the start of each parallel region of this
// module: the opening thread of a team of more than one thread notes that its
// workers exist, from the team the runtime actually gave. Each worker takes
// its thread-local storage while the room checked for it is there.
inline void note_region_team() {
    if (omp_get_thread_num() != 0) {
        claim_thread_storage();
    } else if (omp_get_num_threads() > 1) {
        note_workers_alive_on_this_thread();
    }
}

}  // namespace kelvane
