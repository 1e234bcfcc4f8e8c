/*
 * Turns SOAPTurbo options into a compression mode and feature counts, and checks those options.
 * The compression string is normalised, then parsed into none, trivial, X_Y or invalid.
 * soap_turbo_feature_count combines that mode with alpha_max and l_max using overflow-checked
 * arithmetic, so it also works on unchecked options. validate_soap_turbo_options runs its checks
 * in a fixed order and stops at the first failure. The counts here must match the rows the feature
 * map builds from the same mode.
 */
#include "soap/soap_turbo_options.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/numerics.hpp"
#include "core/species.hpp"

namespace kelvane {

namespace {

constexpr const char* kInvalidParameters = "invalid SOAPTurbo parameters";

// Overflowing products and sums raise with kInvalidParameters instead of wrapping.
int64_t mul(int64_t a, int64_t b) { return checked_signed_mul(a, b, kInvalidParameters); }
int64_t add(int64_t a, int64_t b) { return checked_signed_add(a, b, kInvalidParameters); }

// n(n + 1)/2 for any int64 n whose product fits; n(n + 1) is always even.
int64_t triangle(int64_t n) { return mul(n, add(n, 1)) / 2; }

void require(bool ok, const char* message) {
    if (!ok) throw std::invalid_argument(message);
}

// Index pairs 0 <= i <= j < N with i or j a block start, in closed form: all
// pairs minus those among the indices that are no block start. Unchecked
// alpha_max values may repeat a start or place it outside [0, N).
int64_t trivial_pair_count(const std::vector<int32_t>& alpha_max, int64_t n_total) {
    // A total of zero or less has no pairs.
    if (n_total <= 0) return 0;
    std::vector<int64_t> starts;
    starts.reserve(alpha_max.size());
    int64_t start = 0;
    for (const int32_t a : alpha_max) {
        // Starts outside [0, N) are skipped; an alpha_max of zero repeats a start, which sort and
        // unique remove.
        if (start >= 0 && start < n_total) starts.push_back(start);
        start = add(start, a);
    }
    std::sort(starts.begin(), starts.end());
    const auto distinct = static_cast<int64_t>(std::unique(starts.begin(), starts.end()) - starts.begin());
    // Example: alpha_max {3, 2} gives N = 5 and starts {0, 3}, so the count is 15 - 6 = 9.
    return triangle(n_total) - triangle(n_total - distinct);
}

}  // namespace

std::string normalize_soap_turbo_compression(const std::string& compression) {
    std::string out = compression;
    // Casting to unsigned char keeps tolower defined for negative char values.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (out == "none" || out == "off") out.clear();
    return out;
}

SoapTurboCompression parse_soap_turbo_compression(const std::string& s) {
    SoapTurboCompression c;
    if (s.empty()) return c;
    if (s == "trivial") {
        c.kind = SoapTurboCompression::trivial;
        return c;
    }
    const auto digit = [](char ch) { return ch >= '0' && ch <= '2'; };
    // X_Y must be exactly three characters with digits 0 to 2; for example, "3_0" and "1-1" are
    // invalid.
    if (s.size() == 3 && s[1] == '_' && digit(s[0]) && digit(s[2])) {
        c.kind = SoapTurboCompression::mixed;
        c.radial_digit = s[0] - '0';
        c.species_digit = s[2] - '0';
        return c;
    }
    c.kind = SoapTurboCompression::invalid;
    return c;
}

int64_t soap_turbo_radial_total(const SoapTurboOptions& o) {
    int64_t n = 0;
    for (const int32_t a : o.alpha_max) n = add(n, a);
    return n;
}

int64_t soap_turbo_full_feature_count(const SoapTurboOptions& o) {
    // Example: l_max 6 and alpha_max {8, 8} give N = 16, 136 pairs and 952 features.
    return mul(add(o.l_max, 1), triangle(soap_turbo_radial_total(o)));
}

int64_t soap_turbo_feature_count(const SoapTurboOptions& o) {
    const SoapTurboCompression c = parse_soap_turbo_compression(normalize_soap_turbo_compression(o.compression));
    const int64_t L1 = add(o.l_max, 1);
    switch (c.kind) {
        case SoapTurboCompression::trivial:
            return mul(L1, trivial_pair_count(o.alpha_max, soap_turbo_radial_total(o)));
        case SoapTurboCompression::mixed: {
            // With no alpha_max there is no first entry to read, so the count is 0.
            if (o.alpha_max.empty()) return 0;
            const int64_t A = o.alpha_max[0];
            const auto S = static_cast<int64_t>(o.alpha_max.size());
            const int X = c.radial_digit, Y = c.species_digit;
            const int64_t d = X >= 1 ? A : 1, oo = X == 2 ? A : 1;
            const int64_t t = Y >= 1 ? S : 1, u = Y == 2 ? S : 1;
            // This must match walk_mixed: L1 times triangle(d t) unordered pairs, or otherwise L1
            // d t oo u ordered pairs. For example, 2_2 with two species and A = 4 gives P = 8 and
            // 36 L1 features.
            if (X != 1 && Y != 1) return mul(L1, triangle(mul(d, t)));
            return mul(mul(mul(mul(L1, u), t), oo), d);
        }
        default:
            // Both none and invalid count the full spectrum.
            return soap_turbo_full_feature_count(o);
    }
}

void check_soap_turbo_species_values(const std::vector<double>& values, const char* name, size_t species_count) {
    if (values.size() != species_count) {
        throw std::invalid_argument(std::string("SOAPTurbo ") + name + " must have one value per species");
    }
    for (const double v : values) {
        if (!is_finite(v)) throw std::invalid_argument(std::string("SOAPTurbo ") + name + " must be finite");
    }
}

void validate_soap_turbo_options(const SoapTurboOptions& o) {
    require(!o.species.empty() && o.alpha_max.size() == o.species.size(),
            "SOAPTurbo species and alpha_max must have the same non-zero length");
    const auto positive = [](double x) { return is_finite(x) && x > 0.0; };
    // Casting to uint32 turns a negative l_max or radial_enhancement into a huge value, so one
    // comparison rejects both ends. l_max <= 20 also bounds the 21-entry stack scratch of the
    // angular expansion.
    require(static_cast<uint32_t>(o.l_max) <= 20 && positive(o.rcut_hard) && positive(o.rcut_soft) &&
                o.rcut_soft <= o.rcut_hard && positive(o.nf) && (o.basis == 0 || o.basis == 1) &&
                static_cast<uint32_t>(o.radial_enhancement) <= 2,
            kInvalidParameters);
    // Poly3 allows 10 radial functions per species; Poly3Gauss allows 11.
    const int32_t alpha_limit = o.basis == soap_turbo_poly3 ? 10 : 11;
    for (const int32_t a : o.alpha_max) {
        require(a >= 1 && a <= alpha_limit, "SOAPTurbo alpha_max exceeds the upstream stable range");
    }
    const size_t S = o.species.size();
    check_soap_turbo_species_values(o.atom_sigma_r, "atom_sigma_r", S);
    check_soap_turbo_species_values(o.atom_sigma_r_scaling, "atom_sigma_r_scaling", S);
    check_soap_turbo_species_values(o.atom_sigma_t, "atom_sigma_t", S);
    check_soap_turbo_species_values(o.atom_sigma_t_scaling, "atom_sigma_t_scaling", S);
    check_soap_turbo_species_values(o.amplitude_scaling, "amplitude_scaling", S);
    check_soap_turbo_species_values(o.central_weight, "central_weight", S);
    for (size_t s = 0; s < S; ++s) {
        // A width r * scaling + sigma is linear in r, so being positive at r = 0 and at rcut_hard
        // keeps it positive at every distance up to the cutoff.
        require(o.atom_sigma_r[s] > 0.0 && o.atom_sigma_t[s] > 0.0 &&
                    positive(o.rcut_hard * o.atom_sigma_r_scaling[s] + o.atom_sigma_r[s]) &&
                    positive(o.rcut_hard * o.atom_sigma_t_scaling[s] + o.atom_sigma_t[s]) &&
                    o.amplitude_scaling[s] >= 0.0,
                "SOAPTurbo species parameters must remain positive and finite");
    }
    const SoapTurboCompression c = parse_soap_turbo_compression(normalize_soap_turbo_compression(o.compression));
    require(c.kind != SoapTurboCompression::invalid,
            "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2");
    if (c.kind == SoapTurboCompression::mixed) {
        // walk_mixed and the mixed count read alpha_max[0] as every species' size.
        for (const int32_t a : o.alpha_max) {
            require(a == o.alpha_max[0], "SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max");
        }
    }
    const FirstSpeciesIndexMap first = build_first_species_index(o.species);
    for (const int32_t z : o.central_species) {
        // The driver looks up each central species in this same map with at(), so an absent one
        // must be refused here.
        require(first.count(z) != 0, "SOAPTurbo central_species must be contained in species");
    }
}

}  // namespace kelvane
