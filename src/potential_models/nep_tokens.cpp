/*
 * Turns NEP model text into tokens and numbers. next_nep_line walks a NepLineCursor over the text
 * and hands each line to split_nep_line, which drops everything from the first '#' and splits at
 * blanks; lines left without tokens are skipped. parse_nep_int and parse_nep_double then convert
 * single tokens, raising std::invalid_argument with the field name on any malformed value. The
 * checked size helpers raise std::overflow_error when a product or sum leaves uint64_t.
 * read_nep_text loads the whole file under a size cap before any of this runs.
 */
#include "potential_models/nep_tokens.hpp"

#include <cfloat>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "core/numerics.hpp"
#include "potential_models/model_file.hpp"

namespace kelvane {

namespace {

// Far above any model file written in practice; keeps a wrong path (a device,
// a huge data file) from exhausting memory.
constexpr int64_t kMaxNepFileBytes = int64_t{512} << 20;

// The six characters isspace accepts in the C locale, tested directly so that splitting does not
// depend on the current locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Builds "invalid <what>: <token>" with the token passed through printable_text, and always
// throws.
[[noreturn]] void invalid_token(std::string_view token, const char* what) {
    std::string message = "invalid ";
    message += what;
    message += ": ";
    message += printable_text(token);
    throw std::invalid_argument(message);
}

// The sign a leading '+' or '-' gives; the digits after it must not carry one.
bool strip_sign(std::string_view& s) {
    bool negative = false;
    // Only one sign is removed; a second one stays in the string for the callers to refuse, so
    // "--5" leaves "-5".
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    return negative;
}

}  // namespace

// Maps a length of 0 from utf8_sequence_length to 1, so a caller stepping through non-empty text
// always advances.
size_t nep_character_length(std::string_view text) {
    if (text.empty()) return 0;
    const size_t length = utf8_sequence_length(text, 0);
    return length > 0 ? length : 1;
}

void split_nep_line(std::string_view line, std::vector<std::string_view>& tokens) {
    tokens.clear();
    // Everything from the first '#' is comment even in the middle of a token, so "1.5#x" yields
    // just "1.5".
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    size_t k = 0;
    while (k < line.size()) {
        while (k < line.size() && is_blank(line[k])) ++k;
        const size_t start = k;
        while (k < line.size() && !is_blank(line[k])) ++k;
        // The guard skips the empty span left when the line ends in blanks.
        if (k > start) tokens.push_back(line.substr(start, k - start));
    }
}

bool next_nep_line(NepLineCursor& cursor, std::vector<std::string_view>& tokens) {
    const std::string_view text = cursor.text;
    // Each pass consumes one line with its '\n'; a '\r' before it is blank and vanishes in the
    // split, and blank or comment-only lines are passed over.
    while (cursor.position < text.size()) {
        const size_t end = text.find('\n', cursor.position);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        split_nep_line(text.substr(cursor.position, stop - cursor.position), tokens);
        // A last line without '\n' moves the cursor to the end, so the next call returns false.
        cursor.position = end == std::string_view::npos ? text.size() : end + 1;
        if (!tokens.empty()) return true;
    }
    // Cleared so that a false return never leaves the previous line's tokens behind.
    tokens.clear();
    return false;
}

int32_t parse_nep_int(std::string_view token, const char* what) {
    std::string_view digits = token;
    const bool negative = strip_sign(digits);
    // A digit must follow the single sign, which refuses "", "+", "--1" and "+x".
    if (digits.empty() || digits[0] < '0' || digits[0] > '9') invalid_token(token, what);
    // Parsed with its sign so that INT32_MIN fits.
    const char* first = negative ? digits.data() - 1 : digits.data();
    const char* last = digits.data() + digits.size();
    int32_t value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value, 10);
    // ptr != last refuses trailing text such as "12x" or "1.0"; values outside int32 give a range
    // error.
    if (ec != std::errc() || ptr != last) invalid_token(token, what);
    return value;
}

double parse_nep_double(std::string_view token, const char* what) {
    std::string_view body = token;
    const bool negative = strip_sign(body);
    std::chars_format format = std::chars_format::general;
    // chars_format::hex takes no "0x" prefix, so it is stripped here; "-0x1.8p1" parses as 3.0 and
    // returns -3.0.
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        body.remove_prefix(2);
        format = std::chars_format::hex;
        // The prefix must be followed by a hex digit or '.', which refuses "0x", "0x-1" and
        // "0xp3".
        if (body.empty() || !(is_hex_digit(body[0]) || body[0] == '.')) invalid_token(token, what);
    } else if (body.empty() || body[0] == '+' || body[0] == '-') {
        invalid_token(token, what);
    }
    const char* last = body.data() + body.size();
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(body.data(), last, value, format);
    // Infinity and NaN spellings, range errors and trailing text all raise the same error.
    if (ec != std::errc() || ptr != last || !is_finite(value)) invalid_token(token, what);
    // A non-zero value below DBL_MIN in magnitude is subnormal and refused; an exact zero such as
    // "0.0" or "-0" passes.
    if (value != 0.0 && (value < DBL_MIN && value > -DBL_MIN)) invalid_token(token, what);
    return negative ? -value : value;
}

// The builtin reports whether the exact product wraps in uint64_t; the same holds for the sum
// below.
uint64_t checked_nep_size(uint64_t a, uint64_t b, const char* what) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw std::overflow_error(std::string("NEP ") + what + " is too large");
    return r;
}

uint64_t checked_nep_sum(uint64_t a, uint64_t b, const char* what) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error(std::string("NEP ") + what + " is too large");
    return r;
}

// Every status other than ok and too_large, including any the switch does not name, ends at the
// could-not-open error.
std::string read_nep_text(const std::string& path) {
    std::string text;
    switch (read_model_file(path, kMaxNepFileBytes, text)) {
        case ModelFileStatus::ok:
            return text;
        case ModelFileStatus::too_large:
            throw std::overflow_error("NEP model file is too large");
        case ModelFileStatus::cannot_open:
        case ModelFileStatus::cannot_read:
            break;
    }
    throw std::runtime_error("could not open NEP model: " + printable_text(path));
}

}  // namespace kelvane
