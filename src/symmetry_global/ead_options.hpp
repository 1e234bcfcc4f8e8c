// Embedded-atom density parameters and the list of Cartesian moment terms.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvane {

struct EadOptions {
    int32_t max_degree = 3;
    double cutoff = 6.0;
    std::vector<double> eta;
    std::vector<double> rs;
};

// One moment x^lx y^ly z^lz of total degree l = lx + ly + lz.
struct EadTerm {
    int32_t lx;
    int32_t ly;
    int32_t lz;
    int32_t l;
};

// Degree outermost, then lx, then ly, each ascending.
std::vector<EadTerm> build_ead_terms(int32_t max_degree);

// (max_degree + 1) len(eta) len(rs), from unchecked options: negative when
// max_degree < -1 (refused by the output allocation).
int64_t ead_feature_count(const EadOptions& options);

// "invalid EAD parameters": max_degree < 0, cutoff <= 0, eta or rs empty; also
// a degree whose factorial overflows a double (above 170, no column of it
// could be finite), eta or rs values that are not finite, and a per-atom
// scratch beyond what any machine holds.
void validate_ead_parameters(const EadOptions& options);

}  // namespace kelvane
