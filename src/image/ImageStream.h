#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "image/Sha256.h"

// The data of an image on its way from the caller to the worker: what travels through the pipe
// that the caller hands the worker. A header, then records, each followed by its data: an extent
// (where on the drive its bytes go, optionally with the SHA-256 its bytes must have: a block map's
// range) and one end record (with the SHA-256 of the file the caller read, when it was measured).
// Extents come in ascending order without overlap and lie within the image's size; the worker
// refuses anything else. All integers little-endian. Pure functions over bytes; Qt-free.
namespace tarnwell::image::stream {

inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr std::size_t kRecordBytes = 64;

struct Header {
    std::int64_t imageBytes = 0;
    // The extents' bytes are not in the pipe: the worker reads them from the image file itself,
    // whose descriptor (opened by the caller, read-only) comes second on the stop line. A raw
    // image then crosses no pipe at all.
    bool dataInFile = false;
    bool operator==(const Header&) const = default;
};

enum class Kind : std::uint32_t { extent = 1, end = 2 };

struct Record {
    Kind kind = Kind::extent;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    // An extent: the SHA-256 its bytes must have. The end: the SHA-256 of the file read.
    std::optional<Digest> digest;
    bool operator==(const Record&) const = default;
};

std::array<std::uint8_t, kHeaderBytes> encode(const Header& header);
std::array<std::uint8_t, kRecordBytes> encode(const Record& record);
// Absent for bytes that are not a header or record of this format (wrong magic or version,
// unknown kind, negative numbers, an end record with an extent's fields).
std::optional<Header> decodeHeader(const std::uint8_t* bytes);
std::optional<Record> decodeRecord(const std::uint8_t* bytes);

}  // namespace tarnwell::image::stream
