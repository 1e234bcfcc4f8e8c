// NEP model reader, and the descriptor of every model it accepts on a small
// structure, so that accepted sizes are also exercised by the evaluation.
#include <algorithm>
#include <string>
#include <vector>

#include "core/compute_control.hpp"
#include "fuzz_harness.hpp"
#include "potential_models/nep_descriptor.hpp"
#include "potential_models/nep_model.hpp"

static void target(std::string_view data) {
    const kelvane::NepModelPtr model = kelvane::parse_nep_model(data, "fuzz.nep");
    if (std::max(model->max_radial_cutoff, model->max_angular_cutoff) > 8.0) return;  // keeps each input fast
    const int32_t z = model->type_numbers.front();
    const std::vector<int32_t> numbers{z, z, z};
    const std::vector<double> positions{0.0, 0.0, 0.0, 1.1, 0.2, 0.3, 0.4, 1.9, 2.1};
    const std::vector<double> cells{4.0, 0.0, 0.0, 0.5, 4.5, 0.0, 0.0, 0.3, 5.0};
    const std::vector<int32_t> pbc{1, 1, 1};
    const std::vector<int64_t> offsets{0, 3};
    const kelvane::StructureBatch batch{numbers.data(), positions.data(), cells.data(), pbc.data(),
                                        offsets.data(), 1, 3};
    std::vector<double> out(3 * static_cast<size_t>(model->feature_count));
    kelvane::ComputeControl control;
    kelvane::compute_nep_descriptors(batch, *model, 1, out.data(), control);
}

int main(int argc, char** argv) { return kelvane_fuzz::run_fuzz_harness(argc, argv, &target); }
