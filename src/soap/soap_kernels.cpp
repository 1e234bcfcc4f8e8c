#include "soap/soap_kernels.hpp"

#include <atomic>

namespace kelvane {

namespace {

const SoapKernels* automatic_choice() {
    const SoapKernels* wide = soap_kernels_avx2();
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();  // may run before the CPU model is read at load
    if (wide != nullptr && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return wide;
#endif
    return &soap_kernels_baseline();
}

std::atomic<bool> force_baseline{false};

// Chosen when the library is loaded, not under the guard of a function-local
// static that a worker could hold at a fork.
const SoapKernels* const chosen = automatic_choice();

}  // namespace

bool soap_avx2_kernels_available() { return automatic_choice() != &soap_kernels_baseline(); }

const SoapKernels& soap_kernels() {
    return force_baseline.load(std::memory_order_relaxed) ? soap_kernels_baseline() : *chosen;
}

void soap_force_baseline_kernels(bool baseline) { force_baseline.store(baseline, std::memory_order_relaxed); }

}  // namespace kelvane
