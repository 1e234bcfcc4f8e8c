// Vector kernels of the SOAP expansion's hot loops, built once for baseline
// x86-64 and once for AVX2 + FMA; the widest the processor runs is chosen at
// first use. Each kernel is a fixed function of its inputs on one machine, so
// rows do not depend on threads or batching.
#pragma once

#include <cstdint>

namespace kelvane {

struct SoapKernels {
    // out[i] = exp(-b[i] x) a[i] for i < count.
    void (*scaled_exp_row)(const double* a, const double* b, double x, int64_t count, double* out);
    // out[e] = exp(-b x[e]) a for e < count.
    void (*scaled_exp_column)(double a, double b, const double* x, int64_t count, double* out);
    // out[i] = exp(x[i]) for i < count.
    void (*exp_values)(const double* x, int64_t count, double* out);
    // slot[l * G + i] = I_l at grid point i by the upward recurrence, clamped at 0,
    // with q = 0.25 / (r_i ar), I_0 = (em - ep) q, I_1 = ((ep + em) - 2 I_0) q,
    // I_l = I_(l-2) - (4l - 2) q I_(l-1).
    void (*bessel_upward)(const double* ri, double ar, const double* em, const double* ep, int64_t L, int64_t G,
                          double* slot);
    // out[j * nb + k] = sum_e a_j[e] b_k[e], rows a_j = a + j * stride, b_k = b + k * stride, e < n.
    void (*dot_table)(const double* a, int64_t na, const double* b, int64_t nb, int64_t stride, int64_t n,
                      double* out);
    // dst[j * G + i] += sum_q v[j * 4 + q] I_q[i] for j < rows, i < G, the count
    // (1 to 4) terms added in order q = 0, 1, ...
    void (*accumulate_density)(const double* const* I, const double* v, int64_t count, int64_t rows, int64_t G,
                               double* dst);
    // coef[v * coef_stride + q] += sum_i P[i * n + v] d_q[i] for q < rows, v < n, summed in increasing i,
    // with d_q = d + q * G.
    void (*project_grid)(const double* P, int64_t n, const double* d, int64_t rows, int64_t G, double* coef,
                         int64_t coef_stride);
};

// Kernels of each instruction set; avx2 is null when not built.
const SoapKernels& soap_kernels_baseline();
const SoapKernels* soap_kernels_avx2();

// The kernels in use: AVX2 + FMA when the processor has both, else baseline.
const SoapKernels& soap_kernels();

// Forces the baseline kernels (true) or restores the automatic choice (false);
// for tests comparing both paths. Not for use while a computation runs.
void soap_force_baseline_kernels(bool baseline);

// Whether the automatic choice is the AVX2 + FMA set.
bool soap_avx2_kernels_available();

}  // namespace kelvane
