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

#include <cstdint>

namespace kelvane {

// 0 in the process that loaded this module; one more in each fork() child
// than in its parent.
uint32_t fork_generation();

// True in a fork() child whose forking thread did not give back its OpenMP
// workers, and in every descendant of such a child.
bool single_threaded_after_fork();

// Called by a thread that has just closed a parallel region of more than one
// thread: its workers exist, whatever the process was forked from.
void note_workers_alive_on_this_thread();

}  // namespace kelvane
