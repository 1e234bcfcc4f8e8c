// OpenMP worker threads do not survive fork(): in a child of a process that
// has run a parallel region, a new region waits forever for them. Children run
// every region on their calling thread instead; results do not depend on the
// thread count. Locks held by threads that did not survive are told apart by
// the fork generation in which they were taken.
#pragma once

#include <cstdint>

namespace kelvane {

// 0 in the process that loaded this module; one more in each fork() child
// than in its parent.
uint32_t fork_generation();

// True in a process created by fork() from one that loaded this module.
inline bool in_forked_child() { return fork_generation() > 0; }

}  // namespace kelvane
