// Shared Bessel functions.
#include <vector>

#include "spherical/modified_spherical_bessel.hpp"
#include "testing_module.hpp"

KELVANE_TESTING_REGISTER(m) {
    m.def("scaled_modified_spherical_bessel", [](double x, int64_t l_max) {
        // The output holds l_max + 1 values, one per degree 0..l_max, and the routine fills it in
        // place.
        std::vector<double> out(static_cast<size_t>(l_max + 1));
        kelvane::scaled_modified_spherical_bessel(x, l_max, out.data());
        return out;
    });
}
