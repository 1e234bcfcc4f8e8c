// OpenMP worker threads do not survive fork(): in a child of a process that
// has run a parallel region, a new region waits forever for them. Children run
// every region on their calling thread instead; results do not depend on the
// thread count.
#pragma once

namespace kelvane {

// True in a process created by fork() from one that loaded this module.
bool in_forked_child();

}  // namespace kelvane
