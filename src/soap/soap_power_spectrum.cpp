/*
 * Builds one SOAP feature row from a centre's coefficients. Coefficients are stored as channel,
 * then radial function, then harmonic: (ch * n + v) * nlm + lm. Each column is the dot product of
 * two functions' degree-l harmonics, scaled by basis.prefactors[l]. The compression mode decides
 * which channels and function pairs are paired, and in what column order. soap_spectrum_columns
 * gives the count of columns those loops write.
 */
#include "soap/soap_power_spectrum.hpp"

#include <algorithm>
#include <stdexcept>

namespace kelvane {

namespace {

// The 2l + 1 harmonics of degree l sit at indices l^2 to l^2 + 2l of a function's block; for l =
// 2, that is 4 to 8.
inline double block_product(const double* a, const double* b, int64_t l, double prefactor) {
    const int64_t l2 = l * l;
    double sum = 0.0;
    for (int64_t j = 0; j <= 2 * l; ++j) sum += a[l2 + j] * b[l2 + j];
    return prefactor * sum;
}

}  // namespace

// This matches soap_feature_count but does no overflow checks. For S = 2, n = 8, L = 7, the
// default gives 504 + 448 = 952.
int64_t soap_spectrum_columns(const SoapOptions& o, const SoapLayout& s) {
    const int64_t n = s.n, L = s.L, S = s.species;
    const int64_t pairs = n * (n + 1) / 2;
    switch (o.compression) {
        case soap_compression_species_merged:
            return L * pairs;
        case soap_compression_species_summed_partner:
            return S * L * n * n;
        case soap_compression_same_species_only:
            return S * L * pairs;
        default:
            return S * L * pairs + S * (S - 1) / 2 * L * n * n;
    }
}

void soap_power_spectrum(const double* c, double* row, double* species_sum, const SoapOptions& o,
                         const SoapBasis& basis, const SoapLayout& s) {
    if (soap_spectrum_columns(o, s) != s.features) throw std::logic_error("internal SOAP feature layout mismatch");
    const int64_t n = s.n, L = s.L, nlm = s.nlm, S = s.species;
    const double* pre = basis.prefactors.data();
    const auto block = [&](const double* base, int64_t ch, int64_t v) { return base + (ch * n + v) * nlm; };
    double* out = row;
    switch (o.compression) {
        case soap_compression_species_merged:
            // Only channel 0 is used. The product is symmetric within one channel, so only pairs
            // with v <= w are written.
            for (int64_t l = 0; l < L; ++l)
                for (int64_t v = 0; v < n; ++v)
                    for (int64_t w = v; w < n; ++w) *out++ = block_product(block(c, 0, v), block(c, 0, w), l, pre[l]);
            break;
        case soap_compression_species_summed_partner: {
            // The sum must start at zero. It adds every species channel element by element into
            // one n * nlm block.
            std::fill(species_sum, species_sum + n * nlm, 0.0);
            for (int64_t sp = 0; sp < S; ++sp) {
                const double* src = c + sp * n * nlm;
                for (int64_t k = 0; k < n * nlm; ++k) species_sum[k] += src[k];
            }
            // Each species is paired with the summed density. The two sides differ, so all n * n
            // ordered pairs are written.
            for (int64_t sp = 0; sp < S; ++sp)
                for (int64_t l = 0; l < L; ++l)
                    for (int64_t v = 0; v < n; ++v)
                        for (int64_t w = 0; w < n; ++w)
                            *out++ = block_product(block(c, sp, v), block(species_sum, 0, w), l, pre[l]);
            break;
        }
        case soap_compression_same_species_only:
            for (int64_t sp = 0; sp < S; ++sp)
                for (int64_t l = 0; l < L; ++l)
                    for (int64_t v = 0; v < n; ++v)
                        for (int64_t w = v; w < n; ++w)
                            *out++ = block_product(block(c, sp, v), block(c, sp, w), l, pre[l]);
            break;
        default:
            // Species pairs with sp <= sq, and l varies inside each pair. Same-species blocks keep
            // v <= w; cross-species blocks take all n * n pairs.
            for (int64_t sp = 0; sp < S; ++sp)
                for (int64_t sq = sp; sq < S; ++sq)
                    for (int64_t l = 0; l < L; ++l)
                        for (int64_t v = 0; v < n; ++v)
                            for (int64_t w = (sp == sq ? v : 0); w < n; ++w)
                                *out++ = block_product(block(c, sp, v), block(c, sq, w), l, pre[l]);
            break;
    }
}

}  // namespace kelvane
