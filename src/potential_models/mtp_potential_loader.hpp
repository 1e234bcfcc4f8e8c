// Loading of the potential file named by a moment-tensor calculator: the one
// place that tells an MLIP-4 JSON potential from an MLIP-2 text potential.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "potential_models/official_mtp_model.hpp"

namespace kelvane {

// Potential files are read whole; larger ones are refused.
inline constexpr int64_t kMaxMtpPotentialFileBytes = int64_t{256} << 20;

// True when the first non-blank character is "{" or "[" (an empty or blank text is not JSON).
bool is_mlip4_json_text(std::string_view text);

// Reads the file at `path` into a fresh `model`: MLIP-4 when its text is JSON,
// MLIP-2 otherwise. An unopenable or unreadable file is an MLIP-2 error.
void load_mtp_potential(OfficialMtpModel& model, const std::string& path);

// The same decision over a text already in memory (the whole file).
void load_mtp_potential_text(OfficialMtpModel& model, std::string_view text, const std::string& path);

}  // namespace kelvane
