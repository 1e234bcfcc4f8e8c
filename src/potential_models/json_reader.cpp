/*
 * Parses MLIP-4 JSON text into a JsonValue tree and gives typed access to its members.
 * parse_mlip4_json drives one JsonReader cursor from the root value and refuses anything left over
 * after it. parse_value looks at the first non-blank character and sends control to the string,
 * array, object, literal or number parser; arrays and objects recurse back into parse_value, one
 * level deeper each time. Objects leave the parser sorted by key with duplicates removed, which
 * the accessors' binary search depends on. Parse errors report the cursor's byte offset, while
 * accessor errors do not.
 */
#include "potential_models/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "core/numerics.hpp"

namespace kelvane {

namespace {

// Only the four JSON blanks count here; vertical tab and form feed end the skip.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// from_chars reports both overflow and underflow to zero as out of range; the
// decimal exponent of the leading significant digit tells them apart (the
// range edges are hundreds of decades apart, so a rough estimate suffices).
bool span_overflows(std::string_view digits) {
    // Worked example: "0.001" leaves the integer part without a nonzero digit, then finds '1' at
    // fraction place 3, so lead is -3.
    int64_t lead = 0;  // decimal exponent of the first nonzero digit
    bool found = false;
    size_t k = 0;
    int64_t integer_digits = 0;
    for (; k < digits.size() && is_digit(digits[k]); ++k) {
        if (!found && digits[k] != '0') {
            found = true;
            // Leading zeros are not counted: "007.5" gives integer_digits 1 and lead 0.
            integer_digits = 0;
        }
        if (found) ++integer_digits;
    }
    if (found) lead = integer_digits - 1;
    if (k < digits.size() && digits[k] == '.') {
        ++k;
        for (int64_t place = 1; k < digits.size() && is_digit(digits[k]); ++k, ++place) {
            if (!found && digits[k] != '0') {
                found = true;
                lead = -place;
            }
        }
    }
    int64_t exponent = 0;
    if (k < digits.size() && (digits[k] == 'e' || digits[k] == 'E')) {
        ++k;
        bool negative = false;
        if (k < digits.size() && (digits[k] == '-' || digits[k] == '+')) negative = digits[k++] == '-';
        for (; k < digits.size() && is_digit(digits[k]); ++k) {
            // The cap keeps a very long exponent string from overflowing int64. Any exponent past
            // the cap is already far beyond the double range, so the later digits cannot change
            // the result.
            if (exponent < 1000000000) exponent = exponent * 10 + (digits[k] - '0');
        }
        if (negative) exponent = -exponent;
    }
    // A lead plus exponent of at least 0 means a magnitude of 1 or more, which is an overflow.
    // "1e400" gives 0 + 400, an overflow. "0.001e-400" gives -3 - 400, an underflow.
    return lead + exponent >= 0;
}

}  // namespace

// pos_ is wherever the cursor stopped, so the reported byte can lie partway through the offending
// token.
void JsonReader::fail(const std::string& message) const {
    throw std::invalid_argument("invalid MLIP-4 JSON at byte " + std::to_string(pos_) + ": " + message);
}

void JsonReader::skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
}

// Does not skip blanks itself; callers skip them first when blanks may come before c.
void JsonReader::expect(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) fail(std::string("expected '") + c + "'");
    ++pos_;
}

// depth counts the open containers and is checked before each new one is entered. The root is
// parsed at 0, so 512 nested arrays or objects are accepted and the 513th fails.
void JsonReader::parse_value(JsonValue& out, int32_t depth) {
    skip_blanks();
    if (at_end()) fail("unexpected end of input");
    switch (text_[pos_]) {
        case '"':
            out.type = JsonType::string;
            parse_string(out.string);
            return;
        case '[':
            if (depth >= json_max_depth) fail("nesting deeper than " + std::to_string(json_max_depth) + " levels");
            parse_array(out, depth + 1);
            return;
        case '{':
            if (depth >= json_max_depth) fail("nesting deeper than " + std::to_string(json_max_depth) + " levels");
            parse_object(out, depth + 1);
            return;
        case 't':
            parse_literal("true");
            out.type = JsonType::boolean;
            out.boolean = true;
            return;
        case 'f':
            parse_literal("false");
            out.type = JsonType::boolean;
            out.boolean = false;
            return;
        case 'n':
            parse_literal("null");
            out.type = JsonType::null;
            return;
        // Every other character falls through to the number parser. A stray character such as ']'
        // therefore fails there with "expected a number".
        default:
            parse_number(out);
            return;
    }
}

// substr clamps at the end of the text, so a truncated "tru" compares unequal and fails.
// Characters that directly follow a matching literal are left to the caller's next check.
void JsonReader::parse_literal(std::string_view literal) {
    if (text_.substr(pos_, literal.size()) != literal) fail("invalid literal");
    pos_ += literal.size();
}

// The scan only finds the extent of a number-like span, with an optional sign, digits, optional
// fraction and optional exponent. It is looser than JSON, accepting a leading '+', leading zeros
// and an empty integer part, and from_chars then decides whether the span is valid.
void JsonReader::parse_number(JsonValue& out) {
    skip_blanks();
    const size_t start = pos_;
    auto digits = [&] {
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    };
    // next_is('.', '.') tests a single character.
    auto next_is = [&](char a, char b) { return pos_ < text_.size() && (text_[pos_] == a || text_[pos_] == b); };
    if (next_is('-', '+')) ++pos_;
    digits();
    if (next_is('.', '.')) {
        ++pos_;
        digits();
    }
    if (next_is('e', 'E')) {
        ++pos_;
        if (next_is('-', '+')) ++pos_;
        digits();
    }
    // Nothing was consumed, for example at a letter or at ']'.
    if (pos_ == start) fail("expected a number");
    // from_chars has the C locale's syntax but takes no leading '+'.
    std::string_view span = text_.substr(start, pos_ - start);
    if (span.front() == '+') span.remove_prefix(1);
    const bool negative = !span.empty() && span.front() == '-';
    double value = 0.0;
    const auto [end, ec] = std::from_chars(span.data(), span.data() + span.size(), value);
    // Out of range with the whole span consumed means the digits were well-formed. span_overflows
    // then separates overflow, which fails, from underflow, which becomes a zero with the input's
    // sign. "-1e-400" gives -0.0, while "1e400" fails.
    if (ec == std::errc::result_out_of_range && end == span.data() + span.size()) {
        if (span_overflows(negative ? span.substr(1) : span)) fail("invalid number");
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != span.data() + span.size() || !is_finite(value)) {
        fail("invalid number");
    }
    out.type = JsonType::number;
    out.number = value;
}

// Bytes other than a backslash or a quote are copied as they stand, without any check of control
// characters or encoding.
void JsonReader::parse_string(std::string& out) {
    skip_blanks();
    expect('"');
    out.clear();
    while (pos_ < text_.size()) {
        const char c = text_[pos_++];
        if (c == '"') return;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (pos_ >= text_.size()) fail("unterminated string escape");
        const char e = text_[pos_++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '/': out.push_back('/'); break;
            case '\\': out.push_back('\\'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u':
                // The code point is not decoded: one placeholder byte stands for it.
                if (text_.size() - pos_ < 4) fail("short unicode escape");
                pos_ += 4;
                out.push_back('?');
                break;
            default: fail("invalid string escape");
        }
    }
    // Reached only when the text ends before a closing quote.
    fail("unterminated string");
}

// Entered with pos_ on '[' and with depth already raised by parse_value. Each element is parsed in
// place into a freshly appended slot. A trailing comma as in "[1,]" makes parse_value meet ']' and
// fail with "expected a number".
void JsonReader::parse_array(JsonValue& out, int32_t depth) {
    out.type = JsonType::array;
    ++pos_;  // '['
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return;
    }
    for (;;) {
        out.array.emplace_back();
        parse_value(out.array.back(), depth);
        skip_blanks();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return;
        }
        skip_blanks();
        expect(',');
    }
}

// Each key goes through parse_string, so an unquoted key fails at its expect('"'). Values are
// parsed in place into the member just appended.
void JsonReader::parse_object(JsonValue& out, int32_t depth) {
    out.type = JsonType::object;
    ++pos_;  // '{'
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return;
    }
    // Members are gathered in document order and sorted once at the end; the
    // stable sort keeps the first of equal keys in front, which is the one kept.
    std::vector<JsonMember>& members = out.object;
    for (;;) {
        members.emplace_back();
        parse_string(members.back().key);
        skip_blanks();
        expect(':');
        parse_value(members.back().value, depth);
        skip_blanks();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            break;
        }
        expect(',');
    }
    // std::string's operator< compares bytes, which is the same order find_member searches in.
    auto by_key = [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; };
    std::stable_sort(members.begin(), members.end(), by_key);
    // Worked example: {"a":1,"b":2,"a":3} sorts to a:1, a:3, b:2, and unique keeps a:1 and b:2.
    const auto last = std::unique(members.begin(), members.end(),
                                  [](const JsonMember& a, const JsonMember& b) { return a.key == b.key; });
    members.erase(last, members.end());
}

// Blanks may surround the single root value. Empty or all-blank text fails with "unexpected end of
// input" at its length.
JsonValue parse_mlip4_json(std::string_view text) {
    JsonReader reader(text);
    JsonValue root;
    reader.skip_blanks();
    reader.parse_value(root);
    reader.skip_blanks();
    if (!reader.at_end()) reader.fail("trailing characters");
    return root;
}

namespace {

// A binary search that relies on parse_object's sorted, duplicate-free members. A value that is
// not an object has no members.
const JsonValue* find_member(const JsonValue& value, std::string_view key) {
    if (value.type != JsonType::object) return nullptr;
    const auto it = std::lower_bound(value.object.begin(), value.object.end(), key,
                                     [](const JsonMember& m, std::string_view k) { return m.key < k; });
    if (it == value.object.end() || it->key != key) return nullptr;
    return &it->value;
}

}  // namespace

// Throws for a missing key and also for a value that is not an object.
const JsonValue& json_member(const JsonValue& value, std::string_view key) {
    const JsonValue* member = find_member(value, key);
    if (member == nullptr) throw std::invalid_argument("MLIP-4 JSON is missing key '" + std::string(key) + "'");
    return *member;
}

bool json_contains(const JsonValue& value, std::string_view key) { return find_member(value, key) != nullptr; }

const JsonValue& json_element(const JsonValue& value, size_t index) {
    if (value.type != JsonType::array || index >= value.array.size())
        throw std::invalid_argument("MLIP-4 JSON array index is out of range");
    return value.array[index];
}

// Parsed numbers are always finite; the check also covers trees built by hand.
double json_number(const JsonValue& value) {
    if (value.type != JsonType::number || !is_finite(value.number))
        throw std::invalid_argument("MLIP-4 JSON value is not a finite number");
    return value.number;
}

// round(x) != x rejects fractions and also NaN, because NaN never compares equal. The bounds are
// the exact int32 limits: 3.0 gives 3, 2.5 throws, and 2147483648.0 throws.
int32_t json_integer_value(double number) {
    if (std::round(number) != number || number < -2147483648.0 || number > 2147483647.0)
        throw std::invalid_argument("MLIP-4 JSON value is not an integer");
    return static_cast<int32_t>(number);
}

int32_t json_integer(const JsonValue& value) { return json_integer_value(json_number(value)); }

const std::string& json_string(const JsonValue& value) {
    if (value.type != JsonType::string) throw std::invalid_argument("MLIP-4 JSON value is not a string");
    return value.string;
}

bool json_boolean(const JsonValue& value) {
    if (value.type != JsonType::boolean) throw std::invalid_argument("MLIP-4 JSON value is not a boolean");
    return value.boolean;
}

}  // namespace kelvane
