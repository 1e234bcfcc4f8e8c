// Lexical layer of NEP model files: comment-stripped, whitespace-split lines
// and the strict number conversions every field goes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Walks the lines of a text that hold at least one token; lines are counted
// by position among those, never found by keyword.
struct NepLineCursor {
    std::string_view text;
    size_t position = 0;  // byte offset of the next unread line
};

// The tokens of `line` up to its first '#', split at blank characters.
void split_nep_line(std::string_view line, std::vector<std::string_view>& tokens);

// Fills `tokens` with the next line that has tokens; false at the end.
bool next_nep_line(NepLineCursor& cursor, std::vector<std::string_view>& tokens);

// A base-10 int32 with an optional sign and nothing left over; any failure
// raises "invalid <what>: <token>".
int32_t parse_nep_int(std::string_view token, const char* what);

// A finite double in decimal or hexadecimal notation with an optional sign,
// independent of the locale; overflow and underflow to zero or to a
// subnormal are refused like any malformed token.
double parse_nep_double(std::string_view token, const char* what);

// Bytes of the UTF-8 character that starts `text` (1 for ASCII and for bytes
// that start no valid sequence; 0 for an empty text).
size_t nep_character_length(std::string_view text);

// a·b, or the overflow error "NEP <what> is too large".
uint64_t checked_nep_size(uint64_t a, uint64_t b, const char* what);
uint64_t checked_nep_sum(uint64_t a, uint64_t b, const char* what);

// The whole file, read with a size cap ("NEP model file is too large");
// an unopenable or unreadable file raises "could not open NEP model: <path>".
std::string read_nep_text(const std::string& path);

}  // namespace kelvane
