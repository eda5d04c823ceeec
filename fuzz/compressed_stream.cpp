// An image file as the image writer opens it: its first bytes decide the compression (xz, gzip,
// zstd, bzip2 or none, whatever the name says), the stated size is taken from an xz file's
// index, and the data is decompressed as a stream through the system's libraries, while every
// byte read from the file goes to the file's hash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "image/Source.h"

using namespace tarnwell::image;

namespace {

// Enough to get through any header and well into the data; a small file may stand for
// gigabytes, which the writer streams but the fuzzer has no time for.
constexpr std::size_t kOutputLimit = 4 << 20;
constexpr std::size_t kChunk = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> file(data, size);
    const Compression compression = compressionOf(file.first(std::min<std::size_t>(size, 16)));
    FUZZ_CHECK(!compressionName(compression).empty());

    const tarnwell::fuzz::MemoryFile image(data, size);
    const std::optional<std::int64_t> stated = statedSize(image.fd(), compression);
    FUZZ_CHECK(!stated || *stated >= 0);
    if (compression == Compression::none) {
        FUZZ_CHECK(stated == static_cast<std::int64_t>(size));
    }

    std::vector<std::uint8_t> seen;
    std::vector<std::uint8_t> out(kChunk);
    std::size_t total = 0;
    bool ended = false;
    try {
        const auto decoder = makeDecoder(image.fd(), compression,
                                         [&](std::span<const std::uint8_t> bytes) {
                                             seen.insert(seen.end(), bytes.begin(), bytes.end());
                                         });
        while (total < kOutputLimit) {
            const std::size_t n = decoder->read(out.data(), out.size());
            FUZZ_CHECK(n <= out.size());
            if (n == 0) {
                ended = true;
                break;
            }
            total += n;
        }
    } catch (const ImageError&) {
        return 0;
    }
    // The file's hash sees the file's own bytes, in order, none twice.
    FUZZ_CHECK(seen.size() <= size);
    FUZZ_CHECK(std::equal(seen.begin(), seen.end(), data));
    if (ended) {
        if (compression == Compression::none) {
            FUZZ_CHECK(total == size);
        }
        // A stream decoded to its end gives as many bytes as its index states.
        if (stated && compression == Compression::xz) {
            FUZZ_CHECK(static_cast<std::int64_t>(total) == *stated);
        }
        FUZZ_CHECK(seen.size() == size);
    }
    return 0;
}
