// OpenMP worker threads do not survive fork(): in a child of a process that
// has started a team of more than one thread, a new region waits forever for
// them. Such a child runs every region on its calling thread instead (results
// do not depend on the thread count), so it never starts a team and its own
// children do the same. A child of a process that never started one keeps all
// threads. Locks held by threads that did not survive are told apart by the
// fork generation in which they were taken.
#pragma once

#include <cstdint>

namespace kelvane {

// 0 in the process that loaded this module; one more in each fork() child
// than in its parent.
uint32_t fork_generation();

// To be called before a region of more than one thread may start: from then
// on, this process's children run on their calling thread.
void note_threaded_team();

// True in a fork() child of a process that may have started a team of more
// than one thread, or of such a child.
bool single_threaded_after_fork();

}  // namespace kelvane
