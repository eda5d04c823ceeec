#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/Sha256.h"

// The block map that Debian's bmap-tools writes beside an image (FILE.bmap, its XML): which
// blocks of the image hold data, with a checksum of each run of them. Only those runs need
// writing; each run's SHA-256 is checked. Pure functions over the file's text; Qt-free.
namespace tarnwell::image {

struct MappedRange {
    std::int64_t offset = 0;  // bytes
    std::int64_t length = 0;  // bytes; the last range may end at the image's size
    std::optional<Digest> sha256;
    bool operator==(const MappedRange&) const = default;
};

struct BlockMap {
    std::string version;
    std::int64_t imageBytes = 0;
    std::int64_t blockBytes = 0;
    std::int64_t mappedBytes = 0;
    // Whether the ranges carry SHA-256 checksums (block maps of version 2); older ones carry
    // other checksums, which are not checked.
    bool sha256 = false;
    std::vector<MappedRange> ranges;
};

// Reads a block map; throws ImageError (image/Source.h) naming what is wrong: not XML, not a
// block map, a version it does not know, numbers that disagree, ranges out of order or past the
// image, or a file whose own checksum does not match it.
BlockMap parseBlockMap(std::string_view text);

}  // namespace tarnwell::image
