// Storage whose size is counted before it is allocated.
#pragma once

#include <new>

#include "core/memory_limits.hpp"

namespace kelvane {

// Runs allocate(), which sizes the `bytes` of storage counted beforehand:
// refused first as require_memory refuses it, and told with the same message
// when the allocation fails all the same (an address-space limit, a machine
// short of free memory), so the error names what could not be stored and its size.
template <class Allocate>
void allocate_counted_storage(double bytes, const char* what, Allocate&& allocate) {
    require_memory(bytes, what);
    try {
        allocate();
    } catch (const OutOfMemoryError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw_not_enough_memory(what, bytes);
    }
}

}  // namespace kelvane
