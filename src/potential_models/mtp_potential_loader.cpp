/*
 * Reads a moment-tensor potential file whole and sends it to a reader chosen by its first
 * non-blank character. JSON text goes to the MLIP-4 reader, which fills a new state and copies a
 * summary into the model. Any other text goes to the MLIP-2 reader. Open, size and read failures
 * are all reported through the MLIP-2 error path, with the file size capped by
 * kMaxMtpPotentialFileBytes.
 */
#include "potential_models/mtp_potential_loader.hpp"

#include <memory>

#include "potential_models/mlip2_potential_reader.hpp"
#include "potential_models/mlip4_potential_file.hpp"
#include "potential_models/model_file.hpp"

namespace kelvane {

namespace {

// The MLIP-4 reader fills a fresh state; its summary is copied into `model`.
void load_mlip4_potential(OfficialMtpModel& model, std::string_view text) {
    auto native = std::make_shared<NativeMtp4Model>();
    native->state = std::make_unique<Mlip4ModelState>();
    // The reader runs before any field of `model` is assigned, so if it throws, the model's
    // summary fields are left as they were.
    read_mlip4_json_text(*native->state, text);
    const Mlip4ModelState& state = *native->state;
    model.is_mlip4 = true;
    model.species_count = state.species_count;
    model.radial_basis_type = state.radial_basis.class_name;
    model.min_dist = state.radial_basis.mindist;
    model.max_dist = state.radial_basis.maxdist;
    model.radial_basis_size = state.radial_basis.basis_size;
    model.radial_funcs_count = state.radial_funcs_count;
    model.mlip4_model = std::move(native);
}

std::string read_potential_file(const std::string& path) {
    std::string text;
    // Each failure status is reported with its own message, naming the path.
    switch (read_model_file(path, kMaxMtpPotentialFileBytes, text)) {
        case ModelFileStatus::ok:
            break;
        case ModelFileStatus::cannot_open:
            throw_mlip2_error(path, "cannot open file");
        case ModelFileStatus::too_large:
            throw_mlip2_error(path, "file is too large");
        case ModelFileStatus::cannot_read:
            throw_mlip2_error(path, "cannot read file");
    }
    return text;
}

}  // namespace

bool is_mlip4_json_text(std::string_view text) {
    for (const char c : text) {
        // The six C whitespace characters are skipped. For example, "  \n{" is JSON, "x{" is not,
        // and "" or all-blank text falls through to false.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') continue;
        return c == '{' || c == '[';
    }
    return false;
}

void load_mtp_potential_text(OfficialMtpModel& model, std::string_view text, const std::string& path) {
    if (is_mlip4_json_text(text)) {
        load_mlip4_potential(model, text);
        return;
    }
    read_mlip2_potential(model, text, path);
}

void load_mtp_potential(OfficialMtpModel& model, const std::string& path) {
    // The returned string is a temporary that lives until the end of this full expression, so the
    // string_view taken from it stays valid for the whole load.
    load_mtp_potential_text(model, read_potential_file(path), path);
}

}  // namespace kelvane
