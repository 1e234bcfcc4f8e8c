// The MLIP-4 JSON reader and potential loader on arbitrary text; a potential
// that loads also has its radial basis evaluated across the cut-off.
#include <string_view>

#include "fuzz_harness.hpp"
#include "potential_models/json_reader.hpp"
#include "potential_models/mlip4_potential_file.hpp"
#include "potential_models/mlip4_radial_basis.hpp"

static void target(std::string_view data) {
    using namespace kelvane;
    try {
        (void)parse_mlip4_json(data);
    } catch (const std::exception&) {
    }
    Mlip4ModelState state;
    read_mlip4_json_text(state, data);
    const Mtp4RadialBasis& basis = state.radial_basis;
    double t[32];
    for (int k = 1; k <= 16; ++k) {
        const double r = basis.maxdist * k / 16.0;
        if (mlip4_radial_species_covered(basis, 0, 0)) evaluate_mlip4_radial_basis(basis, r * r, r, 0, 0, t);
    }
}

int main(int argc, char** argv) { return kelvane_fuzz::run_fuzz_harness(argc, argv, &target); }
