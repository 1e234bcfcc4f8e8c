/*
 * Derives the sizes of the native moment-tensor descriptor from the options and checks the options
 * before use. Any overflow in a size, or any unusable option, raises the same "invalid MTP
 * parameters" message.
 */
#include "potential_models/mtp_options.hpp"

#include <stdexcept>

#include "core/numerics.hpp"

namespace kelvane {

namespace {

constexpr const char* kInvalidMtpParameters = "invalid MTP parameters";

}  // namespace

int64_t mtp_native_channel_count(const MtpOptions& options) {
    const int64_t species = static_cast<int64_t>(options.species.size());
    // Gives species·R·B, with each product checked. For example, 2 species with R = 1 and B = 4
    // give P = 8.
    return checked_signed_mul(checked_signed_mul(species, options.radial_funcs_count, kInvalidMtpParameters),
                              options.radial_basis_size, kInvalidMtpParameters);
}

int64_t mtp_native_feature_count(const MtpOptions& options) {
    const int64_t p = mtp_native_channel_count(options);
    const int64_t g = options.max_rank;
    const int64_t pairs = checked_signed_mul(checked_signed_mul(g + 1, checked_signed_add(p, 1, kInvalidMtpParameters),
                                                                kInvalidMtpParameters),
                                             p, kInvalidMtpParameters) /
                          2;
    // One trace per even rank 0, 2, …, G, which is G/2 + 1 ranks per channel.
    const int64_t traces = checked_signed_mul(p, options.max_rank / 2 + 1, kInvalidMtpParameters);
    return checked_signed_add(pairs, traces, kInvalidMtpParameters);
}

void validate_mtp_native_options(const MtpOptions& options) {
    // Casting to uint32 turns a negative max_rank into a huge value, so the single comparison
    // covers the range 0 to 5. A num_threads of 0 is accepted.
    const bool valid = is_finite(options.min_dist) && is_finite(options.max_dist) && options.min_dist >= 0.0 &&
                       options.min_dist < options.max_dist && options.radial_basis_size > 0 &&
                       options.radial_funcs_count > 0 && static_cast<uint32_t>(options.max_rank) <= 5u;
    if (!valid || options.num_threads < 0) throw std::invalid_argument(kInvalidMtpParameters);
}

}  // namespace kelvane
