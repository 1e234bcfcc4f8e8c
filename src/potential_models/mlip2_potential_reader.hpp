// Reader of MLIP-2 MTP text potentials (version 1.1.0, Chebyshev radial
// bases). Only the header, the radial basis with its coefficients and the
// moment definitions are read; whatever follows the moment mapping is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "potential_models/official_mtp_model.hpp"

namespace kelvane {

// Largest tensor rank a + b + c of a basic moment row: the descriptor keeps
// powers up to it per thread, and beyond a few dozen they over- or underflow.
inline constexpr int64_t kMaxMlip2TensorRank = 1024;

// The invalid-argument error "invalid MLIP-2 MTP potential '<path>': <message>",
// whose path and file bytes stand in printable form (printable_text).
[[noreturn]] void throw_mlip2_error(const std::string& path, std::string_view message);

// Fills `model` from the whole text of a potential file; `path` names it in messages.
void read_mlip2_potential(OfficialMtpModel& model, std::string_view text, const std::string& path);

}  // namespace kelvane
