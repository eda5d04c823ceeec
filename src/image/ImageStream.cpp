/*
 * Turns the header and records of an image stream into fixed-size byte blocks and back. Each
 * encoder starts from a zeroed array and fills in the fields in use; the matching decoder reads
 * the same offsets and refuses a block whose unused bytes are not zero. A decoder judges one block
 * by itself, so the order of extents and their fit within the image are left to its caller.
 */
#include "image/ImageStream.h"

#include <cstring>

namespace tarnwell::image::stream {

namespace {

constexpr std::uint8_t kMagic[8] = {'T', 'N', 'W', 'I', 'M', 'G', '0', '1'};
// Bit 0 of the flags word. In a record it says that a digest stands at byte 32; in a header the
// same bit carries dataInFile.
constexpr std::uint32_t kHasDigest = 1;

// Shifts put the low byte first whatever the machine's own byte order: 4096 becomes 00 10 00 00.
void put32(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void put64(std::uint8_t* at, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t get32(const std::uint8_t* at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

std::uint64_t get64(const std::uint8_t* at)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

bool allZero(const std::uint8_t* at, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        if (at[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::array<std::uint8_t, kHeaderBytes> encode(const Header& header)
{
    std::array<std::uint8_t, kHeaderBytes> bytes{};
    std::memcpy(bytes.data(), kMagic, sizeof kMagic);
    put64(bytes.data() + 8, static_cast<std::uint64_t>(header.imageBytes));
    put32(bytes.data() + 16, header.dataInFile ? kHasDigest : 0);
    return bytes;
}

std::array<std::uint8_t, kRecordBytes> encode(const Record& record)
{
    std::array<std::uint8_t, kRecordBytes> bytes{};
    put32(bytes.data(), static_cast<std::uint32_t>(record.kind));
    put32(bytes.data() + 4, record.digest ? kHasDigest : 0);
    put64(bytes.data() + 8, static_cast<std::uint64_t>(record.offset));
    put64(bytes.data() + 16, static_cast<std::uint64_t>(record.length));
    if (record.digest) {
        std::memcpy(bytes.data() + 32, record.digest->data(), 32);
    }
    return bytes;
}

// Reads kHeaderBytes bytes without a length to check, so the caller must hold them all.
std::optional<Header> decodeHeader(const std::uint8_t* bytes)
{
    const std::uint32_t flags = get32(bytes + 16);
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0 || (flags & ~kHasDigest) != 0 ||
        !allZero(bytes + 20, 12)) {
        return std::nullopt;
    }
    const auto size = static_cast<std::int64_t>(get64(bytes + 8));
    // A top bit set in the stored size, such as 0x80 in byte 15, makes it negative here.
    if (size < 0) {
        return std::nullopt;
    }
    return Header{size, flags != 0};
}

std::optional<Record> decodeRecord(const std::uint8_t* bytes)
{
    const std::uint32_t kind = get32(bytes);
    const std::uint32_t flags = get32(bytes + 4);
    Record record;
    record.offset = static_cast<std::int64_t>(get64(bytes + 8));
    record.length = static_cast<std::int64_t>(get64(bytes + 16));
    if ((flags & ~kHasDigest) != 0 || record.offset < 0 || record.length < 0 ||
        !allZero(bytes + 24, 8)) {
        return std::nullopt;
    }
    // Without the flag the digest field must be zero, so stray bytes there are refused rather than
    // dropped.
    if (flags & kHasDigest) {
        Digest digest{};
        std::memcpy(digest.data(), bytes + 32, 32);
        record.digest = digest;
    } else if (!allZero(bytes + 32, 32)) {
        return std::nullopt;
    }
    // An end record must have zero offset and length, while its digest stays optional.
    if (kind == static_cast<std::uint32_t>(Kind::extent)) {
        record.kind = Kind::extent;
    } else if (kind == static_cast<std::uint32_t>(Kind::end) && record.offset == 0 &&
               record.length == 0) {
        record.kind = Kind::end;
    } else {
        return std::nullopt;
    }
    return record;
}

}  // namespace tarnwell::image::stream
