/*
 * Finds one image's SHA-256 in the text of a checksum file. checksumFor walks the lines, splits
 * each into digest and listed name, and skips those that do not fit either form. A line whose base
 * name equals `name` wins at once; otherwise a lone entry can still serve when the caller passed
 * `single`.
 */
#include "image/Checksums.h"

#include <cctype>

namespace tarnwell::image {

namespace {

bool isHex(std::string_view text)
{
    if (text.size() != 64) {
        return false;
    }
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold.
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

std::string lower(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

// The file name part of a listed path ("./images/x.img" names x.img).
std::string_view baseName(std::string_view path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> checksumFor(std::string_view text, std::string_view name, bool single)
{
    std::optional<std::string> only;
    int entries = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::string_view hex;
        std::string_view listed;
        if (line.starts_with("SHA256 (")) {
            // Searched from the right, so a file name that itself contains ") = " stays whole.
            const auto close = line.rfind(") = ");
            if (close == std::string_view::npos) {
                continue;
            }
            listed = line.substr(8, close - 8);
            hex = line.substr(close + 4);
        } else {
            // At most 64 characters are taken as the digest, and what follows must be blank or
            // nothing. A 128-digit digest is therefore skipped and not cut to its first half.
            hex = line.substr(0, std::min<std::size_t>(64, line.size()));
            std::string_view rest = line.substr(hex.size());
            if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') {
                continue;
            }
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
                rest.remove_prefix(1);
            }
            if (!rest.empty() && rest.front() == '*') {
                rest.remove_prefix(1);  // binary mode
            }
            listed = rest;
        }
        if (!isHex(hex)) {
            continue;
        }
        ++entries;
        if (!listed.empty() && baseName(listed) == name) {
            return lower(hex);
        }
        // With `single`, an entry under another name is remembered too, so a checksum still
        // applies after the image was renamed.
        if (listed.empty() || single) {
            only = lower(hex);
        }
    }
    // Two or more entries with no matching name are ambiguous, so they give no checksum.
    if (single && entries == 1 && only) {
        return only;
    }
    return std::nullopt;
}

}  // namespace tarnwell::image
