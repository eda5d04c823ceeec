// A block map (the XML that bmap-tools writes beside an image) as the image writer reads it:
// through expat into the runs of the image to write, each with its checksum.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "image/BlockMap.h"
#include "image/Source.h"

using namespace tarnwell::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    BlockMap map;
    try {
        map = parseBlockMap(text);
    } catch (const ImageError&) {
        return 0;
    }
    // What the writer relies on: ranges in order, without overlap, within the image, whole
    // blocks but for one that ends at the image's end, and adding up to the mapped size.
    FUZZ_CHECK(map.imageBytes >= 0 && map.blockBytes > 0);
    std::int64_t end = 0;
    std::int64_t mapped = 0;
    for (const MappedRange& range : map.ranges) {
        FUZZ_CHECK(range.offset >= end);
        FUZZ_CHECK(range.length > 0);
        FUZZ_CHECK(range.offset % map.blockBytes == 0);
        FUZZ_CHECK(range.length <= map.imageBytes - range.offset);
        FUZZ_CHECK(range.length % map.blockBytes == 0 ||
                   range.offset + range.length == map.imageBytes);
        FUZZ_CHECK(range.sha256.has_value() == map.sha256);
        end = range.offset + range.length;
        mapped += range.length;
    }
    FUZZ_CHECK(mapped == map.mappedBytes);
    return 0;
}
