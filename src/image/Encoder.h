#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "image/Source.h"

// Compressing a saved image as it is written: zstd and xz with several threads, gzip with one.
// Qt-free.
namespace tarnwell::image {

class Encoder {
public:
    virtual ~Encoder() = default;
    // Compresses the bytes and writes what it can to the file; throws ImageError when the file
    // cannot be written.
    virtual void write(const void* data, std::size_t length) = 0;
    // Writes the rest and the format's end.
    virtual void finish() = 0;
};

// An encoder writing to `fd` (the caller keeps the descriptor). Not for Compression::none.
std::unique_ptr<Encoder> makeEncoder(int fd, Compression compression);

// "none", "zst", "xz", "gz" as the command line takes them; absent for any other text.
std::optional<Compression> compressionFromOption(std::string_view text);
// By a file name's ending (.zst, .xz, .gz; anything else none).
Compression compressionForName(std::string_view name);

}  // namespace tarnwell::image
