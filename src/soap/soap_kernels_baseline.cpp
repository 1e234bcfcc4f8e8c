// The kernels for any x86-64 (two doubles per SSE2 register).
#include <cstdint>

#include "soap/soap_kernels.hpp"

namespace kelvane {

namespace {

#define SOAP_SIMD_WIDTH 2
#include "soap/soap_kernels_impl.hpp"
#undef SOAP_SIMD_WIDTH

}  // namespace

const SoapKernels& soap_kernels_baseline() { return table; }

}  // namespace kelvane
