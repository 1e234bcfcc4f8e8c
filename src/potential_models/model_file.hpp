// What every potential and model reader shares: reading the named file whole
// under a size cap, and the form in which file bytes and paths may stand in a
// message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

enum class ModelFileStatus { ok, cannot_open, too_large, cannot_read };

// Reads the whole file at `path` into `text`, refusing more than `max_bytes`.
// A path holding a NUL byte cannot be opened: the system would open the
// shorter name before it.
ModelFileStatus read_model_file(const std::string& path, int64_t max_bytes, std::string& text);

// Bytes of the valid UTF-8 sequence at text[at], or 0 when none starts there.
size_t utf8_sequence_length(std::string_view text, size_t at);

// `text` as it may stand in a message: valid UTF-8 unchanged, NUL and any byte
// that starts no valid sequence written as \xNN, so that the message reaches
// Python whole (not cut at a NUL, nor lost to a decoding failure).
std::string printable_text(std::string_view text);

}  // namespace kelvane
