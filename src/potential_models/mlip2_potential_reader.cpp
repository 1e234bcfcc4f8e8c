/*
 * Reads an MLIP-2 MTP text potential into an OfficialMtpModel. read_mlip2_potential runs the
 * header, radial coefficient, moment and range-check stages in that order, each continuing from
 * the cursor the previous stage left in Mlip2Input. Tokens are runs of non-blank characters, and
 * numbers go through from_chars, so parsing does not depend on the locale. Every count is checked
 * against the remaining text before anything is sized. Every error goes through throw_mlip2_error
 * with the file path.
 */
#include "potential_models/mlip2_potential_reader.hpp"

#include <array>
#include <charconv>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/numerics.hpp"
#include "potential_models/model_file.hpp"

namespace kelvane {

namespace {

// The whitespace of formatted stream extraction.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// path is a reference and must outlive the cursor; read_mlip2_potential builds it from its own
// parameter.
struct Mlip2Input {
    std::string_view text;
    size_t pos;
    const std::string& path;

    [[noreturn]] void fail(std::string_view message) const { throw_mlip2_error(path, message); }
    void skip_blanks() {
        while (pos < text.size() && is_blank(text[pos])) ++pos;
    }
    int64_t remaining() const { return static_cast<int64_t>(text.size() - pos); }
};

// Messages of one braced list, built once per list rather than per value.
struct ListLabels {
    // These are built once per list, so the per-value message strings are not rebuilt.
    std::string key, open, value, separator, close, row, row_close, row_separator;
    explicit ListLabels(std::string_view name)
        : key(name),
          open("could not read " + key + " opening brace"),
          value("could not read " + key + " value"),
          separator("could not read " + key + " separator"),
          close("could not read " + key + " closing brace"),
          row("could not read " + key + " row"),
          row_close("could not read " + key + " row closing brace"),
          row_separator("could not read " + key + " row separator") {}
};

// A whole line without its line feed; false at the end of the text.
bool read_line(Mlip2Input& in, std::string_view& line) {
    // A trailing '\r' stays in the line, which is why read_header also accepts "MTP\r". A final
    // line without a line feed is still returned.
    if (in.pos >= in.text.size()) return false;
    const size_t end = in.text.find('\n', in.pos);
    const size_t stop = end == std::string_view::npos ? in.text.size() : end;
    line = in.text.substr(in.pos, stop - in.pos);
    in.pos = end == std::string_view::npos ? in.text.size() : end + 1;
    return true;
}

void skip_rest_of_line(Mlip2Input& in) {
    const size_t end = in.text.find('\n', in.pos);
    in.pos = end == std::string_view::npos ? in.text.size() : end + 1;
}

// A token is a maximal run of non-blank characters, so "max_dist=5" is a single token and
// expect_key needs the '=' set off by blanks.
bool next_token(Mlip2Input& in, std::string_view& token) {
    in.skip_blanks();
    if (in.pos >= in.text.size()) return false;
    const size_t start = in.pos;
    while (in.pos < in.text.size() && !is_blank(in.text[in.pos])) ++in.pos;
    token = in.text.substr(start, in.pos - start);
    return true;
}

std::string_view read_token(Mlip2Input& in, std::string_view label) {
    std::string_view token;
    if (!next_token(in, token)) in.fail("could not read " + std::string(label));
    return token;
}

// One non-blank character; `failure` is the whole message.
char read_char(Mlip2Input& in, const std::string& failure) {
    in.skip_blanks();
    if (in.pos >= in.text.size()) in.fail(failure);
    return in.text[in.pos++];
}

// A signed decimal 32-bit integer; stops at the first character that cannot
// continue it. Locale-independent.
int32_t read_int(Mlip2Input& in, const std::string& failure) {
    in.skip_blanks();
    const char* data = in.text.data();
    const char* p = data + in.pos;
    const char* last = data + in.text.size();
    // from_chars takes a '-' but not a '+'. The '+' is skipped only when a digit follows, so "+7"
    // gives 7 and "+-7" fails.
    if (p < last && *p == '+') {
        ++p;
        if (p == last || !is_digit(*p)) in.fail(failure);
    }
    int32_t value = 0;
    const auto [ptr, ec] = std::from_chars(p, last, value);
    // A value outside int32 is out of range and fails. Reading stops at the first character that
    // cannot continue the number, so "12abc" gives 12 and leaves "abc".
    if (ec != std::errc{}) in.fail(failure);
    in.pos = static_cast<size_t>(ptr - data);
    return value;
}

// A decimal floating-point number: optional sign, digits with an optional
// point, optional exponent. No words (inf, nan) and no hexadecimal; a value
// beyond the double range (or one that underflows to zero) is refused,
// subnormals are kept. Locale-independent.
double read_double(Mlip2Input& in, const std::string& failure) {
    in.skip_blanks();
    const char* data = in.text.data();
    const char* p = data + in.pos;
    const char* last = data + in.text.size();
    const char* body = (p < last && (*p == '+' || *p == '-')) ? p + 1 : p;
    // Requiring a digit or '.' after the sign shuts out "inf" and "nan". ".5" and "-.5" pass, and
    // a lone "." then fails inside from_chars.
    if (body == last || !(is_digit(*body) || *body == '.')) in.fail(failure);
    if (*p == '+') ++p;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(p, last, value, std::chars_format::general);
    if (ec != std::errc{}) in.fail(failure);
    in.pos = static_cast<size_t>(ptr - data);
    return value;
}

void expect_token(Mlip2Input& in, std::string_view expected) {
    std::string_view token;
    if (!next_token(in, token) || token != expected) in.fail("expected '" + std::string(expected) + "'");
}

void expect_key(Mlip2Input& in, std::string_view key) {
    expect_token(in, key);
    expect_token(in, "=");
}

// "{", `count` values with one separator character between each two, "}";
// `read_value(k)` reads value k.
template <class ReadValue>
void read_braced_values(Mlip2Input& in, const ListLabels& labels, int64_t count, ReadValue&& read_value) {
    // With count 0 this reads "{}"; with count 3 it reads "{a,b,c}".
    if (read_char(in, labels.open) != '{') in.fail("expected opening brace for " + labels.key);
    for (int64_t k = 0; k < count; ++k) {
        read_value(k);
        if (k + 1 < count) read_char(in, labels.separator);
    }
    if (read_char(in, labels.close) != '}') in.fail("expected closing brace for " + labels.key);
}

// Refuses a count whose entries, each at least `min_chars` characters long,
// cannot all stand in the rest of the text; nothing is sized before this.
void require_fits(const Mlip2Input& in, int64_t count, int64_t min_chars, std::string_view name) {
    // count·min_chars is the shortest text the entries could occupy. For example, 1000 rows of at
    // least 9 characters need 9000 remaining characters.
    int64_t chars = 0;
    if (count < 0 || __builtin_mul_overflow(count, min_chars, &chars) || chars > in.remaining()) {
        in.fail(std::string(name) + " does not fit in the rest of the file");
    }
}

void read_int_rows(Mlip2Input& in, std::string_view key, int64_t count, std::vector<std::array<int32_t, 4>>& rows) {
    expect_key(in, key);
    require_fits(in, count, 9, key);  // "{0,0,0,0}"
    const ListLabels labels(key);
    if (read_char(in, labels.open) != '{') in.fail("expected opening brace for " + labels.key);
    rows.clear();
    rows.reserve(static_cast<size_t>(count));
    for (int64_t r = 0; r < count; ++r) {
        // Characters before each row's '{' are discarded, and the scan fails only when the text
        // runs out.
        while (read_char(in, labels.row) != '{') {
        }
        std::array<int32_t, 4> row{};
        for (int v = 0; v < 4; ++v) {
            row[v] = read_int(in, labels.value);
            if (v < 3) read_char(in, labels.separator);
        }
        if (read_char(in, labels.row_close) != '}') in.fail("expected row closing brace for " + labels.key);
        if (r + 1 < count) read_char(in, labels.row_separator);
        rows.push_back(row);
    }
    if (read_char(in, labels.close) != '}') in.fail("expected closing brace for " + labels.key);
}

// Values are zeroed first and then overwritten in order by the braced reader.
void read_int_list(Mlip2Input& in, std::string_view key, int64_t count, std::vector<int32_t>& values) {
    expect_key(in, key);
    require_fits(in, count, 2, key);  // a value and a separator or brace each
    const ListLabels labels(key);
    values.assign(static_cast<size_t>(count), 0);
    read_braced_values(in, labels, count, [&](int64_t k) { values[static_cast<size_t>(k)] = read_int(in, labels.value); });
}

// The first two lines must match exactly, apart from a trailing '\r'. Then come an optional
// potential_name whose value is discarded, an optional scaling, species_count, an optional
// potential_tag line that is skipped whole, the basis type, an optional second scaling, the
// distances, the basis size and the function count.
void read_header(Mlip2Input& in, OfficialMtpModel& model) {
    std::string_view line;
    if (!read_line(in, line) || (line != "MTP" && line != "MTP\r")) in.fail("file is not in MTP format");
    if (!read_line(in, line) || (line != "version = 1.1.0" && line != "version = 1.1.0\r")) {
        in.fail("only MTP version 1.1.0 is supported");
    }
    std::string_view token;
    if (!next_token(in, token)) in.fail("missing potential header");
    if (token == "potential_name") {
        expect_token(in, "=");
        read_token(in, "potential_name");
        if (!next_token(in, token)) in.fail("missing species_count");
    }
    if (token == "scaling") {
        expect_token(in, "=");
        model.scaling = read_double(in, "could not read scaling");
        if (!next_token(in, token)) in.fail("missing species_count");
    }
    if (token != "species_count") in.fail("expected species_count");
    expect_token(in, "=");
    model.species_count = read_int(in, "could not read species_count");
    if (model.species_count < 1) in.fail("species_count must be positive");
    if (!next_token(in, token)) in.fail("missing radial_basis_type");
    if (token == "potential_tag") {
        skip_rest_of_line(in);
        if (!next_token(in, token)) in.fail("missing radial_basis_type");
    }
    if (token != "radial_basis_type") in.fail("expected radial_basis_type");
    expect_token(in, "=");
    const std::string_view basis = read_token(in, "radial_basis_type");
    if (basis != "RBChebyshev" && basis != "RBChebyshev_repuls") {
        in.fail("only RBChebyshev and RBChebyshev_repuls potentials are currently supported");
    }
    model.radial_basis_type = std::string(basis);
    if (!next_token(in, token)) in.fail("missing radial basis parameters");
    if (token == "scaling") {
        expect_token(in, "=");
        // The second scaling multiplies into the first, so 2 and then 0.5 give 1.
        model.scaling *= read_double(in, "could not read radial basis scaling");
        if (!next_token(in, token)) in.fail("missing min_dist");
    }
    if (token != "min_dist") in.fail("expected min_dist");
    expect_token(in, "=");
    model.min_dist = read_double(in, "could not read min_dist");
    expect_key(in, "max_dist");
    model.max_dist = read_double(in, "could not read max_dist");
    expect_key(in, "radial_basis_size");
    model.radial_basis_size = read_int(in, "could not read radial_basis_size");
    // The negated form also rejects a NaN min_dist or max_dist.
    if (!(is_finite(model.min_dist) && is_finite(model.max_dist) && model.min_dist >= 0.0 &&
          model.min_dist < model.max_dist && model.radial_basis_size >= 1)) {
        in.fail("invalid radial basis parameters");
    }
    expect_key(in, "radial_funcs_count");
    model.radial_funcs_count = read_int(in, "could not read radial_funcs_count");
    if (model.radial_funcs_count < 1) in.fail("radial_funcs_count must be positive");
}

void read_radial_coeffs(Mlip2Input& in, OfficialMtpModel& model) {
    expect_token(in, "radial_coeffs");
    const int64_t s = model.species_count;
    const int64_t r = model.radial_funcs_count;
    const int64_t b = model.radial_basis_size;
    int64_t total = 0;
    // s·s cannot overflow because both factors come from int32; the two later products are
    // checked.
    const bool overflow = __builtin_mul_overflow(s * s, r, &total) || __builtin_mul_overflow(total, b, &total);
    // Every coefficient takes a digit and a separator or brace of its own.
    if (overflow) in.fail("radial_coeffs does not fit in the rest of the file");
    require_fits(in, total, 2, "radial_coeffs");
    model.radial_coeffs.assign(static_cast<size_t>(total), 0.0);
    const ListLabels labels("radial coefficients");
    for (int64_t i = 0; i < s; ++i) {
        for (int64_t j = 0; j < s; ++j) {
            const std::string_view token = read_token(in, "radial species pair");
            // Blocks must appear as "i-j" in row-major order, "0-0", "0-1", ... With 2 species, r
            // 3 and b 4, block "1-0" function 2 starts at ((2+0)·3+2)·4 = 32.
            if (token != std::to_string(i) + "-" + std::to_string(j)) {
                in.fail("unexpected radial coefficient block " + std::string(token));
            }
            for (int64_t mu = 0; mu < r; ++mu) {
                double* block = model.radial_coeffs.data() + ((i * s + j) * r + mu) * b;
                read_braced_values(in, labels, b, [&](int64_t k) { block[k] = read_double(in, labels.value); });
            }
        }
    }
}

void read_moments(Mlip2Input& in, OfficialMtpModel& model) {
    expect_key(in, "alpha_moments_count");
    model.alpha_moments_count = read_int(in, "could not read alpha_moments_count");
    expect_key(in, "alpha_index_basic_count");
    const int32_t basic_count = read_int(in, "could not read alpha_index_basic_count");
    if (model.alpha_moments_count < 1 || basic_count < 1) in.fail("alpha counts must be positive");
    // The descriptor keeps M moments per thread: M may not outgrow the file.
    require_fits(in, model.alpha_moments_count, 1, "alpha_moments_count");
    read_int_rows(in, "alpha_index_basic", basic_count, model.alpha_index_basic);

    expect_key(in, "alpha_index_times_count");
    const int32_t times_count = read_int(in, "could not read alpha_index_times_count");
    if (times_count < 0) in.fail("alpha_index_times_count must not be negative");
    read_int_rows(in, "alpha_index_times", times_count, model.alpha_index_times);

    expect_key(in, "alpha_scalar_moments");
    const int32_t scalar_count = read_int(in, "could not read alpha_scalar_moments");
    if (scalar_count < 1) in.fail("alpha_scalar_moments must be positive");
    read_int_list(in, "alpha_moment_mapping", scalar_count, model.alpha_moment_mapping);
}

// Each basic rank is capped at kMaxMlip2TensorRank, which bounds L and so the per-thread power
// buffers. The times rows and the mapping must name moments in [0, M) because the descriptor
// indexes m with them directly.
void check_ranges(const Mlip2Input& in, const OfficialMtpModel& model) {
    const int64_t m = model.alpha_moments_count;
    // Basic row j fills moment j.
    if (static_cast<int64_t>(model.alpha_index_basic.size()) > m) {
        in.fail("alpha_index_basic_count exceeds alpha_moments_count");
    }
    for (const auto& [mu, a, b, c] : model.alpha_index_basic) {
        const int64_t rank = int64_t{a} + b + c;
        if (mu < 0 || mu >= model.radial_funcs_count || a < 0 || b < 0 || c < 0 || rank > kMaxMlip2TensorRank) {
            in.fail("alpha_index_basic contains an out-of-range value");
        }
    }
    const auto in_moments = [m](int32_t index) { return index >= 0 && index < m; };
    for (const auto& [i, j, mult, k] : model.alpha_index_times) {
        (void)mult;  // any multiplicity, also zero or negative
        if (!in_moments(i) || !in_moments(j) || !in_moments(k)) {
            in.fail("alpha_index_times contains an out-of-range value");
        }
    }
    for (const int32_t index : model.alpha_moment_mapping) {
        if (!in_moments(index)) in.fail("alpha_moment_mapping contains an out-of-range value");
    }
    // Two finite scalings can still multiply to infinity, as 1e200 times 1e200 does.
    if (!is_finite(model.scaling)) in.fail("scaling must be finite");
}

}  // namespace

// The path-prefixed message passes through printable_text before it is thrown as invalid_argument.
void throw_mlip2_error(const std::string& path, std::string_view message) {
    std::string text = "invalid MLIP-2 MTP potential '";
    text += path;
    text += "': ";
    text += message;
    throw std::invalid_argument(printable_text(text));
}

// The stages must run in this order because each one reads from where the previous stopped. On
// failure, the fields already assigned keep their values.
void read_mlip2_potential(OfficialMtpModel& model, std::string_view text, const std::string& path) {
    Mlip2Input in{text, 0, path};
    read_header(in, model);
    read_radial_coeffs(in, model);
    read_moments(in, model);
    check_ranges(in, model);
}

}  // namespace kelvane
