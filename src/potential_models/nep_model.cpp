/*
 * Parses a NEP model text in this order: the header with version and element types, an optional
 * zbl line, the cut-offs, n_max, basis sizes, l_max with its angular flags, and the ANN sizes,
 * followed by the parameter block. Every parameter token is first counted and validated. The
 * expected block sizes are then derived from the header values, and only the descriptor
 * coefficients and scales are kept, with the network values skipped. Coefficients are reordered
 * pair-major and pair cut-offs are averaged, so the descriptor can index them by centre
 * type·type_count + neighbour type. Format faults raise std::invalid_argument.
 */
#include "potential_models/nep_model.hpp"

#include <stdexcept>

#include "potential_models/model_file.hpp"
#include "potential_models/nep_tokens.hpp"

namespace kelvane {

namespace {

// The symbol at index z is element number z + 1.
constexpr const char* kElements[] = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",
    "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge",
    "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd",
    "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd",
    "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg",
    "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu"};

[[noreturn]] void format_error(const char* message) { throw std::invalid_argument(message); }

int32_t element_number(std::string_view symbol) {
    // A linear scan with exact, case-sensitive matching.
    for (int32_t z = 0; z < static_cast<int32_t>(std::size(kElements)); ++z) {
        if (symbol == kElements[z]) return z + 1;
    }
    throw std::invalid_argument("unknown element in NEP model: " + printable_text(symbol));
}

void require_line(NepLineCursor& cursor, std::vector<std::string_view>& tokens) {
    if (!next_nep_line(cursor, tokens)) format_error("unexpected end of NEP model");
}

// Header line: version, atom types and their elements.
void read_header(NepLineCursor& cursor, std::vector<std::string_view>& tokens, NepModel& model) {
    // The header needs at least a version token, a type count and one element.
    if (!next_nep_line(cursor, tokens) || tokens.size() < 3 || !tokens[0].starts_with("nep")) {
        format_error("invalid NEP model header");
    }
    const std::string_view head = tokens[0];
    const std::string_view rest = head.substr(3);
    // The version is parsed from the text after "nep" and must be 3, 4 or 5.
    model.version = parse_nep_int(rest.substr(0, nep_character_length(rest)), "NEP version");
    if (model.version < 3 || model.version > 5) format_error("unsupported NEP model version");
    for (const char* kind : {"spin", "charge", "dipole", "polar"}) {
        // A plain substring search within the version token.
        if (head.find(kind) != std::string_view::npos) {
            format_error("NepCalculator currently supports ordinary NEP descriptors only");
        }
    }
    const int32_t n = parse_nep_int(tokens[1], "number of NEP atom types");
    // Exactly n + 2 tokens are required. For example, "nep4 2 Si O" has n = 2 and 4 tokens. The
    // uint64 cast is only reached once n ≥ 1 has been checked.
    if (n < 1 || tokens.size() != static_cast<uint64_t>(n) + 2) {
        format_error("NEP model header has an invalid atom type list");
    }
    model.type_count = n;
    model.type_numbers.reserve(static_cast<size_t>(n));
    for (int32_t t = 0; t < n; ++t) model.type_numbers.push_back(element_number(tokens[2 + t]));
}

void read_cutoffs(const std::vector<std::string_view>& tokens, NepModel& model) {
    if (tokens[0].starts_with("spin_")) format_error("spin NEP descriptors are not supported by NepCalculator");
    if (tokens[0] != "cutoff") format_error("NEP model is missing cutoff");
    const size_t n = static_cast<size_t>(model.type_count);
    model.radial_cutoffs.resize(n);
    model.angular_cutoffs.resize(n);
    // With 5 tokens, one radial and one angular cut-off are shared by every type. Otherwise the
    // line holds a radial/angular pair per type at tokens 2t + 1 and 2t + 2. For example, with n =
    // 2 the line is "cutoff r0 a0 r1 a1 x y". In both layouts the last two tokens are not read.
    if (tokens.size() == 5) {
        const double radial = parse_nep_double(tokens[1], "radial cutoff");
        const double angular = parse_nep_double(tokens[2], "angular cutoff");
        model.radial_cutoffs.assign(n, radial);
        model.angular_cutoffs.assign(n, angular);
    } else {
        if (tokens.size() != 2 * n + 3) format_error("NEP cutoff line has an invalid number of values");
        for (size_t t = 0; t < n; ++t) {
            model.radial_cutoffs[t] = parse_nep_double(tokens[2 * t + 1], "radial cutoff");
            model.angular_cutoffs[t] = parse_nep_double(tokens[2 * t + 2], "angular cutoff");
        }
    }
    for (size_t t = 0; t < n; ++t) {
        if (model.radial_cutoffs[t] <= 0.0 || model.angular_cutoffs[t] <= 0.0) {
            format_error("NEP cutoffs must be positive");
        }
        // The maxima start from the model's existing values and are raised per type. The
        // descriptor uses them as its neighbour-search radius.
        if (model.radial_cutoffs[t] > model.max_radial_cutoff) model.max_radial_cutoff = model.radial_cutoffs[t];
        if (model.angular_cutoffs[t] > model.max_angular_cutoff) model.max_angular_cutoff = model.angular_cutoffs[t];
    }
}

// A line of exactly `keyword a b`, read into two ints.
void read_pair_line(NepLineCursor& cursor, std::vector<std::string_view>& tokens, const char* keyword,
                    const char* message, const char* first_what, const char* second_what, int32_t& first,
                    int32_t& second) {
    require_line(cursor, tokens);
    // Exactly three tokens, with the keyword first.
    if (tokens.size() != 3 || tokens[0] != keyword) format_error(message);
    first = parse_nep_int(tokens[1], first_what);
    second = parse_nep_int(tokens[2], second_what);
}

void read_l_max(NepLineCursor& cursor, std::vector<std::string_view>& tokens, NepModel& model) {
    require_line(cursor, tokens);
    if (tokens.size() < 4 || tokens[0] != "l_max") format_error("invalid NEP l_max line");
    model.l_max = parse_nep_int(tokens[1], "l_max");
    // The unsigned cast also turns negative values into out-of-range ones.
    if (static_cast<uint32_t>(model.l_max) > 8u) format_error("NEP l_max must be in [0, 8]");
    int32_t set_flags = 0;
    for (size_t f = 0; f < model.angular_flags.size(); ++f) {
        if (tokens.size() < f + 3) break;
        model.angular_flags[f] = parse_nep_int(tokens[f + 2], "NEP angular flag") != 0;
        set_flags += model.angular_flags[f] ? 1 : 0;
    }
    // Matches how compute_nep_atom counts its terms: l_max order terms plus one per set flag.
    model.term_count = model.l_max + set_flags;
    // 64-bit: absurd n_max values must not wrap into the accepted range.
    const int64_t features = (static_cast<int64_t>(model.n_max_angular) + 1) * model.term_count +
                             static_cast<int64_t>(model.n_max_radial) + 1;
    // The n_max and basis values were read earlier without checks, so they are validated here. For
    // example, n_max 4 4 with term_count 5 gives 5·5 + 5 = 30 features, which lies within 1 to
    // 256.
    if (model.n_max_radial < 0 || model.n_max_angular < 0 || model.basis_size_radial < 0 ||
        model.basis_size_angular < 0 || features < 1 || features > 256) {
        format_error("invalid NEP descriptor dimensions");
    }
    model.feature_count = static_cast<int32_t>(features);
}

struct NepBlockSizes {
    uint64_t network = 0;  // A, skipped with the one value after it
    uint64_t radial = 0;   // K_r
    uint64_t angular = 0;  // K_a
    uint64_t scales = 0;   // D
    uint64_t total = 0;    // A + 1 + K_r + K_a + D
};

// Single hidden layer: a = h1·(d + 2). Version 4 stores one such block per type, version 5 stores
// a + 1 per type, and version 3 stores one shared block. Two layers use h1·(d + 1) + h2·(h1 + 2)
// per type. For example, version 4 with d = 30, h1 = 30 and n = 2 gives 960·2 = 1920.
NepBlockSizes block_sizes(const NepModel& model, int32_t h1, int32_t h2) {
    const uint64_t n = static_cast<uint64_t>(model.type_count);
    const uint64_t d = static_cast<uint64_t>(model.feature_count);
    const uint64_t u1 = static_cast<uint64_t>(h1), u2 = static_cast<uint64_t>(h2);
    const char* network = "network block";
    NepBlockSizes sizes;
    if (h2 == 0) {
        const uint64_t a = checked_nep_size(u1, d + 2, network);
        if (model.version == 4) {
            sizes.network = checked_nep_size(a, n, network);
        } else if (model.version == 5) {
            sizes.network = checked_nep_size(checked_nep_sum(a, 1, network), n, network);
        } else {
            sizes.network = a;
        }
    } else {
        const uint64_t per_type = checked_nep_sum(checked_nep_size(u1, d + 1, network),
                                                  checked_nep_size(u2, u1 + 2, network), network);
        sizes.network = checked_nep_size(n, per_type, network);
    }
    const uint64_t pairs = n * n;  // n < 2^31
    sizes.radial = checked_nep_size(
        checked_nep_size(static_cast<uint64_t>(model.n_max_radial) + 1,
                         static_cast<uint64_t>(model.basis_size_radial) + 1, "radial basis"),
        pairs, "radial coefficients");
    sizes.angular = checked_nep_size(
        checked_nep_size(static_cast<uint64_t>(model.n_max_angular) + 1,
                         static_cast<uint64_t>(model.basis_size_angular) + 1, "angular basis"),
        pairs, "angular coefficients");
    sizes.scales = d;
    const char* block = "parameter block";
    // The +1 accounts for the single value that follows the network block. The scales come last.
    uint64_t total = checked_nep_sum(sizes.network, 1, block);
    total = checked_nep_sum(total, sizes.radial, block);
    total = checked_nep_sum(total, sizes.angular, block);
    sizes.total = checked_nep_sum(total, sizes.scales, block);
    return sizes;
}

// Every parameter token is checked, kept or not; returns their number.
uint64_t count_parameters(NepLineCursor cursor, std::vector<std::string_view>& tokens) {
    // The cursor is taken by value, so counting leaves the caller's cursor at the start of the
    // block for read_parameters.
    uint64_t count = 0;
    while (next_nep_line(cursor, tokens)) {
        for (const std::string_view token : tokens) parse_nep_double(token, "NEP parameter");
        count += tokens.size();
    }
    return count;
}

// Reads parameters [skip, skip + out.size()) of the block into `out`.
void read_parameters(NepLineCursor cursor, std::vector<std::string_view>& tokens, uint64_t skip,
                     std::vector<double>& out) {
    uint64_t index = 0;
    size_t filled = 0;
    while (filled < out.size() && next_nep_line(cursor, tokens)) {
        for (const std::string_view token : tokens) {
            // The skip counts tokens across line breaks, and reading stops once `out` is full.
            if (index++ < skip) continue;
            if (filled == out.size()) break;
            out[filled++] = parse_nep_double(token, "NEP parameter");
        }
    }
}

// File order (n·(b+1) + k)·N² + p to pair-major [p][n][k].
std::vector<double> pair_major(const double* file_order, int64_t functions, int64_t basis, int64_t pairs) {
    // For example, with pairs = 4 and basis = 9, the value for n = 1, k = 2, p = 3 sits at file
    // index (9 + 2)·4 + 3 = 47. It moves to ((3·functions + 1)·9 + 2).
    std::vector<double> out(static_cast<size_t>(functions * basis * pairs));
    for (int64_t p = 0; p < pairs; ++p)
        for (int64_t n = 0; n < functions; ++n)
            for (int64_t k = 0; k < basis; ++k) {
                out[static_cast<size_t>((p * functions + n) * basis + k)] =
                    file_order[static_cast<size_t>((n * basis + k) * pairs + p)];
            }
    return out;
}

std::vector<double> pair_cutoffs(const std::vector<double>& cutoffs) {
    const size_t n = cutoffs.size();
    std::vector<double> out(n * n);
    for (size_t t1 = 0; t1 < n; ++t1)
        for (size_t t2 = 0; t2 < n; ++t2) out[t1 * n + t2] = (cutoffs[t2] + cutoffs[t1]) * 0.5;
    return out;
}

}  // namespace

NepModelPtr parse_nep_model(std::string_view text, const std::string& path) {
    auto model = std::make_shared<NepModel>();
    model->path = path;
    NepLineCursor cursor{text, 0};
    std::vector<std::string_view> tokens;
    read_header(cursor, tokens, *model);

    require_line(cursor, tokens);
    // An optional zbl line is stepped over. The line after it must be the cutoff line.
    if (tokens[0] == "zbl") require_line(cursor, tokens);
    read_cutoffs(tokens, *model);

    read_pair_line(cursor, tokens, "n_max", "invalid NEP n_max line", "radial n_max", "angular n_max",
                   model->n_max_radial, model->n_max_angular);
    read_pair_line(cursor, tokens, "basis_size", "invalid NEP basis_size line", "radial basis size",
                   "angular basis size", model->basis_size_radial, model->basis_size_angular);
    read_l_max(cursor, tokens, *model);
    int32_t h1 = 0, h2 = 0;
    read_pair_line(cursor, tokens, "ANN", "invalid NEP ANN line", "NEP first hidden layer size",
                   "NEP second hidden layer size", h1, h2);
    // h1 must be at least 1, and h2 = 0 selects the single-layer network.
    if (h1 < 1 || h2 < 0) format_error("invalid NEP ANN sizes");
    if (h2 > 0 && model->version != 4) format_error("unsupported two-layer NEP model");

    // Tokens beyond the expected total are allowed. They are counted and checked but never read
    // into the model.
    const uint64_t available = count_parameters(cursor, tokens);
    const NepBlockSizes sizes = block_sizes(*model, h1, h2);
    if (available < sizes.total) format_error("NEP model parameter block is truncated");

    // Every size below is at most the number of tokens present.
    std::vector<double> values(static_cast<size_t>(sizes.radial + sizes.angular + sizes.scales));
    read_parameters(cursor, tokens, sizes.network + 1, values);
    const auto radial_end = values.begin() + static_cast<std::ptrdiff_t>(sizes.radial);
    const auto angular_end = radial_end + static_cast<std::ptrdiff_t>(sizes.angular);
    // The scales are the last D values.
    model->descriptor_scales.assign(angular_end, values.end());

    const int64_t pairs = static_cast<int64_t>(model->type_count) * model->type_count;
    model->radial_coefficients = pair_major(values.data(), model->n_max_radial + 1,
                                            static_cast<int64_t>(model->basis_size_radial) + 1, pairs);
    model->angular_coefficients = pair_major(values.data() + sizes.radial, model->n_max_angular + 1,
                                             static_cast<int64_t>(model->basis_size_angular) + 1, pairs);
    model->pair_radial_cutoffs = pair_cutoffs(model->radial_cutoffs);
    model->pair_angular_cutoffs = pair_cutoffs(model->angular_cutoffs);
    // Provides the element-number-to-type lookup that nep_atom_types uses.
    model->type_of_number = build_first_species_index(model->type_numbers);
    return model;
}

NepModelPtr load_nep_model(const std::string& path) { return parse_nep_model(read_nep_text(path), path); }

}  // namespace kelvane
