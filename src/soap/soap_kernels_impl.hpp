// Kernel bodies of soap_kernels.hpp, written once on GCC vector types of
// SOAP_SIMD_WIDTH doubles and compiled per instruction set. The includer opens
// an anonymous namespace around this file: nothing here may be an inline or
// template function shared with other translation units, or the linker could
// keep a copy built for the wider instruction set. So no standard library
// calls either.

static_assert(SOAP_SIMD_WIDTH == 2 || SOAP_SIMD_WIDTH == 4, "kernels are written for two or four lanes");
constexpr int W = SOAP_SIMD_WIDTH;
typedef double vd __attribute__((vector_size(8 * W)));
typedef long long vi __attribute__((vector_size(8 * W)));
typedef double vd_unaligned __attribute__((vector_size(8 * W), aligned(8), may_alias));

inline vd load(const double* p) { return *reinterpret_cast<const vd_unaligned*>(p); }
inline void store(double* p, vd v) { *reinterpret_cast<vd_unaligned*>(p) = v; }
inline vd splat(double x) { return vd{} + x; }

// exp per lane: x = k ln 2 + r with |r| <= ln 2 / 2, a degree-13 Taylor
// polynomial in r and 2^k from the exponent bits. Accurate to about one unit
// in the last place; results below the smallest normal double are 0.
inline vd vexp(vd x) {
    const vd shifter = splat(0x1.8p52);
    const vd lo = splat(-708.39);
    const vd hi = splat(709.78);
    // The clamps drop a NaN, which the added x - x restores below.
    vd xc = x > lo ? x : lo;
    xc = xc < hi ? xc : hi;
    const vd t = xc * 1.4426950408889634 + shifter;
    const vd k = t - shifter;
    vd r = xc - k * 6.93147180369123816490e-01;  // high part of ln 2: k times it is exact
    r = r - k * 1.90821492927058770002e-10;
    // Estrin's scheme: a short dependency chain, so neighbouring vectors overlap.
    const vd r2 = r * r;
    const vd r4 = r2 * r2;
    const vd r8 = r4 * r4;
    const vd p01 = r + 1.0;
    const vd p23 = r * (1.0 / 6.0) + 0.5;
    const vd p45 = r * (1.0 / 120.0) + 1.0 / 24.0;
    const vd p67 = r * (1.0 / 5040.0) + 1.0 / 720.0;
    const vd p89 = r * (1.0 / 362880.0) + 1.0 / 40320.0;
    const vd p1011 = r * (1.0 / 39916800.0) + 1.0 / 3628800.0;
    const vd p1213 = r * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
    const vd p03 = p23 * r2 + p01;
    const vd p47 = p67 * r2 + p45;
    const vd p811 = p1011 * r2 + p89;
    const vd p07 = p47 * r4 + p03;
    const vd p813 = p1213 * r4 + p811;
    const vd p = p813 * r8 + p07;
    const vi bits = (((vi)t - (vi)shifter) + 1023) << 52;
    vd y = p * (vd)bits + (x - x);
    y = x < lo ? vd{} : y;
    y = x > hi ? splat(__builtin_inf()) : y;
    return y;
}

// Applies f to count values in whole vectors; the last partial vector is
// padded, so every value goes through the same lanes' arithmetic.
template <class Load, class Store>
inline void over_vectors(int64_t count, Load in, Store out) {
    int64_t i = 0;
    for (; i + W <= count; i += W) out(i, W, in(i, W));
    if (i < count) out(i, count - i, in(i, count - i));
}

// Partial vectors by cases, not loops: a loop here becomes a call to memcpy.
inline vd load_part(const double* p, int64_t m, double pad) {
    if (m == W) return load(p);
    vd v = splat(pad);
    switch (m) {
#if SOAP_SIMD_WIDTH == 4
        case 3: v[2] = p[2]; [[fallthrough]];
        case 2: v[1] = p[1]; [[fallthrough]];
#endif
        case 1: v[0] = p[0]; break;
        default: break;
    }
    return v;
}

inline void store_part(double* p, int64_t m, vd v) {
    if (m == W) {
        store(p, v);
        return;
    }
    switch (m) {
#if SOAP_SIMD_WIDTH == 4
        case 3: p[2] = v[2]; [[fallthrough]];
        case 2: p[1] = v[1]; [[fallthrough]];
#endif
        case 1: p[0] = v[0]; break;
        default: break;
    }
}

void scaled_exp_row(const double* a, const double* b, double x, int64_t count, double* out) {
    const vd xv = splat(x);
    over_vectors(
        count, [&](int64_t i, int64_t m) { return vexp(-load_part(b + i, m, 0.0) * xv) * load_part(a + i, m, 0.0); },
        [&](int64_t i, int64_t m, vd v) { store_part(out + i, m, v); });
}

void scaled_exp_column(double a, double b, const double* x, int64_t count, double* out) {
    const vd bv = splat(-b);
    const vd av = splat(a);
    over_vectors(
        count, [&](int64_t i, int64_t m) { return vexp(bv * load_part(x + i, m, 0.0)) * av; },
        [&](int64_t i, int64_t m, vd v) { store_part(out + i, m, v); });
}

void exp_values(const double* x, int64_t count, double* out) {
    over_vectors(
        count, [&](int64_t i, int64_t m) { return vexp(load_part(x + i, m, 0.0)); },
        [&](int64_t i, int64_t m, vd v) { store_part(out + i, m, v); });
}

// Upward recurrence of the scaled modified spherical Bessel values at every
// grid point, rows l * G + i of the slot: stable where 2 a r r_i >= 2 l_max,
// and the caller replaces the other points.
void bessel_upward(const double* ri, double ar, const double* em, const double* ep, int64_t L, int64_t G,
                   double* slot) {
    const vd arv = splat(ar);
    over_vectors(
        G, [&](int64_t i, int64_t m) { return splat(0.25) / (load_part(ri + i, m, 1.0) * arv); },
        [&](int64_t i, int64_t m, vd q) {
            const vd vm = load_part(em + i, m, 0.0);
            const vd vp = load_part(ep + i, m, 0.0);
            vd below = (vm - vp) * q;
            store_part(slot + i, m, below);
            if (L < 2) return;
            vd here = ((vp + vm) - 2.0 * below) * q;
            store_part(slot + G + i, m, here);
            for (int64_t l = 2; l < L; ++l) {
                vd v = below - static_cast<double>(4 * l - 2) * q * here;
                v = v > 0.0 ? v : vd{};
                store_part(slot + l * G + i, m, v);
                below = here;
                here = v;
            }
        });
}

// The lane sums of four vectors by shuffles, without scalar extracts.
inline void lane_sums4(const vd* acc, double* out, int64_t count) {
    double sums[4];
#if SOAP_SIMD_WIDTH == 4
    {
        const vd t0 = __builtin_shufflevector(acc[0], acc[1], 0, 4, 2, 6) + __builtin_shufflevector(acc[0], acc[1], 1, 5, 3, 7);
        const vd t1 = __builtin_shufflevector(acc[2], acc[3], 0, 4, 2, 6) + __builtin_shufflevector(acc[2], acc[3], 1, 5, 3, 7);
        const vd r = __builtin_shufflevector(t0, t1, 0, 1, 4, 5) + __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
        if (count == 4) {
            store(out, r);
            return;
        }
        for (int q = 0; q < 4; ++q) sums[q] = r[q];
    }
#else
    {
        const vd r0 = __builtin_shufflevector(acc[0], acc[1], 0, 2) + __builtin_shufflevector(acc[0], acc[1], 1, 3);
        const vd r1 = __builtin_shufflevector(acc[2], acc[3], 0, 2) + __builtin_shufflevector(acc[2], acc[3], 1, 3);
        sums[0] = r0[0];
        sums[1] = r0[1];
        sums[2] = r1[0];
        sums[3] = r1[1];
    }
#endif
    for (int64_t q = 0; q < count; ++q) out[q] = sums[q];
}

// J rows of a against four rows of b: each loaded vector serves several
// products; the last partial vector is padded with zeros. Writes kb columns.
template <int J>
inline void dot_block(const double* const* a, const double* const* b, int64_t kb, int64_t n, double* out,
                      int64_t out_stride) {
    vd acc[J][4];
    for (int j = 0; j < J; ++j)
        for (int k = 0; k < 4; ++k) acc[j][k] = vd{};
    int64_t i = 0;
    for (; i + W <= n; i += W) {
        vd bv[4];
        for (int k = 0; k < 4; ++k) bv[k] = load(b[k] + i);
        for (int j = 0; j < J; ++j) {
            const vd av = load(a[j] + i);
            for (int k = 0; k < 4; ++k) acc[j][k] += av * bv[k];
        }
    }
    if (i < n) {
        vd bv[4];
        for (int k = 0; k < 4; ++k) bv[k] = load_part(b[k] + i, n - i, 0.0);
        for (int j = 0; j < J; ++j) {
            const vd av = load_part(a[j] + i, n - i, 0.0);
            for (int k = 0; k < 4; ++k) acc[j][k] += av * bv[k];
        }
    }
    for (int j = 0; j < J; ++j) lane_sums4(acc[j], out + j * out_stride, kb);
}

void dot_table(const double* a, int64_t na, const double* b, int64_t nb, int64_t stride, int64_t n, double* out) {
    for (int64_t j0 = 0; j0 < na; j0 += 2) {
        const int64_t jb = na - j0 < 2 ? na - j0 : 2;
        const double* rows_a[2] = {a + j0 * stride, a + (j0 + jb - 1) * stride};
        for (int64_t k0 = 0; k0 < nb; k0 += 4) {
            const int64_t kb = nb - k0 < 4 ? nb - k0 : 4;
            const double* rows_b[4];
            for (int64_t k = 0; k < 4; ++k) rows_b[k] = b + (k0 + (k < kb ? k : kb - 1)) * stride;
            double* o = out + j0 * nb + k0;
            if (jb == 2) {
                dot_block<2>(rows_a, rows_b, kb, n, o, nb);
            } else {
                dot_block<1>(rows_a, rows_b, kb, n, o, nb);
            }
        }
    }
}

// The Q grid rows of a group of neighbours are loaded once per vector of grid
// points and serve every harmonic row of the degree.
template <int Q>
inline void accumulate_group(const double* const* I, const double* v, int64_t rows, int64_t G, double* dst) {
    int64_t i = 0;
    for (; i + W <= G; i += W) {
        vd Iv[Q];
        for (int q = 0; q < Q; ++q) Iv[q] = load(I[q] + i);
        for (int64_t j = 0; j < rows; ++j) {
            double* d = dst + j * G + i;
            vd acc = load(d);
            for (int q = 0; q < Q; ++q) acc += splat(v[j * 4 + q]) * Iv[q];
            store(d, acc);
        }
    }
    for (; i < G; ++i)
        for (int64_t j = 0; j < rows; ++j) {
            double acc = dst[j * G + i];
            for (int q = 0; q < Q; ++q) acc += v[j * 4 + q] * I[q][i];
            dst[j * G + i] = acc;
        }
}

void accumulate_density(const double* const* I, const double* v, int64_t count, int64_t rows, int64_t G,
                        double* dst) {
    switch (count) {
        case 1: accumulate_group<1>(I, v, rows, G, dst); break;
        case 2: accumulate_group<2>(I, v, rows, G, dst); break;
        case 3: accumulate_group<3>(I, v, rows, G, dst); break;
        default: accumulate_group<4>(I, v, rows, G, dst); break;
    }
}

// Q density rows at once, so Q independent sums share each load of P.
template <int Q>
inline void project_rows(const double* P, int64_t n, const double* d, int64_t G, double* coef, int64_t coef_stride) {
    int64_t v = 0;
    for (; v + W <= n; v += W) {
        vd acc[Q];
        for (int q = 0; q < Q; ++q) acc[q] = vd{};
        for (int64_t i = 0; i < G; ++i) {
            const vd p = load(P + i * n + v);
            for (int q = 0; q < Q; ++q) acc[q] += p * d[q * G + i];
        }
        for (int q = 0; q < Q; ++q)
            for (int t = 0; t < W; ++t) coef[(v + t) * coef_stride + q] += acc[q][t];
    }
    for (; v < n; ++v)
        for (int q = 0; q < Q; ++q) {
            double acc = 0.0;
            for (int64_t i = 0; i < G; ++i) acc += P[i * n + v] * d[q * G + i];
            coef[v * coef_stride + q] += acc;
        }
}

void project_grid(const double* P, int64_t n, const double* d, int64_t rows, int64_t G, double* coef,
                  int64_t coef_stride) {
    int64_t q = 0;
    for (; q + 4 <= rows; q += 4) project_rows<4>(P, n, d + q * G, G, coef + q, coef_stride);
    for (; q < rows; ++q) project_rows<1>(P, n, d + q * G, G, coef + q, coef_stride);
}

constexpr SoapKernels table = {scaled_exp_row, scaled_exp_column,   exp_values,  bessel_upward,
                               dot_table,      accumulate_density, project_grid};
