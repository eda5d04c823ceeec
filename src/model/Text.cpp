#include "model/Text.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace tarnwell {

namespace {

// Length of the well-formed sequence starting at `at`, or the length of its maximal ill-formed
// prefix negated (at least 1). Follows the table of well-formed byte sequences of the Unicode
// standard (section 3.9), so the second byte's range depends on the first.
std::ptrdiff_t sequenceAt(std::string_view s, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // overlong below U+0800
        high = lead == 0xED ? 0x9F : 0xBF;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;   // overlong below U+10000
        high = lead == 0xF4 ? 0x8F : 0xBF;  // above U+10FFFF
    } else {
        return -1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= s.size()) {
            return -static_cast<std::ptrdiff_t>(i);
        }
        const unsigned char c = byte(at + i);
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (c < min || c > max) {
            return -static_cast<std::ptrdiff_t>(i);
        }
    }
    return static_cast<std::ptrdiff_t>(length);
}

}  // namespace

bool validUTF8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const std::ptrdiff_t n = sequenceAt(bytes, at);
        if (n < 0) {
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lossyUTF8(std::string_view bytes)
{
    if (validUTF8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::ptrdiff_t n = sequenceAt(bytes, at);
        if (n > 0) {
            out.append(bytes.substr(at, static_cast<std::size_t>(n)));
            at += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
            at += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

namespace {

// The code point of a two- or three-byte UTF-8 sequence at the start of `text` (already known to
// be one).
unsigned decodeThreeOrTwo(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if ((byte(0) & 0xE0) == 0xC0) {
        return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    }
    return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
}

}  // namespace

std::size_t bidiControlLength(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (text.size() >= 2 && byte(0) == 0xD8 && byte(1) == 0x9C) {
        return 2;  // U+061C ARABIC LETTER MARK
    }
    if (text.size() < 3 || byte(0) != 0xE2) {
        return 0;
    }
    // U+200E, U+200F (marks), U+202A..U+202E (embeddings, overrides), U+2066..U+2069 (isolates)
    if ((byte(1) == 0x80 && (byte(2) == 0x8E || byte(2) == 0x8F ||
                             (byte(2) >= 0xAA && byte(2) <= 0xAE))) ||
        (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9)) {
        return 3;
    }
    return 0;
}

std::string escapeControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    char escape[8];
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else if (c == 0xC2 && at + 1 < text.size() &&
                   static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 controls, encoded as C2 80..C2 9F.
            std::snprintf(escape, sizeof escape, "\\u%04x",
                          static_cast<unsigned char>(text[at + 1]));
            out += escape;
            ++at;
        } else if (const std::size_t length = bidiControlLength(text.substr(at))) {
            // The bidirectional overrides, embeddings, isolates and marks: a label holding
            // U+202E would show the rest of the line reversed.
            std::snprintf(escape, sizeof escape, "\\u%04x", decodeThreeOrTwo(text.substr(at)));
            out += escape;
            at += length - 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string isolatedText(std::string_view text)
{
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        return std::string(text);
    }
    std::string out = "\u2068";
    out.reserve(text.size() + 6);
    for (std::size_t at = 0; at < text.size();) {
        if (const std::size_t length = bidiControlLength(text.substr(at))) {
            at += length;
            continue;
        }
        out += text[at++];
    }
    return out + "\u2069";
}

}  // namespace tarnwell
