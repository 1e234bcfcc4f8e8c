// The small JSON reader of the MLIP-4 potential files: a recursive-descent
// parser into a tree of tagged records and the typed accessors the file reader
// pulls members and values out with. Syntax errors carry the byte position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

enum class JsonType : int32_t { null, boolean, number, string, array, object };

struct JsonMember;

// One node of the tree; every payload is present, the one matching `type` is
// meaningful. Objects hold their members sorted by byte-wise key comparison in
// a vector, which (unlike a map) the standard allows of an incomplete type.
struct JsonValue {
    JsonType type = JsonType::null;
    bool boolean = false;
    double number = 0.0;  // always finite
    std::string string;
    std::vector<JsonValue> array;
    std::vector<JsonMember> object;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

// Deeper documents are refused: the recursion must not exhaust the stack.
inline constexpr int32_t json_max_depth = 512;

// Parse cursor over the whole text.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    void parse_value(JsonValue& out) { parse_value(out, 0); }
    void skip_blanks();
    size_t position() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }

    [[noreturn]] void fail(const std::string& message) const;

private:
    void parse_value(JsonValue& out, int32_t depth);
    void parse_literal(std::string_view literal);
    void parse_number(JsonValue& out);
    void parse_string(std::string& out);
    void parse_array(JsonValue& out, int32_t depth);
    void parse_object(JsonValue& out, int32_t depth);
    void expect(char c);

    std::string_view text_;
    size_t pos_ = 0;
};

// Root of a complete document; invalid-argument error with the byte position otherwise.
JsonValue parse_mlip4_json(std::string_view text);

// Typed accessors; their errors carry no position.
const JsonValue& json_member(const JsonValue& value, std::string_view key);
bool json_contains(const JsonValue& value, std::string_view key);
const JsonValue& json_element(const JsonValue& value, size_t index);
double json_number(const JsonValue& value);
int32_t json_integer(const JsonValue& value);
const std::string& json_string(const JsonValue& value);
bool json_boolean(const JsonValue& value);

// The integer test of `json_integer` on a number already read.
int32_t json_integer_value(double number);

}  // namespace kelvane
