#pragma once

#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

// Reading an image file as the user who chose it: raw, or compressed with xz, gzip, zstd or
// bzip2 and decompressed as a stream by the system's own libraries (liblzma with several
// threads where the file has several blocks, zlib, libzstd, libbz2). Qt-free.
namespace tarnwell::image {

// What went wrong with an image file, said for the person who chose it.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Compression { none, xz, gzip, zstd, bzip2 };

std::string_view compressionName(Compression compression);  // "raw", "xz", "gzip", …
// By the file's first bytes (their magic numbers), whatever its name says.
Compression compressionOf(std::span<const std::uint8_t> head);

// Hands out an image's data from an open file, decompressing on the way.
class Decoder {
public:
    virtual ~Decoder() = default;
    // Up to `length` bytes of the image's data; fewer only at its end (0 there). Throws
    // ImageError when the file is damaged or cannot be read.
    virtual std::size_t read(void* into, std::size_t length) = 0;
};

// A decoder over `fd` (read from its current position; the caller keeps the descriptor).
// `onFile` (may be empty) sees every byte read from the file, in order.
std::unique_ptr<Decoder> makeDecoder(int fd, Compression compression,
                                     std::function<void(std::span<const std::uint8_t>)> onFile = {});

// The size of the image's data when the file states it reliably (a raw file's size; an xz
// file's index); absent when only decompressing tells (gzip, zstd, bzip2).
std::optional<std::int64_t> statedSize(int fd, Compression compression);

}  // namespace tarnwell::image
