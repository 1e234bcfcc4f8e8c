// The kernels for x86-64-v3 (four doubles per AVX2 register, fused
// multiply-add); the build compiles this file alone with those instructions.
#include <cstdint>

#include "soap/soap_kernels.hpp"

namespace kelvane {

#if defined(KELVANE_SOAP_AVX2)
namespace {

#define SOAP_SIMD_WIDTH 4
#include "soap/soap_kernels_impl.hpp"
#undef SOAP_SIMD_WIDTH

}  // namespace

const SoapKernels* soap_kernels_avx2() { return &table; }
#else
const SoapKernels* soap_kernels_avx2() { return nullptr; }
#endif

}  // namespace kelvane
