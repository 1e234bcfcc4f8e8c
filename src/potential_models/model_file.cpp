/*
 * Reads a model or potential file whole under a byte cap, and turns arbitrary bytes into text that
 * can stand in an error message. read_model_file reports its outcome as a status rather than
 * throwing, so each reader writes its own message. printable_text relies on utf8_sequence_length
 * to keep valid UTF-8 and escape every other byte.
 */
#include "potential_models/model_file.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace kelvane {

namespace {

// Lets unique_ptr close the stream on every return path of read_model_file.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

ModelFileStatus read_model_file(const std::string& path, int64_t max_bytes, std::string& text) {
    text.clear();
    if (path.find('\0') != std::string::npos) return ModelFileStatus::cannot_open;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return ModelFileStatus::cannot_open;
    // A regular file is sized up front; anything else is read until the cap.
    std::error_code error;
    // file_size fails for a file that has no size, such as a pipe; the read loop then enforces the
    // cap on its own.
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (!error) {
        if (size > static_cast<uintmax_t>(max_bytes)) return ModelFileStatus::too_large;
        text.reserve(static_cast<size_t>(size));
    }
    // On the heap: a calculator may be built on a thread with a small stack.
    std::vector<char> chunk(size_t{1} << 16);
    for (;;) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        // The check comes before the append, so text never grows past max_bytes. With a 100-byte
        // cap and a 150-byte pipe, the first read returns 150 bytes and is refused.
        if (static_cast<int64_t>(text.size() + got) > max_bytes) return ModelFileStatus::too_large;
        text.append(chunk.data(), got);
        // A short read means end of file or an error; ferror below tells the two apart.
        if (got < chunk.size()) break;
    }
    if (std::ferror(file.get())) return ModelFileStatus::cannot_read;
    return ModelFileStatus::ok;
}

size_t utf8_sequence_length(std::string_view text, size_t at) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length = 0;
    uint32_t code = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // at < text.size() is a precondition, so the subtraction cannot wrap. A sequence cut off by
    // the end of text counts as invalid.
    if (text.size() - at < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xc0) != 0x80) return 0;
        code = (code << 6) | (byte(at + k) & 0x3f);
    }
    static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, code points above U+10FFFF, and surrogates. C0 80 decodes to 0,
    // which is below 0x80, and ED A0 80 decodes to 0xD800, so both give 0.
    if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

std::string printable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        // NUL passes as a valid one-byte sequence, so it is tested here to be escaped as well. The
        // bytes 61 FF become "a\xff".
        const size_t length = text[at] == '\0' ? 0 : utf8_sequence_length(text, at);
        if (length > 0) {
            out.append(text.substr(at, length));
            at += length;
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            const auto b = static_cast<unsigned char>(text[at++]);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
        }
    }
    return out;
}

}  // namespace kelvane
