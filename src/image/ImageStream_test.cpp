#include "image/ImageStream.h"

#include <gtest/gtest.h>

namespace tarnwell::image::stream {
namespace {

TEST(ImageStream, HeaderAndRecordsRoundTrip)
{
    EXPECT_EQ(decodeHeader(encode(Header{123'456'789'012}).data()), Header{123'456'789'012});
    EXPECT_EQ(decodeHeader(encode(Header{4096, true}).data()), (Header{4096, true}));
    Digest digest{};
    digest.fill(0xAB);
    const Record records[] = {
        {Kind::extent, 0, 4096, std::nullopt},
        {Kind::extent, 1'048'576, 8'000'000'000, digest},
        {Kind::end, 0, 0, digest},
        {Kind::end, 0, 0, std::nullopt},
    };
    for (const Record& record : records) {
        EXPECT_EQ(decodeRecord(encode(record).data()), record);
    }
}

// Anything the worker must not take for a record of this format.
TEST(ImageStream, RefusesWhatIsNotTheFormat)
{
    auto header = encode(Header{4096});
    header[0] = 'X';
    EXPECT_FALSE(decodeHeader(header.data()));
    header = encode(Header{4096});
    header[24] = 1;  // reserved bytes must be zero
    EXPECT_FALSE(decodeHeader(header.data()));
    header = encode(Header{4096});
    header[15] = 0x80;  // a negative size
    EXPECT_FALSE(decodeHeader(header.data()));

    const auto broken = [](int at, std::uint8_t value, Record record) {
        auto bytes = encode(record);
        bytes[static_cast<std::size_t>(at)] = value;
        return decodeRecord(bytes.data());
    };
    const Record extent{Kind::extent, 512, 512, std::nullopt};
    EXPECT_FALSE(broken(0, 3, extent));      // unknown kind
    EXPECT_FALSE(broken(4, 2, extent));      // unknown flag
    EXPECT_FALSE(broken(15, 0x80, extent));  // negative offset
    EXPECT_FALSE(broken(23, 0x80, extent));  // negative length
    EXPECT_FALSE(broken(40, 1, extent));     // digest bytes without the flag
    EXPECT_FALSE(broken(8, 1, Record{Kind::end, 0, 0, std::nullopt}));  // an end with an offset
}

}  // namespace
}  // namespace tarnwell::image::stream
